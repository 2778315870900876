#include "morv_engine/uri.hpp"

#include <gtest/gtest.h>

namespace morv_engine::uri {
namespace {

TEST(Uri, NormalizeRequestPath) {
  struct Case {
    std::string_view in;
    std::optional<std::string> want;
  };
  const std::optional<std::string> none;
  const Case cases[] = {
      {"/", "/"},
      {"/a//b/./c/", "/a/b/c/"},
      {"/a/b/..", "/a/"},
      {"/a/b/.", "/a/b/"},
      {"/a/./b", "/a/b"},
      {"/a/../../b", none},
      {"/a/b/../../c", "/c"},
      {"/a/..", "/"},
      {"//", "/"},
      {"/..", none},
      {"/%2e%2e", none},
      {"/a/%2E%2e/b", "/b"},
      {"/a%2Fb", "/a/b"},
      {"/a%2fb%2F", "/a/b/"},
      {"/a%20b", "/a b"},
      {"/a+b", "/a+b"},
      {"/...", "/..."},
      {"/a%zz", none},
      {"/a%2", none},
      {"/a%", none},
      {"/a%00", none},
      {"/%C3%A9", "/\xC3\xA9"},
      {"/%FF", none},
      {"/%C3", none},
      {"/%C0%AF", none},        // overlong "/"
      {"/%ED%A0%80", none},     // surrogate
      {"/%F4%90%80%80", none},  // above U+10FFFF
      {"/%F0%9F%98%80", "/\xF0\x9F\x98\x80"},
      {"a/b", none},
      {"", none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_request_path(c.in), c.want) << c.in;
  }
}

TEST(Uri, PercentDecodeKeepsOtherBytes) {
  EXPECT_EQ(percent_decode("a+b%41%6a?x=%3D"), "a+bAj?x==");
  EXPECT_EQ(percent_decode(""), "");
  EXPECT_EQ(percent_decode("%g1"), std::nullopt);
}

}  // namespace
}  // namespace morv_engine::uri

namespace morv_engine::uri {
namespace {

TEST(Utf8Lossy, ReplacesEachIllFormedPart) {
  struct Row {
    std::string_view in;
    std::string_view out;
  };
  const Row rows[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      // A truncated three-byte sequence is one replacement, then the next byte stands alone.
      {"\xe2\x82" "x", "\xef\xbf\xbd" "x"},
      {"\xe2\x82", "\xef\xbf\xbd"},
      // An overlong lead byte and a surrogate: each byte that cannot start or continue one.
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(utf8_lossy(r.in), r.out) << r.in;
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(r.in)));
  }
}

}  // namespace
}  // namespace morv_engine::uri
