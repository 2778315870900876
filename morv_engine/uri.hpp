#pragma once
// Request-path normalisation: the decoded, dot-free path that location
// matching and file mapping work on.
#include <cstdint>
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

// The one path normaliser of request paths and file mapping: `path` (read as starting with "/")
// without empty, "." and ".." segments, ending in "/" when its last segment was empty, "." or
// "..", as they name a directory: "/a/." is "/a/" and "/a/.." is "/". None when a ".." would
// climb above the root. Nothing is decoded.
std::optional<std::string> remove_dot_segments(std::string_view path);

// The percent-encoding sets, one per place where text is written into a URI. Each byte of the
// set becomes "%XX" (upper-case hexadecimal).
enum class Escape : std::uint8_t {
  // A decoded path written back into a URI, so that it reads back as itself (redirect targets,
  // proxied paths, $uri in a Location): control bytes, bytes from 0x7F up, and space
  // " # % < > ? \ ^ ` { | }.
  Path,
  // A file name written as a link of a listing: every byte but ASCII letters, digits and
  // "-./_~", so that no name can read as a scheme, a query or a fragment.
  ListingName,
  // A request target sent upstream, which may hold text rendered from decoded values: every
  // byte that cannot stand in an origin-form target (RFC 9112, section 3.2.1) outside a
  // "%XX" escape, which is kept. "?" stays, as it may start the query.
  RequestTarget,
};

// Appends `text` with the bytes of `set` percent-encoded.
void escape_into(std::string_view text, Escape set, std::string& out);
std::string escaped(std::string_view text, Escape set);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes) noexcept;
// The bytes as UTF-8 with each ill-formed sequence (its longest valid prefix, at least one byte)
// replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace morv_engine::uri
