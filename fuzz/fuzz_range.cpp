// Reads arbitrary bytes as a "range" header against an entity whose length the first two bytes
// choose. Besides crashes it stops when a resolved range lies outside the entity or is reversed,
// when a multipart answer has fewer than two parts, more than allowed, or announces a body length
// other than its parts make up, and when an empty entity yields parts.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "common.hpp"
#include "morv_engine/range.hpp"

namespace {

using namespace morv_engine::range;

void check_range(const ByteRange& r, std::uint64_t len, std::string_view input) {
  if (r.first > r.last || r.last >= len) fuzz::fail("a range lies outside the entity", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  // Small lengths reach the edges; the top bit of the first byte picks a huge entity.
  std::uint64_t len = (std::uint64_t{data[0]} & 0x7F) << 8 | data[1];
  if (data[0] & 0x80) len = UINT64_MAX - len;
  const std::uint32_t max_ranges = data[2];
  const std::string_view header(reinterpret_cast<const char*>(data + 3), size - 3);
  constexpr std::string_view kType = "text/plain";
  constexpr std::string_view kBoundary = "00000000000000000001";

  for (const std::optional<std::uint32_t> max :
       {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{max_ranges}}) {
    const RangeOutcome outcome = resolve_with(header, len, max, kType, kBoundary);
    if (const auto* single = std::get_if<Single>(&outcome)) {
      check_range(single->range, len, header);
    } else if (const auto* multi = std::get_if<Multi>(&outcome)) {
      if (multi->ranges.size() < 2)
        fuzz::fail("a multipart answer with fewer than two parts", header);
      if (max && multi->ranges.size() > *max) fuzz::fail("more parts than allowed", header);
      for (const ByteRange& r : multi->ranges) check_range(r, len, header);
      if (multi->body_len != multipart_len(multi->ranges, len, kType, kBoundary))
        fuzz::fail("the announced body length is not the parts' length", header);
    }
    if (len == 0 && !std::holds_alternative<Full>(outcome) &&
        !std::holds_alternative<Unsatisfiable>(outcome))
      fuzz::fail("an empty entity gave parts", header);
  }
  if (len != 0) {
    if (auto one = resolve_one(header, len)) check_range(*one, len, header);
  }
  return 0;
}
