/*
 * Drives the HTTP/1.x head parser and the body decoder with literal byte strings, mostly through
 * tables of cases. Head tests go through parse_all, which lets scan_head find the end and hands
 * those bytes to parse_head, while the target table calls parse_target directly. Body tests run a
 * BodyDecoder through decode, which cuts the input into pieces to show that the result does not
 * depend on where reads break. The refusal tables pin which error is reported, not just that there
 * is one. The tests share no state, so their order does not matter.
 */
#include "morv_proxy/http/http1_parse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morv_proxy::http::http1 {
namespace {

// The head of `input` through scan_head and parse_head, as the connection runs them.
struct Parsed {
  // Empty for an accepted head and also for one that is still incomplete, so it has to be read
  // together with complete.
  std::optional<HeadError> error;
  // Its views point into its own text, so they hold only while this object lives.
  RequestHead head;
  // True once scan_head has found the end, even if parse_head then refuses the head; false when
  // scan_head itself refuses.
  bool complete = false;
};

Parsed parse_all(std::string_view input) {
  Parsed p;
  std::size_t from = 0;
  const HeadScan scan = scan_head(input, from);
  if (scan.error) {
    p.error = scan.error;
    return p;
  }
  if (scan.head_end == 0) return p;
  p.complete = true;
  // head_end counts from the start of the input, so the skipped bytes are taken off the length: a
  // CRLF before a 27-byte head gives skipped 2, head_end 29 and a view of 27 bytes.
  p.error = parse_head(input.substr(scan.skipped, scan.head_end - scan.skipped), p.head);
  return p;
}

// Host counts as one of the n fields, hence the loop from 1: n = 100 gives Host and X-F1 to X-F99.
// An n of 0 still gives Host.
std::string with_fields(std::size_t n) {
  std::string s = "GET / HTTP/1.1\r\nHost: a\r\n";
  for (std::size_t i = 1; i < n; ++i) s += "X-F" + std::to_string(i) + ": v\r\n";
  return s + "\r\n";
}

// with_fields(n) with one more line after its fields.
std::string with_fields_and(std::size_t n, std::string_view line) {
  std::string s = with_fields(n);
  // The last two bytes are the CRLF of the blank line, so the insert lands right after the last
  // field; the line has to bring its own CRLF.
  s.insert(s.size() - 2, line);
  return s;
}

TEST(Http1Head, RefusalsAndLimits) {
  struct Case {
    const char* name;
    std::string input;
    std::optional<HeadError> error;
  };
  // Heads with a NUL byte are built with an explicit length, as a plain literal would end at the
  // NUL. The target limit counts the slash: kMaxTargetBytes letters after it make 65535 bytes, one
  // too many, and one letter fewer makes exactly 65534. The overflowing length is 2^64, one more
  // than content_length can hold. The "same lengths" case passes without a Host field, so a
  // missing Host is not what gets the other heads without one refused.
  const std::vector<Case> cases = {
      {"plain", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", std::nullopt},
      {"bare LF line ends", "GET / HTTP/1.1\nHost: a\n\n", std::nullopt},
      {"leading blank line", "\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", std::nullopt},
      {"100 fields", with_fields(100), std::nullopt},
      {"101 fields", with_fields(101), HeadError::TooLarge},
      {"TE and CL",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
       "Content-Length: 3\r\n\r\n",
       HeadError::BadRequest},
      {"CL and TE", "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       HeadError::BadRequest},
      {"last coding not chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       HeadError::BadRequest},
      {"other coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", HeadError::BadRequest},
      {"chunked twice",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       HeadError::BadRequest},
      {"chunked on 1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
       HeadError::BadRequest},
      {"differing lengths", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
       HeadError::BadRequest},
      {"differing list", "POST / HTTP/1.1\r\nContent-Length: 3, 4\r\n\r\n", HeadError::BadRequest},
      {"same lengths", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3, 3\r\n\r\n",
       std::nullopt},
      {"signed length", "POST / HTTP/1.1\r\nContent-Length: +3\r\n\r\n", HeadError::BadRequest},
      {"length overflow", "POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n",
       HeadError::BadRequest},
      {"obsolete folding", "GET / HTTP/1.1\r\nX-A: 1\r\n  2\r\n\r\n", HeadError::BadRequest},
      {"space before first field", "GET / HTTP/1.1\r\n Host: a\r\n\r\n", HeadError::BadRequest},
      {"bare CR in value", "GET / HTTP/1.1\r\nX-A: 1\r2\r\n\r\n", HeadError::BadRequest},
      {"bare CR in request line", "GET /\r HTTP/1.1\r\n\r\n", HeadError::BadRequest},
      {"bare CR before head", "\rGET / HTTP/1.1\r\n\r\n", HeadError::BadRequest},
      {"NUL in value", std::string("GET / HTTP/1.1\r\nX-A: 1\0 2\r\n\r\n", 29),
       HeadError::BadRequest},
      {"space before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", HeadError::BadRequest},
      {"no colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", HeadError::BadRequest},
      {"DEL in value", "GET / HTTP/1.1\r\nX-A: 1\x7f\r\n\r\n", HeadError::BadRequest},
      {"HTTP/0.9", "GET /\r\n\r\n", HeadError::BadRequest},
      {"HTTP/1.2", "GET / HTTP/1.2\r\n\r\n", HeadError::BadRequest},
      {"two spaces", "GET  / HTTP/1.1\r\n\r\n", HeadError::BadRequest},
      {"bad method", "G(T / HTTP/1.1\r\n\r\n", HeadError::BadRequest},
      {"asterisk with GET", "GET * HTTP/1.1\r\n\r\n", HeadError::BadRequest},
      {"asterisk with OPTIONS", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", std::nullopt},
      {"fragment", "GET /a#b HTTP/1.1\r\n\r\n", HeadError::BadRequest},
      {"other scheme", "GET ftp://a/ HTTP/1.1\r\n\r\n", HeadError::BadRequest},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", HeadError::Preface},
      {"long target", "GET /" + std::string(kMaxTargetBytes, 'a') + " HTTP/1.1\r\n\r\n",
       HeadError::UriTooLong},
      {"longest target", "GET /" + std::string(kMaxTargetBytes - 1, 'a') + " HTTP/1.1\r\n\r\n",
       std::nullopt},
      {"unended request line", "GET /" + std::string(kMaxRequestLineBytes, 'a'),
       HeadError::UriTooLong},
      {"huge head", "GET / HTTP/1.1\r\nX-A: " + std::string(kMaxHeadBytes, 'a') + "\r\n\r\n",
       HeadError::TooLarge},
      {"unended huge head", "GET / HTTP/1.1\r\nX-A: " + std::string(kMaxHeadBytes, 'a'),
       HeadError::TooLarge},
      // A stray CR or NUL anywhere in the head is the refusal, also where another one would
      // stand without it, and in lines that the other refusal stops before.
      {"NUL after too many fields", with_fields_and(101, std::string_view("X-Z: \0\r\n", 8)),
       HeadError::BadRequest},
      {"bare CR after too many fields", with_fields_and(101, "X-Z: 1\r2\r\n"),
       HeadError::BadRequest},
      {"bare CR after a long target",
       "GET /" + std::string(kMaxTargetBytes, 'a') + " HTTP/1.1\r\nX-A: 1\r2\r\n\r\n",
       HeadError::BadRequest},
      {"NUL after the HTTP/2 preface line", std::string("PRI * HTTP/2.0\r\nX: \0\r\n\r\n", 24),
       HeadError::BadRequest},
  };
  for (const auto& c : cases) {
    const Parsed p = parse_all(c.input);
    // An incomplete head has no error either, so without this check a case meant to be accepted
    // could pass with nothing parsed.
    if (!c.error) {
      EXPECT_TRUE(p.complete) << c.name;
    }
    EXPECT_EQ(p.error, c.error) << c.name;
  }
}

TEST(Http1Head, HeadAtTheLimitIsServed) {
  std::string input = "GET / HTTP/1.1\r\nX-A: ";
  // 21 bytes stand before the fill and 4 end the head, so 417792 - 21 - 4 = 417767 letters reach
  // the limit exactly.
  input += std::string(kMaxHeadBytes - input.size() - 4, 'a');
  input += "\r\n\r\n";
  ASSERT_EQ(input.size(), kMaxHeadBytes);
  EXPECT_EQ(parse_all(input).error, std::nullopt);
  // Offset 20 is the space after the colon, so the extra letter joins the value and the head stays
  // well formed, only one byte too long.
  input.insert(20, "a");
  EXPECT_EQ(parse_all(input).error, HeadError::TooLarge);
}

TEST(Http1Head, ScanResumesWhereItStopped) {
  const std::string input = "GET / HTTP/1.1\r\nHost: a\r\n\r\nrest";
  std::size_t from = 0;
  for (std::size_t n = 0; n < 27; ++n) {
    const HeadScan scan = scan_head(std::string_view(input).substr(0, n), from);
    ASSERT_FALSE(scan.error) << n;
    ASSERT_EQ(scan.head_end, 0u) << n;
  }
  // The four bytes after the blank line arrive together with the end of the head and must not be
  // counted.
  EXPECT_EQ(scan_head(input, from).head_end, 27u);
}

TEST(Http1Head, Fields) {
  const Parsed p = parse_all(
      "POST http://Example.com:8080?x=1 HTTP/1.0\r\nHost: a\r\nConnection: Keep-Alive\r\n"
      "Content-Length: 5\r\nExpect: 100-continue\r\nUpgrade: websocket\r\nX-E:   padded  \r\n\r\n");
  ASSERT_TRUE(p.complete);
  ASSERT_EQ(p.error, std::nullopt);
  const RequestHead& h = p.head;
  EXPECT_EQ(h.method, "POST");
  EXPECT_EQ(h.version, Version::Http10);
  EXPECT_EQ(h.target.form, TargetForm::Absolute);
  // Taken from the target and not from the Host field, with its letter case kept.
  EXPECT_EQ(h.target.authority, "Example.com:8080");
  // The target goes from the authority straight to the query, so this slash is not in the bytes
  // received and path_and_query cannot be a plain slice of the head.
  EXPECT_EQ(h.target.path, "/");
  EXPECT_EQ(h.target.query, "x=1");
  EXPECT_EQ(h.target.path_and_query, "/?x=1");
  // HTTP/1.0 closes by default, so this can only come from the Connection field, whose value is
  // matched despite its capitals.
  EXPECT_TRUE(h.keep_alive);
  EXPECT_TRUE(h.expect_continue);
  // HTTP/1.0 has no switch of protocols, whatever its fields say.
  EXPECT_FALSE(h.upgrade);
  EXPECT_EQ(h.framing, Framing::Length);
  EXPECT_EQ(h.content_length, 5u);
  EXPECT_EQ(h.headers.get("x-e"), "padded");
  EXPECT_EQ(h.headers.size(), 6u);
}

// Whether the connection stays open after the request, and whether the request asks to switch
// protocols: only an HTTP/1.1 request whose Connection field names its Upgrade does.
TEST(Http1Head, KeepAliveAndUpgrade) {
  struct Case {
    const char* head;
    bool keep_alive;
    bool upgrade;
  };
  // HTTP/1.1 stays open unless Connection lists close; HTTP/1.0 closes unless it lists keep-alive.
  // An option counts wherever it stands in the list and despite capitals, and the Upgrade line may
  // come before or after the Connection line.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", true, false},
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", false, false},
      {"GET / HTTP/1.1\r\nConnection: upgrade, Close\r\n\r\n", false, false},
      {"GET / HTTP/1.0\r\n\r\n", false, false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, false},
      {"GET / HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", true, true},
      {"GET / HTTP/1.1\r\nUpgrade: a\r\nConnection: keep-alive, upgrade\r\n\r\n", true, true},
      {"GET / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", true, false},
      {"GET / HTTP/1.1\r\nConnection: upgrade\r\n\r\n", true, false},
      {"GET / HTTP/1.0\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n", false, false},
  };
  for (const auto& c : cases) {
    const Parsed p = parse_all(c.head);
    ASSERT_EQ(p.error, std::nullopt) << c.head;
    EXPECT_EQ(p.head.keep_alive, c.keep_alive) << c.head;
    EXPECT_EQ(p.head.upgrade, c.upgrade) << c.head;
  }
}

TEST(Http1Head, Targets) {
  struct Case {
    const char* method;
    const char* target;
    bool ok;
    // For a refused target the form, path and query are fillers that are not compared.
    TargetForm form;
    const char* path;
    const char* query;
  };
  // Only the first question mark splits path from query. An @ is refused in the authority but
  // allowed in the path. CONNECT needs a host and a port of plain digits within 16 bits, so 99999
  // and +443 fail, and an IPv6 host needs its brackets to keep its colons apart from the port's.
  const Case cases[] = {
      {"GET", "/a/b?c=d?e", true, TargetForm::Origin, "/a/b", "c=d?e"},
      {"GET", "HTTPS://h/x", true, TargetForm::Absolute, "/x", ""},
      {"GET", "http://", false, TargetForm::Origin, "", ""},
      {"GET", "http://user@other.test/", false, TargetForm::Origin, "", ""},
      {"GET", "http://a:b@evil.test:8080/x", false, TargetForm::Origin, "", ""},
      {"GET", "http://@h/", false, TargetForm::Origin, "", ""},
      {"GET", "http://h/a@b", true, TargetForm::Absolute, "/a@b", ""},
      {"CONNECT", "h:443", true, TargetForm::Authority, "", ""},
      {"CONNECT", "/x", false, TargetForm::Origin, "", ""},
      {"CONNECT", "h", false, TargetForm::Origin, "", ""},
      {"CONNECT", "[2001:db8::1]:443", true, TargetForm::Authority, "", ""},
      {"CONNECT", "h:99999", false, TargetForm::Origin, "", ""},
      {"CONNECT", "h:+443", false, TargetForm::Origin, "", ""},
      {"CONNECT", "h:", false, TargetForm::Origin, "", ""},
      {"CONNECT", ":443", false, TargetForm::Origin, "", ""},
      {"CONNECT", "a:b:443", false, TargetForm::Origin, "", ""},
      {"GET", "h:443", false, TargetForm::Origin, "", ""},
      {"OPTIONS", "*", true, TargetForm::Asterisk, "*", ""},
  };
  for (const auto& c : cases) {
    const auto t = parse_target(c.method, c.target);
    ASSERT_EQ(t.has_value(), c.ok) << c.target;
    if (!t) continue;
    EXPECT_EQ(t->form, c.form) << c.target;
    EXPECT_EQ(t->path, c.path) << c.target;
    EXPECT_EQ(t->query, c.query) << c.target;
  }
}

// The whole body of `input` through the decoder, fed in pieces of `piece` bytes.
struct Decoded {
  std::string body;
  // Leaves out bytes that were handed to the decoder but not used by it, so it marks where the
  // next request starts.
  std::size_t consumed = 0;
  bool done = false;
  std::optional<BodyDecoder::Error> error;
};

// When the input runs out before the body ends, done is false and error is empty. piece must not
// be 0, or the input would never advance.
Decoded decode(BodyDecoder d, std::string_view input, std::size_t piece) {
  Decoded out;
  std::string pending;
  std::size_t fed = 0;
  while (!d.done() && !d.error()) {
    // New input is taken only once the last piece is used up, so each feed has to consume
    // something, finish or fail for this loop to end.
    if (pending.empty()) {
      if (fed == input.size()) break;
      const std::size_t n = std::min(piece, input.size() - fed);
      pending.assign(input.substr(fed, n));
      fed += n;
    }
    const auto step = d.feed(pending);
    // step.data points into pending, so it is copied before the erase below moves those bytes.
    out.body.append(step.data);
    out.consumed += step.consumed;
    pending.erase(0, step.consumed);
  }
  out.done = d.done();
  out.error = d.error();
  return out;
}

TEST(Http1Body, Chunked) {
  struct Case {
    const char* name;
    std::string input;
    const char* body;
    std::optional<BodyDecoder::Error> error;
  };
  // Unlike head lines, a size line may not end in a bare LF. Sizes are hexadecimal, so A announces
  // 10 bytes. Seventeen digits are refused even though their value is 1, while sixteen f's are
  // accepted and the body is merely unfinished when the input ends. Data handed out before an
  // error stays in the body, as the x before the missing CRLF shows.
  const std::vector<Case> cases = {
      {"two chunks", "3\r\nabc\r\nA;ext=1\r\n0123456789\r\n0\r\n\r\nNEXT", "abc0123456789",
       std::nullopt},
      {"trailers", "1\r\nx\r\n0\r\nX-T: 1\r\nX-U: 2\r\n\r\nNEXT", "x", std::nullopt},
      {"blank before ext", "1 ;a\r\nx\r\n0\r\n\r\n", "x", std::nullopt},
      {"bare LF after size", "1\nx\r\n0\r\n\r\n", "", BodyDecoder::Error::Framing},
      {"bare CR in ext", "1;a\rb\r\nx\r\n0\r\n\r\n", "", BodyDecoder::Error::Framing},
      {"no CRLF after data", "1\r\nxy0\r\n\r\n", "x", BodyDecoder::Error::Framing},
      {"no size", "\r\nx\r\n", "", BodyDecoder::Error::Framing},
      {"negative size", "-1\r\n", "", BodyDecoder::Error::Framing},
      {"space after size", "1 \r\nx\r\n", "", BodyDecoder::Error::Framing},
      {"17 digits", "00000000000000001\r\nx\r\n", "", BodyDecoder::Error::TooLarge},
      {"largest size", "ffffffffffffffff\r\nab", "ab", std::nullopt},
      {"folded trailer", "0\r\nX: 1\r\n 2\r\n\r\n", "", BodyDecoder::Error::Framing},
      {"trailer without colon", "0\r\nX\r\n\r\n", "", BodyDecoder::Error::Framing},
      {"long extension", "1;" + std::string(kMaxChunkLineBytes, 'e') + "\r\nx\r\n0\r\n\r\n", "",
       BodyDecoder::Error::Framing},
  };
  for (const auto& c : cases) {
    // One byte at a time puts a break between every two bytes, inside CRLF pairs too; 1000 gives
    // the short inputs whole. Body and error must be the same each way.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1000}}) {
      const Decoded d = decode(BodyDecoder::chunked(), c.input, piece);
      EXPECT_EQ(d.body, c.body) << c.name << " piece " << piece;
      EXPECT_EQ(d.error, c.error) << c.name << " piece " << piece;
      // The decoder may see NEXT in the same buffer as the end of the body and must leave it: in
      // the first case it consumes 34 bytes and NEXT starts at offset 34.
      if (d.done && c.input.ends_with("NEXT")) {
        EXPECT_EQ(std::string_view(c.input).substr(d.consumed), "NEXT")
            << c.name << " piece " << piece;
      }
    }
  }
}

// After a first chunk of 1 byte, a chunk of 2^64 - 1 would bring the total to 2^64, which 64 bits
// cannot hold. The same size as the first chunk is accepted.
TEST(Http1Body, SizeSumOverflowIsRefused) {
  const Decoded d = decode(BodyDecoder::chunked(), "1\r\nx\r\nffffffffffffffff\r\n", 1000);
  EXPECT_EQ(d.error, BodyDecoder::Error::TooLarge);
}

TEST(Http1Body, LengthStopsAtTheEnd) {
  BodyDecoder d = BodyDecoder::length(5);
  EXPECT_EQ(d.remaining(), 5u);
  auto step = d.feed("abc");
  EXPECT_EQ(step.data, "abc");
  EXPECT_EQ(d.remaining(), 2u);
  // Two bytes are still due, so the other five, the start of a following request, stay with the
  // caller.
  step = d.feed("deGET /");
  EXPECT_EQ(step.data, "de");
  EXPECT_EQ(step.consumed, 2u);
  EXPECT_TRUE(d.done());
  EXPECT_EQ(d.total(), 5u);
}

}  // namespace
}  // namespace morv_proxy::http::http1
