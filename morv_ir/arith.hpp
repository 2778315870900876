#pragma once
// Counters of bytes and waits that must stop at the top instead of wrapping to a small value.
#include <cstdint>
#include <limits>

namespace morv_ir {

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return a > kMax - b ? kMax : a + b;
}

}  // namespace morv_ir
