#pragma once
// Request-path normalisation: the decoded, dot-free path that location
// matching and file mapping work on.
#include <optional>
#include <string>
#include <string_view>

namespace morv_engine::uri {

// Decodes %XX escapes (either case). None when an escape is incomplete or not
// hexadecimal, when it decodes to a zero byte, or when the result is not valid
// UTF-8. "+" stays "+".
std::optional<std::string> percent_decode(std::string_view text);

// None for an empty path, one not starting with "/", a path that does not
// decode, or one whose ".." would climb above the root.
std::optional<std::string> normalize_request_path(std::string_view path);

// Appends `text` with control bytes, bytes from 0x7F up, and space " # % < > ? \ ^ ` { | }
// percent-encoded: a path that reads back as itself when written into a URI.
void escape_into(std::string_view text, std::string& out);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes) noexcept;
// The bytes as UTF-8 with each ill-formed sequence (its longest valid prefix, at least one byte)
// replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace morv_engine::uri
