#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace morv_engine::siphash {

// 128-bit key as two little-endian 64-bit halves.
struct Key {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
  static Key from_bytes(std::span<const std::uint8_t, 16> bytes);
};

// Incremental SipHash-1-3 (one compression round per block, three
// finalisation rounds) with a 64-bit result. Feeding the same bytes in any
// split gives the same result as one call of `siphash13`.
class Hasher13 {
 public:
  explicit Hasher13(Key key = {});
  void write(std::span<const std::uint8_t> bytes);
  void write_u8(std::uint8_t byte);
  void write_u64_le(std::uint64_t value);
  // Result over everything written; the hasher must not be used afterwards.
  std::uint64_t finish();

 private:
  void compress(std::uint64_t block);

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;    // pending bytes, little-endian
  std::size_t tail_len_ = 0;  // 0..7
  std::uint64_t length_ = 0;  // bytes written so far
};

std::uint64_t siphash13(std::span<const std::uint8_t> bytes, Key key = {});

}  // namespace morv_engine::siphash
