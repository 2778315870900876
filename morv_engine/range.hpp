#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Resolution of a "range" request header against an entity of known length,
// and the exact framing of multipart/byteranges bodies.
namespace morv_engine::range {

// Inclusive byte offsets with first <= last < entity length.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// Send the whole entity with 200.
struct Full {
  friend bool operator==(const Full&, const Full&) = default;
};
// 206 with one part.
struct Single {
  ByteRange range;
  friend bool operator==(const Single&, const Single&) = default;
};
// 206 with a multipart/byteranges body; ranges in header order.
struct Multi {
  std::vector<ByteRange> ranges;
  // The exact body length (`multipart_len`), to announce before streaming.
  std::uint64_t body_len = 0;
  friend bool operator==(const Multi&, const Multi&) = default;
};
// 416.
struct Unsatisfiable {
  friend bool operator==(const Unsatisfiable&, const Unsatisfiable&) = default;
};

using RangeOutcome = std::variant<Full, Single, Multi, Unsatisfiable>;

// Most satisfiable specs one header may carry before ranges are ignored.
inline constexpr std::size_t kMaxCollectedRanges = 4096;

// The caller passes no header when the body will be transformed.
RangeOutcome resolve_encoded(std::optional<std::string_view> header, std::uint64_t len,
                             std::optional<std::uint32_t> max_ranges, std::string_view content_type,
                             std::string_view boundary);
RangeOutcome resolve_with(std::optional<std::string_view> header, std::uint64_t len,
                          std::optional<std::uint32_t> max_ranges, std::string_view content_type,
                          std::string_view boundary);

// One byte-range-spec against a non-empty entity.
std::optional<ByteRange> resolve_one(std::string_view spec, std::uint64_t len);
// Whether the range specifier is syntactically valid, whatever its values.
bool is_wellformed(std::string_view spec);

std::uint64_t part_len(std::uint64_t first, std::uint64_t last);
// The multipart length with an empty boundary and content type.
std::uint64_t multipart_floor(std::span<const ByteRange> ranges, std::uint64_t len);
// The exact length of the body that part headers, parts and terminator make up.
std::uint64_t multipart_len(std::span<const ByteRange> ranges, std::uint64_t len,
                            std::string_view content_type, std::string_view boundary);
bool multipart_is_a_saving(std::span<const ByteRange> ranges, std::uint64_t len,
                           std::string_view content_type, std::string_view boundary);

std::string content_range(std::uint64_t first, std::uint64_t last, std::uint64_t len);
std::string unsatisfied_range(std::uint64_t len);
std::string multipart_part_header(std::string_view boundary, std::string_view content_type,
                                  std::uint64_t first, std::uint64_t last, std::uint64_t len);
std::string multipart_terminator(std::string_view boundary);

}  // namespace morv_engine::range
