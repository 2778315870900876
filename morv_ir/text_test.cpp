#include "morv_ir/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

TEST(Quoted, EscapesWhatATerminalWouldHide) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {std::string_view("\t\r\n\0", 4), R"("\t\r\n\0")"},
      {"\x1b[31m", R"("\u{1b}[31m")"},
      {"\x7f", R"("\u{7f}")"},
      {"\u0085", R"("\u{85}")"},
      {"caf\u00e9 \u65e5\u672c", "\"caf\u00e9 \u65e5\u672c\""},
      {"e\u0301", R"("e\u{301}")"},
      {"\u200b\u202e", R"("\u{200b}\u{202e}")"},
      {"\xff", R"("\x{ff}")"},
  };
  for (const auto& [arg, shown] : cases) {
    EXPECT_EQ(morv_ir::quoted(arg), shown) << "argument " << shown;
  }
}
