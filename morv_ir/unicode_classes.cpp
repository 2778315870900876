#include "morv_ir/unicode_classes.hpp"

namespace morv_ir::pattern {

namespace {

// Members of each class, written as items of a bracket expression.
// Digits: the decimal numbers.
constexpr std::string_view kDigit = "\\p{Nd}";
constexpr std::string_view kNotDigit = "\\P{Nd}";
// Word characters: letters, marks, decimal numbers, letter numbers, connector punctuation and
// the two joiners. Each list starts and ends with a property, so that a "-" next to it in the
// bracket expression cannot form a range with one of its characters.
constexpr std::string_view kWord = "\\p{L}\\x{200C}\\x{200D}\\p{M}\\p{Nd}\\p{Nl}\\p{Pc}";
// White space: tab to carriage return, space, next line and the separators.
constexpr std::string_view kSpace = "\\p{Z}\\t-\\r\\x{20}\\x{85}\\p{Z}";
// Everything else, as ranges, so that it can stand inside another bracket expression.
constexpr std::string_view kNotSpace =
    "\\x{0}-\\x{8}\\x{E}-\\x{1F}\\x{21}-\\x{84}\\x{86}-\\x{9F}\\x{A1}-\\x{167F}"
    "\\x{1681}-\\x{1FFF}\\x{200B}-\\x{2027}\\x{202A}-\\x{202E}\\x{2030}-\\x{205E}"
    "\\x{2060}-\\x{2FFF}\\x{3001}-\\x{10FFFF}";

// The class items standing for a class escape letter; empty for other letters.
std::string_view items_for(char letter) {
  switch (letter) {
    case 'd':
      return kDigit;
    case 'D':
      return kNotDigit;
    case 'w':
      return kWord;
    case 's':
      return kSpace;
    case 'S':
      return kNotSpace;
    default:
      return {};
  }
}

// Copies the bracket expression starting at `i` into `out`, rewriting class escapes; returns the
// position after it. A \W inside a plain bracket expression turns it into an alternation of the
// other members and the non-word class; inside a negated one, where the result would need a set
// difference, it stays as RE2 reads it.
std::size_t rewrite_bracket(std::string_view s, std::size_t i, std::string& out) {
  std::string body;
  std::size_t j = i + 1;
  const bool negated = j < s.size() && s[j] == '^';
  if (negated) ++j;
  const std::size_t first = j;
  bool non_word = false;
  while (j < s.size()) {
    const char c = s[j];
    if (c == ']' && j != first) break;
    if (c == '[' && j + 1 < s.size() && s[j + 1] == ':') {
      const std::size_t close = s.find(":]", j + 2);
      const std::size_t end = close == std::string_view::npos ? s.size() : close + 2;
      body.append(s.substr(j, end - j));
      j = end;
      continue;
    }
    if (c == '\\' && j + 1 < s.size()) {
      const char letter = s[j + 1];
      if (const std::string_view items = items_for(letter); !items.empty()) {
        body.append(items);
      } else if (letter == 'W' && !negated) {
        non_word = true;
      } else {
        body.append(s.substr(j, 2));
      }
      j += 2;
      continue;
    }
    body.push_back(c);
    ++j;
  }
  if (j >= s.size()) {
    // Unterminated: leave it to RE2 to report.
    out.append(s.substr(i));
    return s.size();
  }
  if (non_word) {
    out.append("(?:");
    if (!body.empty()) {
      out.append("[");
      out.append(body);
      out.append("]|");
    }
    out.append("[^");
    out.append(kWord);
    out.append("])");
  } else {
    out.push_back('[');
    if (negated) out.push_back('^');
    out.append(body);
    out.push_back(']');
  }
  return j + 1;
}

}  // namespace

std::string unicode_classes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\\' && i + 1 < s.size()) {
      const char letter = s[i + 1];
      if (letter == 'Q') {
        // Quoted text runs to \E (or the end) and holds no escapes.
        const std::size_t end = s.find("\\E", i + 2);
        const std::size_t stop = end == std::string_view::npos ? s.size() : end + 2;
        out.append(s.substr(i, stop - i));
        i = stop;
        continue;
      }
      if (letter == 'd' || letter == 'D') {
        out.append(items_for(letter));
      } else if (letter == 'w' || letter == 's' || letter == 'S') {
        out.push_back('[');
        out.append(items_for(letter));
        out.push_back(']');
      } else if (letter == 'W') {
        out.append("[^");
        out.append(kWord);
        out.push_back(']');
      } else {
        out.append(s.substr(i, 2));
      }
      i += 2;
      continue;
    }
    if (c == '[') {
      i = rewrite_bracket(s, i, out);
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

}  // namespace morv_ir::pattern
