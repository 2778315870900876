#include "morv_ir/text.hpp"

#include <gtest/gtest.h>

#include <string>

TEST(Quoted, EscapesQuotesBackslashesAndControlBytes) {
  using namespace std::string_literals;
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\t\r\n"s, R"("\t\r\n")"},
      {"a\0b"s, R"("a\0b")"},
      {"\x01\x1f\x7f"s, R"("\u{1}\u{1f}\u{7f}")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(morv_ir::quoted(in), want) << want;
}
