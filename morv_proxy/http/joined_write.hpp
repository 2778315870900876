#pragma once

// A write of several small slices costs the kernel more as a gather write than as one plain
// send of the same bytes: small slices (a head and a short body) are copied together for it.

#include <array>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstring>
#include <optional>
#include <span>

namespace morv_proxy::http {

// Slices up to this size in all are joined for one send.
inline constexpr std::size_t kJoinedWrite = 4096;

using JoinRoom = std::array<char, kJoinedWrite>;

// The one buffer that carries `slices`: the only non-empty slice as it is, or the slices copied
// into `room` when they fit it; none when a gather write is needed.
inline std::optional<boost::asio::const_buffer> joined_write(
    std::span<const boost::asio::const_buffer> slices, JoinRoom& room) {
  std::size_t total = 0;
  std::size_t filled = 0;
  const boost::asio::const_buffer* only = nullptr;
  for (const auto& slice : slices) {
    if (slice.size() == 0) continue;
    total += slice.size();
    ++filled;
    only = &slice;
  }
  if (filled <= 1) return only != nullptr ? *only : boost::asio::const_buffer();
  if (total > room.size()) return std::nullopt;
  std::size_t at = 0;
  for (const auto& slice : slices) {
    if (slice.size() == 0) continue;
    std::memcpy(room.data() + at, slice.data(), slice.size());
    at += slice.size();
  }
  return boost::asio::buffer(room.data(), total);
}

}  // namespace morv_proxy::http
