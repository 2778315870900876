#pragma once
// The broker's wire format. A request is one message of 4 + n bytes: the version
// byte 1, the mode (0 read, 1 append), the path length n as a little-endian u16,
// and the path as UTF-8 (n at most 4096). A reply is one message of exactly 8
// bytes: a status byte, three unread bytes and, for a system error, the error
// number as a little-endian i32; an opened file travels as SCM_RIGHTS data.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace morv_core::broker::proto {

inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::size_t kHeaderSize = 4;
inline constexpr std::size_t kMaxPath = 4096;
inline constexpr std::size_t kMaxRequest = kHeaderSize + kMaxPath;
inline constexpr std::size_t kReplySize = 8;

enum class Mode : std::uint8_t { Read = 0, Append = 1 };

enum class Status : std::uint8_t {
  Opened = 0,
  Malformed = 1,
  Denied = 2,
  System = 3,
  // Defined by the broker; the client treats it as malformed.
  Reserved = 4,
};

struct Response {
  Status status = Status::Opened;
  // The errno value of a System reply (bytes 4 to 7).
  std::int32_t error = 0;
  friend bool operator==(const Response&, const Response&) = default;
};

// Writes the request into `buffer` and returns its length; nothing when the path
// is longer than kMaxPath bytes or the buffer is too small for the request.
std::optional<std::size_t> encode(Mode mode, std::string_view path, std::span<std::uint8_t> buffer);

// Nothing for a reply of other than kReplySize bytes or an unknown status.
std::optional<Response> decode_response(std::span<const std::uint8_t> bytes);

// The text form of a native path: valid UTF-8 is kept, every invalid sequence
// becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF).
bool is_utf8(std::string_view bytes) noexcept;

}  // namespace morv_core::broker::proto
