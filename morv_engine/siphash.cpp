/*
 * Computes SipHash-1-3, a keyed 64-bit hash, over input that may arrive in pieces. Bytes gather in
 * a tail until eight form a block, each block gets one mixing round, and `finish` adds the
 * remainder and three more rounds. How the input is split between writes does not change the
 * result. `finish` alters the state, so a hasher yields one result.
 */
#include "morv_engine/siphash.hpp"

#include <bit>

namespace morv_engine::siphash {
namespace {

std::uint64_t load_le(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

inline void round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

}  // namespace

Key Key::from_bytes(std::span<const std::uint8_t, 16> bytes) {
  return Key{load_le(bytes.data()), load_le(bytes.data() + 8)};
}

Hasher13::Hasher13(Key key)
    : v0_(key.k0 ^ 0x736f6d6570736575ULL),
      v1_(key.k1 ^ 0x646f72616e646f6dULL),
      v2_(key.k0 ^ 0x6c7967656e657261ULL),
      v3_(key.k1 ^ 0x7465646279746573ULL) {}

void Hasher13::compress(std::uint64_t block) {
  v3_ ^= block;
  round(v0_, v1_, v2_, v3_);
  v0_ ^= block;
}

void Hasher13::write_u8(std::uint8_t byte) {
  tail_ |= static_cast<std::uint64_t>(byte) << (8 * tail_len_);
  ++length_;
  if (++tail_len_ == 8) {
    compress(tail_);
    tail_ = 0;
    tail_len_ = 0;
  }
}

void Hasher13::write(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  while (i < bytes.size() && tail_len_ != 0) write_u8(bytes[i++]);
  // Whole blocks bypass the tail, which is correct because the loop above has emptied it or used
  // up the input.
  for (; i + 8 <= bytes.size(); i += 8) {
    compress(load_le(bytes.data() + i));
    length_ += 8;
  }
  while (i < bytes.size()) write_u8(bytes[i++]);
}

void Hasher13::write_u64_le(std::uint64_t value) {
  std::array<std::uint8_t, 8> bytes{};
  for (auto& b : bytes) {
    b = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
  write(bytes);
}

std::uint64_t Hasher13::finish() {
  // At most seven tail bytes remain, leaving the top byte free for the length modulo 256: 260
  // bytes store 4.
  compress(tail_ | (length_ << 56));
  v2_ ^= 0xff;
  for (int i = 0; i < 3; ++i) round(v0_, v1_, v2_, v3_);
  return v0_ ^ v1_ ^ v2_ ^ v3_;
}

std::uint64_t siphash13(std::span<const std::uint8_t> bytes, Key key) {
  Hasher13 h(key);
  h.write(bytes);
  return h.finish();
}

}  // namespace morv_engine::siphash
