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

TEST(Base64, WrappedTextWhenLineBreaksAreSkipped) {
  struct Row {
    std::string_view text;
    std::optional<std::string> refused;
    std::optional<std::string> skipped;
  };
  const Row rows[] = {
      {"Zm9v\nYmFy\r\n", std::nullopt, "foobar"},
      {"\r\nZg\n==", std::nullopt, "f"},
      {"\n", std::nullopt, ""},
      // Only line breaks go; other white space still refuses the text.
      {"Zm9v YmFy", std::nullopt, std::nullopt},
      {"Zm9v\tYmFy", std::nullopt, std::nullopt},
      {"Zg\n=", std::nullopt, std::nullopt},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(decode(r.text), r.refused) << r.text;
    EXPECT_EQ(decode(r.text, LineBreaks::Skipped), r.skipped) << r.text;
  }
}

}  // namespace
}  // namespace morv_engine::base64
