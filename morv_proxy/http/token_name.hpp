#pragma once
// Comparing a field name that is known to be a token with a lower-case name, eight bytes at a
// time. The parsers and the head writers compare every field name of every message with a few
// names; a byte-by-byte fold of both sides was a good share of a proxied request's cost.
#include <cstdint>
#include <cstring>
#include <string_view>

namespace morv_proxy::http {

// Whether `token` (a field name already checked to be a token) is `lower` in any case. `lower`
// is made of lower-case letters, digits and '-'. Setting bit 0x20 of every byte of the token is
// then an exact fold: it changes only the upper-case letters among token characters, and the
// bytes it would turn into '-' or a digit are control bytes, which no token holds.
inline bool token_is(std::string_view token, std::string_view lower) noexcept {
  const std::size_t n = lower.size();
  if (token.size() != n) return false;
  if (n < 8) {
    for (std::size_t i = 0; i < n; ++i) {
      if ((token[i] | 0x20) != lower[i]) return false;
    }
    return true;
  }
  constexpr std::uint64_t kFold = 0x2020202020202020ULL;
  const auto word_differs = [&](std::size_t at) {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::memcpy(&a, token.data() + at, 8);
    std::memcpy(&b, lower.data() + at, 8);
    return (a | kFold) != b;
  };
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    if (word_differs(i)) return false;
  }
  // The last bytes as the last eight again.
  return n % 8 == 0 || !word_differs(n - 8);
}

}  // namespace morv_proxy::http
