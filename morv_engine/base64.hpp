#pragma once
// Standard Base64 (alphabet with "+" and "/", "=" padding).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morv_engine::base64 {

std::string encode(std::string_view bytes);

// Whether line breaks (CR and LF) may stand anywhere in the text, as in the wrapped Base64 of
// Kubernetes objects and kubeconfig files; they are dropped before decoding.
enum class LineBreaks : std::uint8_t { Refused, Skipped };

// Strict: the length is a multiple of four, padding is present and only at
// the end, no other byte (white space included, line breaks unless skipped) is allowed, and the
// bits that padding leaves unused are zero, so every byte string has one accepted text.
std::optional<std::string> decode(std::string_view text,
                                  LineBreaks line_breaks = LineBreaks::Refused);

}  // namespace morv_engine::base64
