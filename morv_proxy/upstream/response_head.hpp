#pragma once
// The head of an upstream response: finding its end in the bytes read so far,
// parsing the status line and at most 64 fields, and the body framing that
// follows from it. Works on borrowed bytes; nothing here allocates.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace morv_proxy::upstream {

inline constexpr std::size_t kMaxResponseFields = 64;
// A head must end before the buffer holds more than this many bytes.
inline constexpr std::size_t kMaxResponseHead = 65536;
// Interim (1xx) heads skipped before the final head.
inline constexpr std::size_t kMaxInterimHeads = 8;

struct ResponseField {
  std::string_view name;
  std::string_view value;
};

struct ResponseHead {
  std::uint16_t status = 0;
  // The length every content-length field names.
  std::optional<std::uint64_t> content_length;
  // Transfer-encoding fields were present.
  bool coded = false;
  // Their codings are exactly one chunked.
  bool chunked = false;
  // A connection field lists close.
  bool close = false;
  std::size_t field_count = 0;
  std::array<ResponseField, kMaxResponseFields> field_storage{};

  std::span<const ResponseField> fields() const { return {field_storage.data(), field_count}; }
};

enum class HeadParse : std::uint8_t {
  Ok,
  // Syntax error, more than 64 fields, or a content-length that is malformed or disagrees with
  // another.
  Malformed,
};

// Parses `head`, which runs up to and including its CR LF CR LF. The fields
// point into `head`.
HeadParse parse_response_head(std::string_view head, ResponseHead& out);

// Incremental search for the CR LF CR LF that ends a head. `resume` starts at 0
// and carries the search across calls as the buffer grows.
struct HeadScan {
  std::size_t resume = 0;

  // The length of the head (its terminator included) once the buffer holds it.
  std::optional<std::size_t> find(std::string_view buffer);
};

// How the body of a final response is delimited.
enum class HeadFraming : std::uint8_t {
  Interim,  // 1xx other than 101: another head follows
  Upgrade,  // 101: the connection becomes a tunnel
  None,     // HEAD, 204, 304
  Chunked,
  Length,      // content_length bytes
  UntilClose,  // the upstream closes when the body ends
  Unreadable,  // transfer codings other than one chunked: the body's end cannot be found
};

HeadFraming framing_of(const ResponseHead& head, bool head_request);

}  // namespace morv_proxy::upstream
