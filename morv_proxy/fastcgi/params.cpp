/*
 * Turns name-value pairs into the byte form FastCGI expects and cuts that into PARAMS records.
 * encode checks both lengths of a pair, then writes them through push_len ahead of the two texts;
 * records takes the finished bytes and hands them to record::push piece by piece.
 */
#include "morv_proxy/fastcgi/params.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "morv_proxy/fastcgi/record.hpp"

namespace morv_proxy::fastcgi::params {

void push_len(std::vector<std::uint8_t>& out, std::size_t len) {
  if (len < 128) {
    out.push_back(static_cast<std::uint8_t>(len));
    return;
  }
  // 300 is 0x12c and goes out as 0x80 0x00 0x01 0x2c.
  auto v = static_cast<std::uint32_t>(len) | 0x80000000u;
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>((v >> 16) & 0xff));
  out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xff));
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
}

std::expected<std::vector<std::uint8_t>, std::string> encode(std::span<const Pair> pairs) {
  std::size_t room = 0;
  for (const auto& [name, value] : pairs) {
    if (name.size() > kMaxLen) {
      return std::unexpected(
          fmt::format("FastCGI parameter name of {} bytes is too long", name.size()));
    }
    if (value.size() > kMaxLen) {
      return std::unexpected(fmt::format(
          "FastCGI parameter {} has a value of {} bytes, too long to send", name, value.size()));
    }
    // Eight bytes cover two length prefixes of at most four bytes each, so the second loop does
    // not reallocate.
    room += name.size() + value.size() + 8;
  }
  std::vector<std::uint8_t> out;
  out.reserve(room);
  for (const auto& [name, value] : pairs) {
    push_len(out, name.size());
    push_len(out, value.size());
    out.insert(out.end(), name.begin(), name.end());
    out.insert(out.end(), value.begin(), value.end());
  }
  return out;
}

void records(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> encoded) {
  constexpr std::size_t kPiece = 65535;
  // An empty input skips the loop and n is at least 1 inside it, so the empty record that ends the
  // stream is written once, after the last piece.
  while (!encoded.empty()) {
    std::size_t n = std::min(kPiece, encoded.size());
    record::push(out, record::kParams, encoded.first(n));
    encoded = encoded.subspan(n);
  }
  record::push(out, record::kParams, {});
}

}  // namespace morv_proxy::fastcgi::params
