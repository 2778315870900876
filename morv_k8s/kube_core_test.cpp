#include "morv_k8s/kube_core.hpp"

#include <gtest/gtest.h>

namespace morv_k8s::kube {
namespace {

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Base64, DecodesStrictPaddedText) {
  struct Case {
    std::string_view text;
    std::optional<Bytes> want;
  };
  const Case cases[] = {
      {"", bytes("")},
      {"Zg==", bytes("f")},
      {"Zm8=", bytes("fo")},
      {"Zm9v", bytes("foo")},
      {"Zm9vYmFy", bytes("foobar")},
      {"Zm9v\nYmFy\r\n", bytes("foobar")},
      {"/+8A", Bytes{0xff, 0xef, 0x00}},
      // refused: missing padding, misplaced pad, foreign bytes, URL alphabet,
      // non-zero leftover bits, blanks
      {"Zg", std::nullopt},
      {"Zg=", std::nullopt},
      {"Z===", std::nullopt},
      {"Zg==Zm9v", std::nullopt},
      {"=Zm9", std::nullopt},
      {"Zm9v!", std::nullopt},
      {"_-8A", std::nullopt},
      {"Zh==", std::nullopt},
      {"Zm9=", std::nullopt},
      {"Zm9v ", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_base64(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace morv_k8s::kube
