#pragma once
// Counters of bytes, waits and times that must stop at the bounds of their type instead of
// wrapping: the sum, difference and product of two integers of one type, held at its minimum or
// maximum. The second operand converts to the type of the first.
#include <concepts>
#include <limits>
#include <type_traits>

namespace morv_ir {

template <std::integral T>
constexpr T saturating_add(T a, std::type_identity_t<T> b) noexcept {
  T out{};
  if (!__builtin_add_overflow(a, b, &out)) return out;
  if constexpr (std::is_signed_v<T>) {
    if (b < 0) return std::numeric_limits<T>::min();
  }
  return std::numeric_limits<T>::max();
}

template <std::integral T>
constexpr T saturating_sub(T a, std::type_identity_t<T> b) noexcept {
  T out{};
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  if constexpr (std::is_signed_v<T>) {
    if (b < 0) return std::numeric_limits<T>::max();
  }
  return std::numeric_limits<T>::min();
}

template <std::integral T>
constexpr T saturating_mul(T a, std::type_identity_t<T> b) noexcept {
  T out{};
  if (!__builtin_mul_overflow(a, b, &out)) return out;
  if constexpr (std::is_signed_v<T>) {
    if ((a < 0) != (b < 0)) return std::numeric_limits<T>::min();
  }
  return std::numeric_limits<T>::max();
}

}  // namespace morv_ir
