#pragma once
// JSON string escaping, kept apart from the configuration writer so that other JSON writers
// can share it without pulling in the configuration tree.
#include <string>
#include <string_view>

namespace morv_ir::json {

// Appends `text` with JSON string escapes and without the quotes: quotation mark and backslash
// behind a backslash, \b \t \n \f \r for their bytes, any other byte below 0x20 as \u00XX
// (hex digits in the case asked for); every other byte unchanged.
enum class HexCase { Lower, Upper };
void append_escaped(std::string& out, std::string_view text, HexCase hex = HexCase::Lower);

// `text` as a JSON string: in double quotes, escaped as above with lower-case digits.
void write_string(std::string& out, std::string_view text);

}  // namespace morv_ir::json
