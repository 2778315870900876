#include "morv_ir/literal_start.hpp"

#include <algorithm>

#include "morv_ir/text.hpp"

namespace morv_ir::pattern {

namespace {

bool ascii_punct(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7F && !is_ascii_alnum(c);
}

bool quantifier(char c) { return c == '?' || c == '*' || c == '+' || c == '{'; }

// The end of the bracket expression opening at `i`, just past its "]"; npos when it does not
// close.
std::size_t skip_class(std::string_view s, std::size_t i) {
  std::size_t j = i + 1;
  if (j < s.size() && s[j] == '^') ++j;
  // A "]" right after the opening is a member, not the end.
  if (j < s.size() && s[j] == ']') ++j;
  while (j < s.size()) {
    const char c = s[j];
    if (c == '\\') {
      j += 2;
    } else if (c == '[' && j + 1 < s.size() &&
               (s[j + 1] == ':' || s[j + 1] == '.' || s[j + 1] == '=')) {
      const char kind = s[j + 1];
      const std::size_t close = s.find(std::string{kind, ']'}, j + 2);
      if (close == std::string_view::npos) return std::string_view::npos;
      j = close + 2;
    } else if (c == ']') {
      return j + 1;
    } else {
      ++j;
    }
  }
  return std::string_view::npos;
}

// Whether the expression is one concatenation at its top level, in a syntax this reader follows:
// no top-level alternation, no quoting, comments or extended (white-space ignoring) mode.
bool plain_concatenation(std::string_view s) {
  int depth = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\\') {
      if (i + 1 < s.size() && (s[i + 1] == 'Q' || s[i + 1] == 'E')) return false;
      // "\c" takes the next character as its own, whatever it is.
      i += (i + 1 < s.size() && s[i + 1] == 'c') ? 3u : 2u;
      continue;
    }
    if (c == '[') {
      i = skip_class(s, i);
      if (i == std::string_view::npos) return false;
      continue;
    }
    if (c == '(') {
      if (s.substr(i, 3) == "(?#") return false;
      if (s.substr(i, 2) == "(?") {
        for (std::size_t j = i + 2; j < s.size() && s[j] != ')' && s[j] != ':'; ++j) {
          if (s[j] == 'x') return false;
        }
      }
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == '|' && depth <= 0) {
      return false;
    }
    ++i;
  }
  return true;
}

}  // namespace

LiteralStart LiteralStart::of(std::string_view s, bool case_insensitive, bool unicode_case) {
  LiteralStart out;
  out.caseless_ = case_insensitive;
  if (!plain_concatenation(s)) return out;
  std::size_t i = 0;
  if (!s.empty() && s[0] == '^') {
    out.anchored_ = true;
    i = 1;
  }
  while (i < s.size()) {
    char ch = s[i];
    if (ch == '\\') {
      if (i + 1 >= s.size() || !ascii_punct(s[i + 1])) break;
      ch = s[i + 1];
      i += 2;
    } else if (std::string_view(".^$|?*+()[]{}").find(ch) != std::string_view::npos) {
      break;
    } else {
      i += 1;
    }
    // Multi-byte characters and their case variants are left to the matcher.
    if (static_cast<unsigned char>(ch) >= 0x80) break;
    if (case_insensitive && unicode_case) {
      const char l = ascii_lower(ch);
      if (l == 'k' || l == 's') break;
    }
    // A quantified character may be absent (or, with "+", repeated): keep it only when it must
    // appear once.
    if (i < s.size() && quantifier(s[i])) {
      if (s[i] == '+') out.literal_.push_back(case_insensitive ? ascii_lower(ch) : ch);
      break;
    }
    out.literal_.push_back(case_insensitive ? ascii_lower(ch) : ch);
  }
  return out;
}

bool LiteralStart::may_match(std::string_view subject) const {
  const std::string_view lit = literal_;
  if (lit.empty()) return true;
  if (subject.size() < lit.size()) return false;
  if (!caseless_) {
    return anchored_ ? subject.starts_with(lit) : subject.find(lit) != std::string_view::npos;
  }
  // The literal is already lower case; only the subject is folded.
  auto same = [](char from_subject, char from_literal) {
    return ascii_lower(from_subject) == from_literal;
  };
  if (anchored_) {
    return std::equal(subject.begin(), subject.begin() + static_cast<std::ptrdiff_t>(lit.size()),
                      lit.begin(), same);
  }
  return std::search(subject.begin(), subject.end(), lit.begin(), lit.end(), same) != subject.end();
}

}  // namespace morv_ir::pattern
