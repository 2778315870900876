/*
 * Checks path normalisation, the three encoding sets and the UTF-8 repair with tables of inputs
 * and expected results. Each loop prints the input of a failing row, and EXPECT macros let the
 * remaining rows run.
 */
#include "morv_engine/uri.hpp"

#include <gtest/gtest.h>

namespace morv_engine::uri {
namespace {

TEST(Uri, NormalizeRequestPath) {
  struct Case {
    std::string_view in;
    std::optional<std::string> want;
  };
  // A named empty optional, so that rows expecting a refusal stay apart from rows expecting a
  // string.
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
  // Goes through the public entry point, so each row covers decoding and dot removal together:
  // "/a/%2E%2e/b" gives "/b" only when decoding comes first.
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_request_path(c.in), c.want) << c.in;
  }
}

TEST(Uri, EscapeSets) {
  struct Row {
    Escape set;
    std::string_view in;
    std::string_view out;
  };
  // Rows with an explicit length count their bytes by hand, and the number must follow an edit of
  // the text. The one ending in "\0" needs it, as a view built from a plain literal stops before
  // the first zero byte.
  const Row rows[] = {
      {Escape::Path, std::string_view("/a b\"#%<>?\\^`{|}\x01\x7f\xc3\xa9!$&'()*+,;=:@[]~", 36),
       "/a%20b%22%23%25%3C%3E%3F%5C%5E%60%7B%7C%7D%01%7F%C3%A9!$&'()*+,;=:@[]~"},
      {Escape::ListingName, "aZ09-._~/ ?%\xC3\xA9", "aZ09-._~/%20%3F%25%C3%A9"},
      {Escape::ListingName, "a:b;c#d", "a%3Ab%3Bc%23d"},
      // What may stand in an origin-form target passes, escapes included; the rest is encoded.
      {Escape::RequestTarget, "/a/b?c=d&e=f;g:h@i!$'()*+,~", "/a/b?c=d&e=f;g:h@i!$'()*+,~"},
      {Escape::RequestTarget, "/a%2Fb?x=%3d", "/a%2Fb?x=%3d"},
      {Escape::RequestTarget, "/a?b?c", "/a?b?c"},
      {Escape::RequestTarget, "/100%", "/100%25"},
      {Escape::RequestTarget, "/%zz/%4", "/%25zz/%254"},
      {Escape::RequestTarget, "/a#b", "/a%23b"},
      {Escape::RequestTarget, "/caf\xc3\xa9", "/caf%C3%A9"},
      {Escape::RequestTarget, std::string_view("/a b\t\x7f\0", 7), "/a%20b%09%7F%00"},
      {Escape::RequestTarget, "/\"<>\\^`{|}[]", "/%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D"},
  };
  for (const Row& r : rows) {
    // A scoped enum has no stream output of its own, hence the cast to int.
    EXPECT_EQ(escaped(r.in, r.set), r.out) << "set " << static_cast<int>(r.set) << ": " << r.in;
  }
}

TEST(Uri, PercentDecodeKeepsOtherBytes) {
  EXPECT_EQ(percent_decode("a+b%41%6a?x=%3D"), "a+bAj?x==");
  // Empty input is a success with an empty string, not a refusal.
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
  // Some literals are split because a hexadecimal escape takes in every hexadecimal digit after
  // it: "\xff" followed directly by "b" would be read as one escape.
  const Row rows[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      // A truncated three-byte sequence is one replacement, then the next byte stands alone.
      {"\xe2\x82"
       "x",
       "\xef\xbf\xbd"
       "x"},
      {"\xe2\x82", "\xef\xbf\xbd"},
      // An overlong lead byte and a surrogate: each byte that cannot start or continue one.
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(utf8_lossy(r.in), r.out) << r.in;
    // Whatever the input was, the repaired text must itself pass the validity check.
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(r.in)));
  }
}

}  // namespace
}  // namespace morv_engine::uri
