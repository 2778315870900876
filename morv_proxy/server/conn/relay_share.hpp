#pragma once
// What the stream relay and the UDP relay decide alike about the connections or sessions they
// open: whether a socket call only had to wait, and whether a new one falls in the part of a
// route's traffic that is refused (a route with backends that cannot be used).
#include <cerrno>
#include <cstdint>
#include <random>

#include "morv_ir/matcher.hpp"

namespace morv_proxy::server::conn {

inline bool would_block(int err) noexcept { return err == EAGAIN || err == EWOULDBLOCK; }

inline bool refused_by_share(std::uint32_t refused_share) {
  if (refused_share == 0) return false;
  if (refused_share >= morv_ir::matcher::kShareScale) return true;
  // Each thread draws from its own generator, seeded once from the system's entropy.
  thread_local std::minstd_rand draw{std::random_device{}()};
  return std::uniform_int_distribution<std::uint32_t>(0, morv_ir::matcher::kShareScale - 1)(draw) <
         refused_share;
}

}  // namespace morv_proxy::server::conn
