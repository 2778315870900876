#include "morv_core/broker/proto.hpp"

namespace morv_core::broker::proto {
namespace {

// The length of the well-formed sequence at the start of `s`, or 0 when it is
// not one. Follows the maximal-subpart rule of Unicode: an invalid sequence is
// replaced as a whole up to the first byte that cannot continue it.
std::size_t valid_prefix(std::string_view s, std::size_t& invalid_len) noexcept {
  const auto b0 = static_cast<unsigned char>(s[0]);
  invalid_len = 1;
  if (b0 < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (k >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[k]);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) return 0;
    invalid_len = k + 1;
  }
  return len;
}

}  // namespace

std::optional<std::size_t> encode(Mode mode, std::string_view path,
                                  std::span<std::uint8_t> buffer) {
  if (path.size() > kMaxPath || buffer.size() < kHeaderSize + path.size()) return std::nullopt;
  const auto n = static_cast<std::uint16_t>(path.size());
  buffer[0] = kVersion;
  buffer[1] = static_cast<std::uint8_t>(mode);
  buffer[2] = static_cast<std::uint8_t>(n & 0xff);
  buffer[3] = static_cast<std::uint8_t>(n >> 8);
  for (std::size_t i = 0; i < path.size(); ++i) {
    buffer[kHeaderSize + i] = static_cast<std::uint8_t>(path[i]);
  }
  return kHeaderSize + path.size();
}

std::optional<Response> decode_response(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kReplySize || bytes[0] > 4) return std::nullopt;
  const std::uint32_t raw =
      static_cast<std::uint32_t>(bytes[4]) | static_cast<std::uint32_t>(bytes[5]) << 8 |
      static_cast<std::uint32_t>(bytes[6]) << 16 | static_cast<std::uint32_t>(bytes[7]) << 24;
  return Response{static_cast<Status>(bytes[0]), static_cast<std::int32_t>(raw)};
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t bad = 0;
    const std::size_t ok = valid_prefix(bytes, bad);
    if (ok > 0) {
      out.append(bytes.substr(0, ok));
      bytes.remove_prefix(ok);
    } else {
      out += "\xEF\xBF\xBD";
      bytes.remove_prefix(bad);
    }
  }
  return out;
}

bool is_utf8(std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    std::size_t bad = 0;
    const std::size_t ok = valid_prefix(bytes, bad);
    if (ok == 0) return false;
    bytes.remove_prefix(ok);
  }
  return true;
}

}  // namespace morv_core::broker::proto
