#pragma once
// The quoted form of a text used inside messages: double quotes around it, a backslash before
// every double quote and backslash, NUL, tab, carriage return and line feed as \0 \t \r \n, and
// every other control byte as \u{...} with its code in lower-case hexadecimal.
#include <string>
#include <string_view>

namespace morv_ir {

void append_quoted(std::string& out, std::string_view text);
std::string quoted(std::string_view text);

}  // namespace morv_ir
