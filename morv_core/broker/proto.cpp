/*
 * Turns a request into bytes and reply bytes into a status with an error number, checking sizes
 * before touching any byte. The UTF-8 helpers forward to the shared library.
 */
#include "morv_core/broker/proto.hpp"

#include "morv_ir/utf8.hpp"

namespace morv_core::broker::proto {

std::optional<std::size_t> encode(Mode mode, std::string_view path,
                                  std::span<std::uint8_t> buffer) {
  // The limit of 4096 also guarantees that the length fits the 16-bit field below.
  if (path.size() > kMaxPath || buffer.size() < kHeaderSize + path.size()) return std::nullopt;
  const auto n = static_cast<std::uint16_t>(path.size());
  buffer[0] = kVersion;
  buffer[1] = static_cast<std::uint8_t>(mode);
  // Low byte first: a path of 300 bytes is stored as 44, then 1.
  buffer[2] = static_cast<std::uint8_t>(n & 0xff);
  buffer[3] = static_cast<std::uint8_t>(n >> 8);
  for (std::size_t i = 0; i < path.size(); ++i) {
    buffer[kHeaderSize + i] = static_cast<std::uint8_t>(path[i]);
  }
  return kHeaderSize + path.size();
}

std::optional<Response> decode_response(std::span<const std::uint8_t> bytes) {
  // The size is tested first, so an empty reply never reaches `bytes[0]`. 4 is the highest status
  // defined.
  if (bytes.size() != kReplySize || bytes[0] > 4) return std::nullopt;
  // Each byte is widened to unsigned before shifting, as a shift by 24 could otherwise reach the
  // sign bit of int. Bytes 13, 0, 0, 0 give 13.
  const std::uint32_t raw =
      static_cast<std::uint32_t>(bytes[4]) | static_cast<std::uint32_t>(bytes[5]) << 8 |
      static_cast<std::uint32_t>(bytes[6]) << 16 | static_cast<std::uint32_t>(bytes[7]) << 24;
  return Response{static_cast<Status>(bytes[0]), static_cast<std::int32_t>(raw)};
}

std::string lossy_utf8(std::string_view bytes) { return morv_ir::utf8::lossy(bytes); }

bool is_utf8(std::string_view bytes) noexcept { return morv_ir::utf8::is_valid(bytes); }

}  // namespace morv_core::broker::proto
