#include "morv_engine/base64.hpp"

#include <gtest/gtest.h>

namespace morv_engine::base64 {
namespace {

TEST(Base64, EncodesAndDecodesStandardVectors) {
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string_view("\xFB\xFF\x00", 3), "+/8A"},
  };
  for (const auto& [plain, coded] : vectors) {
    EXPECT_EQ(encode(plain), coded);
    EXPECT_EQ(decode(coded), std::string(plain)) << coded;
  }
}

TEST(Base64, RefusesAnythingButTheCanonicalText) {
  const std::string_view bad[] = {
      "Zg",        // padding missing
      "Zg=",       // padding short
      "Zm9",       // length not a multiple of four
      "Zh==",      // stray bits after the last byte
      "Zm9=",      // stray bits
      "Zg==Zg==",  // padding inside
      "Z===",     "====", "=Zm9",
      "Zm 9v",  // white space
      "Zm9v\n",   "Zm-v", "Zm_v", "Zm9\xC3",
  };
  for (auto t : bad) EXPECT_EQ(decode(t), std::nullopt) << t;
}

}  // namespace
}  // namespace morv_engine::base64
