/*
 * Exercises the compression decision rule by rule and the compressor by round trip. Most decision
 * tests start from one filter and one response that together pass every test, then change a single
 * fact, so a different answer can be traced to that fact. The compressor tests inflate the output
 * with zlib and compare it with the body, both for a body given whole and for one given in pieces.
 * Random data comes from fixed seeds, so each run compresses the same bytes.
 */
#include "morv_engine/gzip.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

namespace morv_engine::gzip {
namespace {

// All not set here stays zero or empty: no extra types, no user-agent rules and no proxy
// exceptions. Tests switch on the one setting they are about.
GzipConfig config() {
  GzipConfig c;
  c.min_length = 20;
  c.level = 6;
  return c;
}

// The mixed-case type with a parameter makes each test that uses it depend on trimming and
// case-insensitive comparison too. `via` stays false, so the proxy rules do not apply until a test
// sets it.
GzipFacts html(std::uint16_t status = 200, std::uint64_t length = 100) {
  GzipFacts f;
  f.accept_encoding = "gzip";
  f.content_type = "Text/HTML; charset=utf-8";
  f.content_length = length;
  f.status = status;
  f.http11 = true;
  return f;
}

TEST(Gzip, Eligibility) {
  for (std::uint16_t s : std::initializer_list<std::uint16_t>{200, 403, 404})
    EXPECT_TRUE(is_eligible(config(), html(s))) << s;
  for (std::uint16_t s : std::initializer_list<std::uint16_t>{206, 301, 304, 500})
    EXPECT_FALSE(is_eligible(config(), html(s))) << s;

  EXPECT_TRUE(is_eligible(config(), html(200, 20)));  // exactly min_length passes
  EXPECT_FALSE(is_eligible(config(), html(200, 19)));
  // 19 is below the minimum of 20 and was refused just above; only the unknown-length flag changes
  // the result.
  auto unknown = html(200, 19);
  unknown.length_unknown = true;
  EXPECT_TRUE(is_eligible(config(), unknown));

  auto encoded = html();
  encoded.already_encoded = true;
  EXPECT_FALSE(is_eligible(config(), encoded));
  auto untyped = html();
  untyped.content_type.reset();
  EXPECT_FALSE(is_eligible(config(), untyped));

  struct TypeCase {
    const char* content_type;
    bool want;
  };
  auto typed = config();
  typed.types = {"Application/JSON", "text/*"};
  // text/html passes although it is not listed, and an empty content type, unlike an absent one,
  // reaches the comparison and matches nothing.
  const TypeCase types[] = {
      {"application/json", true}, {" APPLICATION/json ;x=1", true},
      {"text/css", false},        {"text/*", true},
      {"text/html", true},        {"", false},
  };
  for (const auto& t : types) {
    auto f = html();
    f.content_type = t.content_type;
    EXPECT_EQ(is_eligible(typed, f), t.want) << t.content_type;
  }
  EXPECT_EQ(media_type(std::nullopt), "");
  EXPECT_EQ(media_type(" Text/Plain ; q"), "text/plain");
}

TEST(Gzip, AcceptEncoding) {
  struct Case {
    const char* value;
    bool want;
  };
  // Values such as "q=." and "q=" hold no zero digit, so they do not refuse gzip. Names merely
  // containing "gzip" do not match, because the whole coding name is compared.
  const Case cases[] = {
      {"gzip", true},
      {"deflate, GZIP;q=0.5", true},
      {"br, gzip ; level=1 ; q=1", true},
      {"gzip;q=0.001", true},
      {"gzip;q=.", true},
      {"gzip;q=", true},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"gzip;Q=0", false},
      {"gzip;q=1;q=0", false},
      {"gzip;q=0, gzip", false},  // only the first gzip element counts
      {"*", false},
      {"x-gzip", false},
      {"identity", false},
      {"gzipx", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(accepts_gzip(c.value), c.want) << c.value;

  struct QCase {
    const char* q;
    bool zero;
  };
  // These are the texts after "q=", so they test the digit rule apart from the element parsing
  // above.
  const QCase qs[] = {{"0", true},  {"0.0", true}, {"0.000", true},  {"00", true},
                      {".", false}, {"", false},   {"0.001", false}, {"1", false}};
  for (const auto& q : qs) EXPECT_EQ(is_zero_q(q.q), q.zero) << q.q;
}

TEST(Gzip, Msie6) {
  struct Case {
    const char* ua;
    bool disabled;
  };
  const Case cases[] = {
      {"Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1)", false},
      {"Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)", true},
      {"MSIE 5.5;", true},
      {"MSIE 4.01;", true},
      {"MSIE 7.0;", false},
      {"Mozilla MSIE 6.", false},  // too short after the marker
      {"MSIE 6.0", true},
      {"MSIE 6x0;", false},
      {"msie 6.0;", false},
      {"MSIE", false},
      {"MSIE 7.0; then MSIE 6.0;", false},  // only the first occurrence counts
  };
  for (const auto& c : cases) EXPECT_EQ(msie6_disabled(c.ua), c.disabled) << c.ua;
  // An empty needle is found in any text, following std::string_view::find.
  EXPECT_TRUE(find_bytes("abc", ""));
  EXPECT_FALSE(find_bytes("ab", "abc"));
}

TEST(Gzip, ProxiedRules) {
  using P = morv_ir::phase::GzipProxied;
  struct Case {
    P proxied;
    const char* cache_control;  // nullptr: absent
    bool expires_passed, has_last_modified, has_etag, authorization;
    bool want;
  };
  // Each row enables at most one rule. The first enables none and still has an expired date and an
  // authorization header, showing that facts alone allow nothing. The others pair a rule with a
  // fact that satisfies it and, where useful, one that does not.
  const Case cases[] = {
      {P{}, nullptr, true, false, false, true, false},
      {P{.any = true}, nullptr, false, true, true, false, true},
      {P{.expired = true}, nullptr, true, true, true, false, true},
      {P{.expired = true}, nullptr, false, true, true, false, false},
      {P{.no_cache = true}, "public, No-Cache", false, true, true, false, true},
      {P{.no_cache = true}, "no-cache=\"set-cookie\"", false, true, true, false, false},
      {P{.no_cache = true}, "no-store", false, true, true, false, false},
      {P{.no_store = true}, " no-store ,x", false, true, true, false, true},
      {P{.private_ = true}, "PRIVATE", false, true, true, false, true},
      {P{.private_ = true}, nullptr, false, true, true, false, false},
      {P{.no_last_modified = true}, nullptr, false, false, true, false, true},
      {P{.no_last_modified = true}, nullptr, false, true, true, false, false},
      {P{.no_etag = true}, nullptr, false, true, false, false, true},
      {P{.no_etag = true}, nullptr, false, true, true, false, false},
      {P{.auth = true}, nullptr, false, true, true, true, true},
      {P{.auth = true}, nullptr, false, true, true, false, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto cfg = config();
    cfg.proxied = c.proxied;
    auto f = html();
    f.via = true;
    // A string_view must not be built from a null pointer, so rows without the header leave the
    // optional empty.
    if (c.cache_control) f.cache_control = c.cache_control;
    f.expires_passed = c.expires_passed;
    f.has_last_modified = c.has_last_modified;
    f.has_etag = c.has_etag;
    f.authorization = c.authorization;
    EXPECT_EQ(proxied_allows(cfg, f), c.want) << "case " << i;
    // All other conditions hold for this response, so the full decision must agree with the proxy
    // rule alone.
    EXPECT_EQ(should_compress(cfg, f), c.want) << "case " << i;
    // The same facts without a proxy must be allowed in every row, whatever the rule said.
    f.via = false;
    EXPECT_TRUE(proxied_allows(cfg, f)) << "case " << i;
  }
}

TEST(Gzip, ShouldCompressSteps) {
  EXPECT_TRUE(should_compress(config(), html()));
  EXPECT_FALSE(should_compress(config(), html(500)));

  auto no_ae = html();
  no_ae.accept_encoding.reset();
  EXPECT_FALSE(should_compress(config(), no_ae));

  // HTTP/1.0 is refused only when the filter asks for 1.1; the default filter accepts the same
  // request.
  auto only11 = config();
  only11.http_11_only = true;
  auto http10 = html();
  http10.http11 = false;
  EXPECT_FALSE(should_compress(only11, http10));
  EXPECT_TRUE(should_compress(only11, html()));
  EXPECT_TRUE(should_compress(config(), http10));

  auto msie = config();
  msie.disable_msie6 = true;
  auto old_ie = html();
  old_ie.user_agent = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)";
  EXPECT_FALSE(should_compress(msie, old_ie));
  EXPECT_TRUE(should_compress(config(), old_ie));

  // Built as the plain filter type to check that from_filter carries the patterns over. Its
  // min_length is zero, so the length cannot decide the result.
  morv_ir::phase::BodyFilter::Gzip filter{};
  filter.level = 0;
  filter.disable_patterns.push_back(
      morv_ir::pattern::Pattern::create("curl/[0-9]", true, morv_ir::pattern::Dialect::Pcre)
          .value());
  const GzipConfig from = GzipConfig::from_filter(filter);
  ASSERT_EQ(from.disable_patterns.size(), 1u);
  auto curl = html();
  // Matches in the middle of the text and in another case, so the pattern is neither anchored nor
  // case-sensitive.
  curl.user_agent = "Tool CURL/8.1";
  EXPECT_FALSE(should_compress(from, curl));
  // Lacks the slash and digit the pattern needs, so it does not match.
  curl.user_agent = "curl";
  EXPECT_TRUE(should_compress(from, curl));
  curl.user_agent.reset();  // no user agent: the user-agent rules do not apply
  EXPECT_TRUE(should_compress(from, curl));
}

// Decompresses exactly one member and fails the test on a damaged or truncated one or on bytes
// left over.
std::string inflate_all(std::string_view member) {
  z_stream zs{};
  // 31 is 15 window bits plus 16, which makes zlib accept only the gzip format and verify the
  // trailer's CRC and length.
  EXPECT_EQ(inflateInit2(&zs, 31), Z_OK);
  std::string out(member.size() * 4 + 1024, '\0');
  std::size_t produced = 0;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
  zs.avail_in = static_cast<uInt>(member.size());
  int rc = Z_OK;
  // A full output buffer still returns Z_OK, so the loop doubles it and goes on. Truncated input
  // ends in Z_BUF_ERROR when no more progress is possible, which leaves the loop and fails the
  // check below.
  while (rc == Z_OK) {
    if (produced == out.size()) out.resize(out.size() * 2);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = static_cast<uInt>(out.size() - produced);
    const uInt before = zs.avail_out;
    rc = inflate(&zs, Z_NO_FLUSH);
    // avail_out counts down as bytes are written, so the difference is what this call produced.
    produced += before - zs.avail_out;
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(zs.avail_in, 0u);  // nothing after the member
  inflateEnd(&zs);
  out.resize(produced);
  return out;
}

TEST(Gzip, CompressWritesOneMemberWithTheFixedHeader) {
  // Random bytes hardly compress, so the output is about as large as the input, the opposite
  // extreme to the repeated text below.
  std::string random(300000, '\0');
  std::mt19937 rng(7);
  for (char& c : random) c = static_cast<char>(rng());
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "<p>hello, compressed world</p>\n";
  struct Case {
    std::uint32_t level;
    unsigned char xfl;
  };
  // 0 is clamped to 1 and 200 to 9, so they must show the header byte of those levels, 4 and 2.
  const Case levels[] = {{0, 4}, {1, 4}, {2, 0}, {6, 0}, {9, 2}, {200, 2}};
  for (const std::string& body : {std::string(), std::string("x"), text, random}) {
    for (const auto& l : levels) {
      const auto z = compress(body, l.level);
      ASSERT_TRUE(z.has_value());
      // The header takes 10 bytes and the trailer 8, so even an empty body cannot give less than
      // 18.
      ASSERT_GE(z->size(), 18u);
      const std::string header(z->data(), 10);
      // The explicit length 8 keeps the zero bytes, at which a plain literal would be cut off.
      EXPECT_EQ(header, std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8) +
                            static_cast<char>(l.xfl) + '\xff')
          << "level " << l.level;
      EXPECT_EQ(inflate_all(*z), body);
    }
  }
  // The text is 5000 lines of 31 bytes, 155000 in all, so the result must stay under 15500 bytes.
  EXPECT_LT(compress(text, 9)->size(), text.size() / 10);
}

// A body compressed as it streams: every prefix sent so far inflates to the pieces given so far
// (each piece is flushed), and the whole is one member equal to the body.
TEST(Gzip, CompressorStreamsFlushedPieces) {
  std::string random(50000, '\0');
  std::mt19937 rng(11);
  for (char& c : random) c = static_cast<char>(rng());
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "{\"k\": \"streamed json value\"}\n";
  for (const std::string& body : {std::string(), text, random}) {
    // One byte at a time flushes after every byte. 65536 takes the 50000 random bytes in one piece
    // and the 87000 bytes of text in two. The empty body gets no piece at all, so its final write
    // alone makes the member.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{1000}, std::size_t{65536}}) {
      Compressor c(1);
      std::string out;
      for (std::size_t at = 0; at < body.size(); at += piece) {
        ASSERT_TRUE(c.write(std::string_view(body).substr(at, piece), false, out).has_value());
        // Checked once per body, right after the first 1000-byte piece, while the member is still
        // open.
        if (piece == 1000 && at == 0 && !body.empty()) {
          // A client holding only the first piece can read it already.
          z_stream zs{};
          ASSERT_EQ(inflateInit2(&zs, 31), Z_OK);
          std::string got(2000, '\0');
          zs.next_in = reinterpret_cast<Bytef*>(out.data());
          zs.avail_in = static_cast<uInt>(out.size());
          zs.next_out = reinterpret_cast<Bytef*>(got.data());
          zs.avail_out = static_cast<uInt>(got.size());
          // The return code is not checked, since the stream has no end yet. The 2000-byte buffer
          // exceeds the piece, so surplus output would show in the comparison.
          inflate(&zs, Z_SYNC_FLUSH);
          got.resize(got.size() - zs.avail_out);
          inflateEnd(&zs);
          EXPECT_EQ(got, body.substr(0, 1000));
        }
      }
      // The data has already been flushed, so this empty last piece only closes the deflate stream
      // and adds the trailer.
      ASSERT_TRUE(c.write({}, true, out).has_value());
      EXPECT_EQ(out.substr(0, 10), compress("", 1)->substr(0, 10));
      EXPECT_EQ(inflate_all(out), body) << "piece " << piece;
      // A closed member takes no more input; the write must report an error.
      EXPECT_FALSE(c.write("more", true, out).has_value());
    }
  }
}

}  // namespace
}  // namespace morv_engine::gzip
