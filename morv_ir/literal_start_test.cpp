#include "morv_ir/literal_start.hpp"

#include <gtest/gtest.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <re2/re2.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "morv_ir/pattern.hpp"

namespace morv_ir::pattern {
namespace {

// The engines called directly, without the literal test in front.
class PlainMatcher {
 public:
  PlainMatcher(const std::string& src, bool ci, Dialect d) : dialect_(d) {
    if (d == Dialect::Native) {
      re2::RE2::Options opts;
      opts.set_case_sensitive(!ci);
      opts.set_log_errors(false);
      re_ = std::make_unique<re2::RE2>(src, opts);
    } else {
      int err = 0;
      PCRE2_SIZE off = 0;
      code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(src.data()), src.size(),
                            ci ? PCRE2_CASELESS : 0u, &err, &off, nullptr);
      md_ = pcre2_match_data_create_from_pattern(code_, nullptr);
    }
  }
  ~PlainMatcher() {
    if (md_ != nullptr) pcre2_match_data_free(md_);
    if (code_ != nullptr) pcre2_code_free(code_);
  }
  PlainMatcher(const PlainMatcher&) = delete;
  PlainMatcher& operator=(const PlainMatcher&) = delete;

  bool matches(std::string_view s) const {
    if (dialect_ == Dialect::Native) {
      return re2::RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), *re_);
    }
    const char* p = s.data() != nullptr ? s.data() : "";
    return pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(p), s.size(), 0, 0, md_, nullptr) > 0;
  }

 private:
  Dialect dialect_;
  std::unique_ptr<re2::RE2> re_;
  pcre2_code* code_ = nullptr;
  pcre2_match_data* md_ = nullptr;
};

struct Case {
  std::string_view src;
  bool ci;
  Dialect dialect;
  // What the reader must take from the source.
  std::string_view literal;
  bool anchored;
};

constexpr Dialect N = Dialect::Native;
constexpr Dialect P = Dialect::Pcre;

// clang-format off
const Case kCases[] = {
    {"^/api/(.*)$", false, P, "/api/", true},
    {"^/r3/.*\\.(png|jpg|css)$", false, P, "/r3/", true},
    {"\\.php$", false, P, ".php", false},
    {"/images/", false, N, "/images/", false},
    {"^/API/", true, P, "/api/", true},
    {"^/Ask", true, N, "/a", true},             // "s" folds to a non-ASCII letter in RE2
    {"^/Ask", true, P, "/ask", true},
    {"^/a|^/b", false, P, "", false},           // alternation at the start
    {"/x|y", false, N, "", false},
    {"^/(a|b)/c", false, P, "/", true},         // alternation inside a group only
    {"^/[|]x", false, P, "/", true},
    {"^/ab?c", false, P, "/a", true},           // optional character
    {"^/ab*", false, N, "/a", true},
    {"^/ab+", false, P, "/ab", true},
    {"^/ab{2}", false, P, "/a", true},
    {"^\\/a\\.b", false, N, "/a.b", true},      // escaped punctuation
    {"^/a\\d", false, P, "/a", true},           // class escape ends the text
    {"^/a\\Q|\\E", false, P, "", false},        // quoting
    {"^/[a-z]+", false, N, "/", true},
    {"^", false, P, "", true},                  // empty literal
    {"", false, N, "", false},
    {"^.*/x", false, P, "", true},
    {"^caf\xC3\xA9/", false, N, "caf", true},   // stops before a multi-byte character
    {"^/a(?x) |b", false, P, "", false},        // extended mode hides a top-level alternation
    {"^/a(?#|)b", false, P, "", false},
    {"x$", true, N, "x", false},
    {"^[]|]/", false, P, "", true},
    {"^/a[[:alpha:]|]", false, P, "/a", true},
    {"^\\c\\|x", false, P, "", false},
};
// clang-format on

std::string random_subject(std::mt19937& rng, std::string_view literal) {
  static constexpr std::string_view kAlphabet[] = {
      "/",   "a",        "A",   "b",  "B",        "c",        "k",
      "K",   "s",        "S",   "x",  ".",        "|",        "q",
      "api", "API",      "png", "_",  "-",        "\xC5\xBF", "\xE2\x84\xAA",
      "caf", "\xC3\xA9", "php", "r3", "/images/", "ask",      "\n"};
  std::uniform_int_distribution<std::size_t> len(0, 8);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kAlphabet) - 1);
  std::uniform_int_distribution<int> coin(0, 3);
  std::string s;
  // Often start with the literal (or a case variant of it) so both outcomes occur.
  if (coin(rng) == 0) s.append(literal);
  if (coin(rng) == 0) {
    for (char c : literal) s.push_back((c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c);
  }
  const std::size_t n = len(rng);
  for (std::size_t i = 0; i < n; ++i) s.append(kAlphabet[pick(rng)]);
  if (coin(rng) == 0) s.append(literal);
  return s;
}

TEST(LiteralStart, ReadsTheRequiredTextAndNeverRulesOutAMatch) {
  std::mt19937 rng(20261214);
  for (const Case& c : kCases) {
    const std::string src(c.src);
    const LiteralStart start = LiteralStart::of(src, c.ci, c.dialect == N);
    EXPECT_EQ(start.literal(), c.literal) << c.src;
    if (!c.literal.empty()) {
      EXPECT_EQ(start.anchored(), c.anchored) << c.src;
    }

    const PlainMatcher plain(src, c.ci, c.dialect);
    const Pattern pattern = Pattern::create(src, c.ci, c.dialect).value();
    for (int i = 0; i < 400; ++i) {
      const std::string subject = random_subject(rng, c.src.substr(c.src.starts_with('^')));
      const bool expected = plain.matches(subject);
      ASSERT_EQ(pattern.is_match(subject), expected) << c.src << " on '" << subject << "'";
      Captures caps;
      ASSERT_EQ(pattern.capture_ranges(subject, caps), expected) << c.src << " on " << subject;
      if (expected) {
        ASSERT_TRUE(start.may_match(subject)) << c.src << " on " << subject;
      }
    }
  }
}

TEST(LiteralStart, RulesOutSubjectsWithoutTheText) {
  struct Row {
    std::string_view src;
    bool ci;
    std::string_view subject;
    bool may;
  };
  const Row rows[] = {
      {"^/api/", false, "/api/x", true},  {"^/api/", false, "/apx/", false},
      {"^/api/", false, "x/api/", false}, {"^/api/", true, "/APi/x", true},
      {"\\.php$", false, "/a.php", true}, {"\\.php$", false, "/a.PHP", false},
      {"\\.php$", true, "/a.PHP", true},  {"^/api/", false, "", false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(LiteralStart::of(r.src, r.ci, false).may_match(r.subject), r.may)
        << r.src << " on " << r.subject;
  }
}

}  // namespace
}  // namespace morv_ir::pattern
