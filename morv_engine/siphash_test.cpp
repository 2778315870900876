/*
 * Checks the SipHash-1-3 code against a second implementation and against itself. `reference` gets
 * the expected value through OpenSSL's MAC interface, and the first test compares it with
 * `siphash13` while the input grows byte by byte. The second test feeds one input to `Hasher13` in
 * pieces and expects the result of a single call.
 */
#include "morv_engine/siphash.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstdint>
#include <vector>

namespace morv_engine::siphash {
namespace {

// SipHash-1-3 computed by OpenSSL's MAC implementation, as the reference.
std::uint64_t reference(std::span<const std::uint8_t> data,
                        const std::array<std::uint8_t, 16>& key) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EXPECT_NE(mac, nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // OpenSSL defaults to two compression rounds, four finalisation rounds and a 16-byte tag, so all
  // three are set. The parameters point at these locals, which must live until EVP_MAC_init has
  // read them.
  unsigned int c_rounds = 1;
  unsigned int d_rounds = 3;
  std::size_t size = 8;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint("c-rounds", &c_rounds),
      OSSL_PARAM_construct_uint("d-rounds", &d_rounds),
      OSSL_PARAM_construct_end(),
  };
  EXPECT_EQ(EVP_MAC_init(ctx, key.data(), key.size(), params), 1);
  EXPECT_EQ(EVP_MAC_update(ctx, data.data(), data.size()), 1);
  std::array<std::uint8_t, 8> out{};
  std::size_t out_len = 0;
  EXPECT_EQ(EVP_MAC_final(ctx, out.data(), &out_len, out.size()), 1);
  EXPECT_EQ(out_len, 8u);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  std::uint64_t v = 0;
  // The tag is little-endian: going from out[7] down leaves out[0] in the lowest byte.
  for (int i = 7; i >= 0; --i) v = (v << 8) | out[static_cast<std::size_t>(i)];
  return v;
}

TEST(SipHash, MatchesOpensslForEveryLengthAndKey) {
  std::array<std::uint8_t, 16> zero_key{};
  std::array<std::uint8_t, 16> counting_key{};
  for (std::size_t i = 0; i < counting_key.size(); ++i)
    counting_key[i] = static_cast<std::uint8_t>(i);
  std::vector<std::uint8_t> data;
  for (std::size_t len = 0; len <= 70; ++len) {
    for (const auto& key : {zero_key, counting_key}) {
      EXPECT_EQ(siphash13(data, Key::from_bytes(key)), reference(data, key)) << "length " << len;
    }
    // Appended after the check, so `data` holds exactly `len` bytes when compared; lengths 0 to 70
    // reach each tail size from 0 to 7.
    data.push_back(static_cast<std::uint8_t>(len * 37 + 11));
  }
}

TEST(SipHash, SplitWritesEqualOneWrite) {
  std::vector<std::uint8_t> data(41);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0xF0 ^ i);
  const std::uint64_t whole = siphash13(data);
  for (std::size_t cut1 = 0; cut1 <= data.size(); cut1 += 3) {
    // Equal cuts, and cuts at 0 or 41, make empty pieces, which must not change the result.
    for (std::size_t cut2 = cut1; cut2 <= data.size(); cut2 += 5) {
      Hasher13 h;
      std::span<const std::uint8_t> all(data);
      h.write(all.subspan(0, cut1));
      h.write(all.subspan(cut1, cut2 - cut1));
      h.write(all.subspan(cut2));
      EXPECT_EQ(h.finish(), whole) << cut1 << "," << cut2;
    }
  }
  Hasher13 h;
  // In little-endian order this value is the bytes 0 to 7, a full block before the ninth byte.
  h.write_u64_le(0x0706050403020100ULL);
  h.write_u8(8);
  const std::array<std::uint8_t, 9> bytes{0, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(h.finish(), siphash13(bytes));
}

}  // namespace
}  // namespace morv_engine::siphash
