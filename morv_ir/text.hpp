#pragma once
// The quoted form of a text used inside messages: double quotes around it, a backslash before
// every double quote and backslash, NUL, tab, carriage return and line feed as \0 \t \r \n,
// every other non-printable character (controls, invisible and format characters, private use,
// non-characters, combining marks of the common blocks) as \u{...} with its code point in
// lower-case hexadecimal, and each byte that is not part of valid UTF-8 as \x{...}.
#include <charconv>
#include <concepts>
#include <string>
#include <string_view>

namespace morv_ir {

void append_quoted(std::string& out, std::string_view text);
std::string quoted(std::string_view text);

// Unicode white space: `text` without the characters of the White_Space property (in UTF-8)
// at its start, its end, or both.
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);
std::string_view trim_white_space(std::string_view text);

// Decimal numbers, as header values, logs and variables write them.
template <std::integral Int>
void append_decimal(std::string& out, Int n) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}
template <std::integral Int>
std::string decimal(Int n) {
  std::string out;
  append_decimal(out, n);
  return out;
}

}  // namespace morv_ir
