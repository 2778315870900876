#include "morv_engine/headers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morv_engine::headers {
namespace {

std::vector<std::string_view> values(const HeaderMap& m, std::string_view name) {
  std::vector<std::string_view> out;
  for (auto v : m.get_all(name)) out.push_back(v);
  return out;
}

TEST(HeaderMap, LookupIsCaseInsensitiveAndTakesTheFirst) {
  HeaderMap m{{"Host", "a"}, {"X-Forwarded-For", "1.1.1.1"}, {"x-forwarded-for", "2.2.2.2"}};
  EXPECT_EQ(m.get("host"), "a");
  EXPECT_EQ(m.get("X-FORWARDED-FOR"), "1.1.1.1");
  EXPECT_EQ(m.get("missing"), std::nullopt);
  EXPECT_EQ(m.count("x-forwarded-for"), 2u);
  EXPECT_EQ(values(m, "X-Forwarded-For"), (std::vector<std::string_view>{"1.1.1.1", "2.2.2.2"}));
  EXPECT_TRUE(values(m, "cookie").empty());
  // Only ASCII letters fold: a byte above 0x7F must not match its neighbour.
  EXPECT_FALSE(iequals("\xC3\xA9", "\xC3\x89"));
  EXPECT_FALSE(iequals("ab", "abc"));
}

TEST(HeaderMap, KeepsOrderAcrossRemoveAndSet) {
  HeaderMap m{{"a", "1"}, {"B", "2"}, {"c", "3"}, {"b", "4"}, {"d", "5"}};
  m.set("b", "x");
  EXPECT_EQ(m, (HeaderMap{{"a", "1"}, {"b", "x"}, {"c", "3"}, {"d", "5"}}));
  EXPECT_EQ(m.remove("A"), 1u);
  EXPECT_EQ(m.remove("A"), 0u);
  m.set("e", "6");
  m.append("C", "7");
  EXPECT_EQ(m, (HeaderMap{{"b", "x"}, {"c", "3"}, {"d", "5"}, {"e", "6"}, {"C", "7"}}));
}

}  // namespace
}  // namespace morv_engine::headers

namespace morv_engine::headers {
namespace {

TEST(HeaderFields, NamesAndValues) {
  for (std::string_view ok : {"x-a", "Content-Type", "a!#$%&'*+-.^_`|~9"}) {
    EXPECT_TRUE(is_field_name(ok)) << ok;
  }
  for (std::string_view bad : {"", "a b", "a:b", "a\r", "\xc3\xa9", "(x)"}) {
    EXPECT_FALSE(is_field_name(bad)) << bad;
  }
  for (std::string_view ok : {"", "a b\tc", "caf\xc3\xa9", "\"q\""}) {
    EXPECT_TRUE(is_field_value(ok)) << ok;
  }
  const std::string_view bad_values[] = {"a\rb", "a\nb", std::string_view("a\0b", 3), "del\x7f",
                                         "\x1b"};
  for (std::string_view bad : bad_values) {
    EXPECT_FALSE(is_field_value(bad)) << bad;
  }
  // Values are checked a word at a time, a short one as one padded word and the tail of a longer
  // one as its last eight bytes: every position of every length around a word.
  for (const std::size_t size : {1uz, 5uz, 7uz, 8uz, 9uz, 15uz, 16uz, 21uz}) {
    for (std::size_t at = 0; at < size; ++at) {
      for (const char c : {'\0', '\x01', '\x1f', '\n', '\r', '\x7f'}) {
        std::string value(size, 'a');
        value[at] = c;
        EXPECT_FALSE(is_field_value(value)) << size << " " << at << " " << int(c);
      }
      for (const char c : {'\t', ' ', '~', '\x80', '\xff'}) {
        std::string value(size, 'a');
        value[at] = c;
        EXPECT_TRUE(is_field_value(value)) << size << " " << at << " " << int(c);
      }
    }
  }
}

}  // namespace
}  // namespace morv_engine::headers
