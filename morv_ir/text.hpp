#pragma once
// The quoted form of a text used inside messages: double quotes around it, a backslash before
// every double quote and backslash, NUL, tab, carriage return and line feed as \0 \t \r \n,
// every other non-printable character (controls, invisible and format characters, private use,
// non-characters, combining marks of the common blocks) as \u{...} with its code point in
// lower-case hexadecimal, and each byte that is not part of valid UTF-8 as \x{...}.
#include <string>
#include <string_view>

namespace morv_ir {

void append_quoted(std::string& out, std::string_view text);
std::string quoted(std::string_view text);

}  // namespace morv_ir
