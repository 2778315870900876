#include "morv_engine/local_content/subfilter.hpp"

#include <gtest/gtest.h>

namespace morv_engine::local_content::subfilter {
namespace {

struct Case {
  std::string_view pattern, replacement;
  bool once;
  std::string_view body, want;
};

const Case kCases[] = {
    {"FOO", "bar", false, "a Foo and a foo", "a bar and a bar"},
    {"FOO", "bar", true, "a Foo and a foo", "a bar and a foo"},
    {"aa", "X", false, "aaa", "Xa"},  // matches never overlap
    {"aa", "X", false, "aaaa", "XX"},
    {"bc", "X", false, "abc", "aX"},
    {"a", "aa", false, "aAa", "aaaaaa"},  // the replacement is never searched
    {"abc", "", false, "xABCyabcz", "xyz"},
    {"abab", "X", false, "abababab", "XX"},
    {"aab", "X", false, "aaab", "aX"},
    {"foo", "bar", false, "fo fo f", "fo fo f"},  // no match, held bytes come out at the end
    {"", "X", false, "abc", "abc"},               // empty pattern passes input through
    {"\xC3\xA9", "e", false, "\xC3\x89\xC3\xA9",
     "\xC3\x89"
     "e"},  // only ASCII folds
    {"x", "y", true, "", ""},
};

TEST(SubFilter, WholeBody) {
  for (const auto& c : kCases) {
    EXPECT_EQ(SubFilter(c.pattern, c.replacement, c.once).apply(c.body), c.want) << c.body;
  }
}

// The output never depends on how the body is cut into pushes.
TEST(SubFilter, EverySplitIntoThreePushes) {
  for (const auto& c : kCases) {
    const std::string_view b = c.body;
    for (std::size_t i = 0; i <= b.size(); ++i) {
      for (std::size_t j = i; j <= b.size(); ++j) {
        SubFilter f(c.pattern, c.replacement, c.once);
        std::string out;
        f.push(b.substr(0, i), out);
        f.push(b.substr(i, j - i), out);
        f.push(b.substr(j), out);
        std::move(f).finish(out);
        ASSERT_EQ(out, c.want) << c.body << " split at " << i << "," << j;
      }
    }
  }
}

TEST(SubFilter, HoldsBackOnlyAPossibleMatchStart) {
  SubFilter f("bcd", "X", false);
  std::string out;
  f.push("abc", out);
  EXPECT_EQ(out, "a");  // "bc" may begin a match
  f.push("x", out);
  EXPECT_EQ(out, "ab");
  f.push("bc", out);
  f.push("d", out);
  EXPECT_EQ(out, "abcxX");
  std::move(f).finish(out);
  EXPECT_EQ(out, "abcxX");

  SubFilter once("b", "X", true);
  std::string o2;
  once.push("abab", o2);
  EXPECT_EQ(o2, "aXab");  // after the single replacement everything passes at once
  once.push("b", o2);
  EXPECT_EQ(o2, "aXabb");
}

TEST(SubFilter, MatchesAt) {
  EXPECT_TRUE(matches_at("FoO", "foo"));
  EXPECT_FALSE(matches_at("fo", "foo"));
  EXPECT_FALSE(matches_at("foo", "FOO"));  // the pattern is expected lower-case
}

}  // namespace
}  // namespace morv_engine::local_content::subfilter
