/*
 * Checks the text helpers against tables of inputs and expected results: quoting, trimming,
 * decimal output, ASCII case and hex digits, and log escaping. The loops use EXPECT macros, so a
 * failing row is reported and the remaining rows still run, with a streamed value to identify the
 * row. The tests share no state and can run in any order.
 */
#include "morv_ir/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

TEST(Quoted, EscapesQuotesBackslashesAndControlBytes) {
  using namespace std::string_literals;
  // The s suffix keeps the literal's full length, so "a\0b"s holds three bytes. Converted from a
  // plain literal, the string would stop at the NUL and hold just "a".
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
  // The row with a NUL gives its length of 4, because a view built from the bare literal would end
  // after three characters.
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

TEST(WhiteSpace, TrimsEveryWhiteSpaceCharacterAtEitherEnd) {
  // The input, then what trimming the start, the end and both ends must leave.
  struct Row {
    std::string_view in;
    std::string_view start;
    std::string_view end;
    std::string_view both;
  };
  // The lone \xA0 is the second byte of the NBSP encoding and must not match without its lead
  // byte. The last row mixes one-byte and two-byte spaces, so trimming has to rescan after each
  // removal until nothing is left.
  const Row rows[] = {
      {"", "", "", ""},
      {" \t\n\v\f\ra b\r\n", "a b\r\n", " \t\n\v\f\ra b", "a b"},
      // NEL, NBSP, OGHAM SPACE MARK, EN QUAD, HAIR SPACE, LINE and PARAGRAPH SEPARATOR, NNBSP,
      // MMSP, IDEOGRAPHIC SPACE.
      {"\xC2\x85\xC2\xA0\xE1\x9A\x80x\xE2\x80\x80\xE2\x80\x8A", "x\xE2\x80\x80\xE2\x80\x8A",
       "\xC2\x85\xC2\xA0\xE1\x9A\x80x", "x"},
      {"\xE2\x80\xA8\xE2\x80\xA9x\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80",
       "x\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80", "\xE2\x80\xA8\xE2\x80\xA9x", "x"},
      // Not white space: ZERO WIDTH SPACE, BOM, a lone NBSP byte, MONGOLIAN VOWEL SEPARATOR.
      {"\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF",
       "\xE2\x80\x8Bx\xEF\xBB\xBF"},
      {"\xA0x\xE1\xA0\x8E", "\xA0x\xE1\xA0\x8E", "\xA0x\xE1\xA0\x8E", "\xA0x\xE1\xA0\x8E"},
      {" \xC2\xA0 ", "", "", ""},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(morv_ir::trim_white_space_start(r.in), r.start) << r.in;
    EXPECT_EQ(morv_ir::trim_white_space_end(r.in), r.end) << r.in;
    EXPECT_EQ(morv_ir::trim_white_space(r.in), r.both) << r.in;
  }
}

TEST(Decimal, WritesIntegersOfEveryWidth) {
  // Starts with text in place to show that the number is appended and does not replace it.
  std::string out = "n=";
  morv_ir::append_decimal(out, std::uint16_t{65535});
  EXPECT_EQ(out, "n=65535");
  EXPECT_EQ(morv_ir::decimal(0), "0");
  // The minimum is built by a subtraction because 9223372036854775808 does not fit a signed 64-bit
  // literal that could then be negated. Its text and that of the unsigned maximum below are both
  // 20 characters long.
  EXPECT_EQ(morv_ir::decimal(std::int64_t{-9223372036854775807LL - 1}), "-9223372036854775808");
  EXPECT_EQ(morv_ir::decimal(std::uint64_t{18446744073709551615ULL}), "18446744073709551615");
  EXPECT_EQ(morv_ir::decimal(std::size_t{200}), "200");
}

// Only A-Z fold and only 0-9, a-f, A-F are digits: bytes beyond ASCII never match a letter.
TEST(AsciiText, CaseAndHexDigits) {
  // "[" and "{" differ by 0x20, as upper and lower case letters do, so folding by that bit alone
  // would wrongly match them; the same holds for the last bytes of the \xc3 pair. The final row, K
  // against the Kelvin sign, already fails on length, one byte against three.
  const std::tuple<std::string_view, std::string_view, bool> pairs[] = {
      {"Content-Length", "content-length", true},
      {"ABC", "abc", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"[", "{", false},
      {"\xc3\x89", "\xc3\xa9", false},
      {"K", "\xe2\x84\xaa", false},
  };
  for (const auto& [a, b, equal] : pairs) EXPECT_EQ(morv_ir::iequals(a, b), equal) << a;
  // '@' and '[' sit directly before A and after Z, so they catch a range check that is off by one.
  EXPECT_EQ(morv_ir::to_lower("MiXed-CASE \xc3\x89@[Z]"), "mixed-case \xc3\x89@[z]");
  // The rejected characters include the direct neighbours of the accepted ranges: '/' and ':'
  // around the digits, '@' and 'G' around A-F, '`' and 'g' around a-f. '\xff' is negative where
  // char is signed.
  const std::pair<char, int> digits[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15},   {'A', 10},
                                         {'F', 15}, {'g', -1}, {'G', -1}, {' ', -1},   {'/', -1},
                                         {':', -1}, {'@', -1}, {'`', -1}, {'\xff', -1}};
  for (const auto& [c, value] : digits) EXPECT_EQ(morv_ir::hex_digit_value(c), value) << c;
}

// Log lines: no form lets a byte end the line or start a terminal sequence; each keeps what
// its readers expect of the rest.
TEST(LogEscaping, EachFormKeepsLinesWhole) {
  using morv_ir::LogEscaping;
  // One input with its expected form under each of the three escapings.
  struct Row {
    std::string_view in;
    std::string_view process;
    std::string_view access_none;
    std::string_view access_default;
  };
  // The backslash row separates all three forms: doubled, kept, and written as \x5C. The process
  // log uses lower-case hex and the access forms upper-case, so \x1b and \x1B are both intended.
  const Row rows[] = {
      {"plain", "plain", "plain", "plain"},
      {"a\r\nb", "a\\r\\nb", "a\\x0D\\x0Ab", "a\\x0D\\x0Ab"},
      {"tab\there", "tab\\there", "tab\\x09here", "tab\\x09here"},
      {std::string_view("nul\0x", 5), "nul\\x00x", "nul\\x00x", "nul\\x00x"},
      {"\x1b[31mred", "\\x1b[31mred", "\\x1B[31mred", "\\x1B[31mred"},
      {"del\x7f", "del\\x7f", "del\\x7F", "del\\x7F"},
      {"back\\slash", "back\\\\slash", "back\\slash", "back\\x5Cslash"},
      {"say \"hi\"", "say \"hi\"", "say \"hi\"", "say \\x22hi\\x22"},
      {"caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9", "caf\\xC3\\xA9"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(morv_ir::log_escaped(r.in, LogEscaping::ProcessLog), r.process) << r.in;
    EXPECT_EQ(morv_ir::log_escaped(r.in, LogEscaping::AccessNone), r.access_none) << r.in;
    EXPECT_EQ(morv_ir::log_escaped(r.in, LogEscaping::AccessDefault), r.access_default) << r.in;
  }
}
