#pragma once
// Standard Base64 (alphabet with "+" and "/", "=" padding).
#include <optional>
#include <string>
#include <string_view>

namespace morv_engine::base64 {

std::string encode(std::string_view bytes);

// Strict: the length is a multiple of four, padding is present and only at
// the end, no other byte (white space included) is allowed, and the bits that
// padding leaves unused are zero, so every byte string has one accepted text.
std::optional<std::string> decode(std::string_view text);

}  // namespace morv_engine::base64
