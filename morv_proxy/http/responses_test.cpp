/*
 * Checks how client responses are assembled, from the server's own pages through a replaced status
 * to the conditional, substitution and gzip steps on ready answers, and how a gRPC timeout value
 * is read. Most tests walk a table of cases through one function. The finish_ready tests build
 * their input with respond_ready and the filter helpers, and bodies are read back through
 * response_body. The server token is process-wide state, so the test that switches it restores it
 * when it ends.
 */
#include "morv_proxy/http/responses.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morv_proxy::http {
namespace {

using morv_engine::response::BufferedResponse;
using morv_engine::response::Presentation;
using morv_ir::phase::BodyFilter;
using morv_ir::var::Template;

// Polls the body once and returns that frame's bytes; a frame of another kind reads as an empty
// string. Polling works on the response itself, so a test reads each body once and keeps the text
// if it needs it again.
std::string response_body(Response& r) {
  const Body::Frame f = r.body.poll_frame();
  if (f.kind != Body::Frame::Kind::Data) return {};
  return std::string(static_cast<const char*>(f.data.data()), f.data.size());
}

// Restores the process-wide token after a test that changes it.
struct SignatureGuard {
  // Needed because the loop of the test that uses it ends with the version switched off.
  ~SignatureGuard() { set_signature(true); }
};

TEST(Build, ReadyResponses) {
  struct Case {
    const char* name;
    BufferedResponse ready;
    std::uint16_t status;
    // Header lines as sent, or none for the bare 500.
    std::optional<morv_ir::TextPairs> headers;
  };
  // The status range is tried just outside both bounds, and one bad byte in a header turns the
  // whole answer into a 500 without header lines or body. In the rows that pass, repeated names
  // keep their order, and a listed content-length of 99 gives way to 3, the real length of "abc".
  const std::vector<Case> cases = {
      {"status 99", {{}, "x", 99}, 500, std::nullopt},
      {"status 1000", {{}, "x", 1000}, 500, std::nullopt},
      {"line feed in a value", {{{"x-a", "1\n2"}}, "x", 200}, 500, std::nullopt},
      {"DEL in a value", {{{"x-a", "1\x7f"}}, "x", 200}, 500, std::nullopt},
      {"space in a name", {{{"x a", "1"}}, "x", 200}, 500, std::nullopt},
      {"empty body",
       {{{"x-a", "1"}, {"x-a", "2"}}, "", 204},
       204,
       morv_ir::TextPairs{
           {"x-a", "1"}, {"x-a", "2"}, {"server", "morv/0.2.0"}, {"content-length", "0"}}},
      {"listed server sent before the server's own",
       {{{"Server", "mine"}}, "abc", 200},
       200,
       morv_ir::TextPairs{{"Server", "mine"}, {"server", "morv/0.2.0"}, {"content-length", "3"}}},
      {"listed length replaced",
       {{{"content-length", "99"}, {"x-a", "1"}}, "abc", 200},
       200,
       morv_ir::TextPairs{{"x-a", "1"}, {"server", "morv/0.2.0"}, {"content-length", "3"}}},
  };
  for (const auto& c : cases) {
    // The row is const, so build gets a copy and c.ready.body is still there to compare with
    // afterwards.
    Response r = build(c.ready);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.headers) {
      EXPECT_EQ(r.headers, *c.headers) << c.name;
      EXPECT_EQ(response_body(r), c.ready.body) << c.name;
    } else {
      EXPECT_TRUE(r.headers.empty()) << c.name;
      EXPECT_EQ(response_body(r), "") << c.name;
    }
  }
}

TEST(Build, BadRequestPage) {
  SignatureGuard guard;
  for (bool publish : {true, false}) {
    set_signature(publish);
    const std::string token = publish ? "morv/0.2.0" : "morv";
    Response r = bad_request("invalid request path");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.header("server"), token);
    EXPECT_EQ(r.header("content-type"), "text/html");
    EXPECT_EQ(r.header("content-length"), std::nullopt);
    EXPECT_EQ(response_body(r),
              "<html>\r\n<head><title>400 invalid request path</title></head>\r\n<body>\r\n"
              "<center><h1>400 Bad Request</h1></center>\r\n<center>invalid request path"
              "</center>\r\n<hr><center>" +
                  token + "</center>\r\n</body>\r\n</html>\r\n");
  }
}

TEST(Build, StatusPages) {
  Presentation p;
  p.signature = "morv/0.1.0";
  for (std::uint16_t s : {std::uint16_t{204}, std::uint16_t{304}}) {
    Response r = build_status(s, p);
    EXPECT_EQ(r.header("content-type"), std::nullopt) << s;
    EXPECT_EQ(response_body(r), "") << s;
  }
  Response r = build_status(503, p);
  EXPECT_NE(response_body(r).find("<title>503 Service Unavailable</title>"),
            std::string::npos);
}

TEST(FinalStatus, Table) {
  // Each row starts from this full set, so whatever is missing from a row's names was dropped by
  // final_status.
  const morv_ir::TextPairs all = {{"content-type", "text/plain"},
                                  {"last-modified", "x"},
                                  {"accept-ranges", "bytes"},
                                  {"etag", "\"1\""},
                                  {"server", "morv"},
                                  {"content-length", "3"}};
  struct Case {
    std::uint16_t status;
    std::optional<std::uint16_t> override_status;
    std::uint16_t want;
    std::vector<std::string> names;
  };
  // Nothing changes without an override, with one equal to the present status, or with 1000, which
  // is out of range. A 200 turned into 404 loses last-modified, accept-ranges, server and
  // content-length, while 416 keeps the last two. 302 and 206 ignore the override and keep all six
  // headers.
  const std::vector<Case> cases = {
      {200,
       std::nullopt,
       200,
       {"content-type", "last-modified", "accept-ranges", "etag", "server", "content-length"}},
      {200,
       200,
       200,
       {"content-type", "last-modified", "accept-ranges", "etag", "server", "content-length"}},
      {200, 404, 404, {"content-type", "etag"}},
      {200, 416, 416, {"content-type", "etag", "server", "content-length"}},
      {200,
       1000,
       200,
       {"content-type", "last-modified", "accept-ranges", "etag", "server", "content-length"}},
      {302,
       404,
       302,
       {"content-type", "last-modified", "accept-ranges", "etag", "server", "content-length"}},
      {206,
       404,
       206,
       {"content-type", "last-modified", "accept-ranges", "etag", "server", "content-length"}},
  };
  for (const auto& c : cases) {
    Response r;
    r.status = c.status;
    r.headers = all;
    final_status(r, c.override_status);
    EXPECT_EQ(r.status, c.want) << c.status;
    // Compared as an ordered list, so the headers that stay must also keep their places.
    std::vector<std::string> names;
    for (const auto& h : r.headers) names.push_back(h.first);
    EXPECT_EQ(names, c.names) << c.status << " -> " << c.override_status.value_or(0);
  }
}

BodyFilter gzip_filter() {
  BodyFilter::Gzip g{};
  g.level = 1;
  g.types = {"text/plain"};
  g.disable_msie6 = true;
  return g;
}

BodyFilter sub_filter(std::string pattern, std::string replacement) {
  BodyFilter::Sub s;
  s.pattern = Template::literal(pattern);
  s.replacement = Template::literal(replacement);
  s.types = {"text/plain"};
  return s;
}

// Makes a verdict that owns its body. The default type is the one both filters list, and a path of
// "/" has no extension to choose another, so the filters apply to these bodies.
morv_engine::phases::Respond respond_ready(std::uint16_t status, std::string body,
                                           morv_ir::TextPairs headers = {}) {
  morv_engine::phases::Respond r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  r.default_type = std::make_shared<const std::string>("text/plain");
  return r;
}

TEST(FinishReady, Conditional) {
  struct Case {
    const char* name;
    std::uint16_t status;
    morv_engine::headers::HeaderMap request;
    std::uint16_t want;
  };
  const morv_ir::TextPairs tagged = {{"etag", "\"v1\""}};
  // The request field is searched as a list, so "v0", "v1" finds the tag v1, and the weak W/"v1"
  // counts as equal to the strong "v1". The 201 row matches too but keeps its status and body, so
  // a match alone is not enough.
  const std::vector<Case> cases = {
      {"matching tag", 200, {{"if-none-match", "\"v0\", \"v1\""}}, 304},
      {"with a date as well",
       200,
       {{"if-none-match", "\"v1\""}, {"if-modified-since", "Sun, 06 Nov 1994 08:49:37 GMT"}},
       200},
      {"weak tag", 200, {{"if-none-match", "W/\"v1\""}}, 304},
      {"other tag", 200, {{"if-none-match", "\"v2\""}}, 200},
      {"201 unchanged", 201, {{"if-none-match", "\"v1\""}}, 201},
  };
  for (const auto& c : cases) {
    Response r = finish_ready(respond_ready(c.status, "body", tagged),
                              {c.request, true, std::nullopt, "/"}, Presentation{}, std::nullopt);
    EXPECT_EQ(r.status, c.want) << c.name;
    if (c.want == 304) {
      EXPECT_EQ(response_body(r), "") << c.name;
      EXPECT_EQ(r.header("content-type"), std::nullopt) << c.name;
    } else {
      EXPECT_EQ(response_body(r), "body") << c.name;
    }
  }
  // "*" matches a response without any tag.
  const morv_engine::headers::HeaderMap star{{"if-none-match", "*"}};
  EXPECT_EQ(finish_ready(respond_ready(200, "b"), {star, true, std::nullopt, "/"}, {}, std::nullopt)
                .status,
            304);
}

TEST(FinishReady, SubstitutionThenGzip) {
  const morv_engine::headers::HeaderMap plain;
  const morv_engine::headers::HeaderMap msie6{{"user-agent", "Mozilla/4.0 (MSIE 6.0; Win)"}};
  const morv_engine::headers::HeaderMap odd_agent{
      {"user-agent", "Mozilla/4.0 (MSIE 6.0; Win)\x80"}};
  struct Case {
    const char* name;
    std::uint16_t status;
    // A reference, so the header maps must outlive the table.
    const morv_engine::headers::HeaderMap& request;
    bool gzipped;
  };
  // An agent with MSIE 6.0 turns compression off, but the same text followed by the byte 0x80 does
  // not: the value is then not visible ASCII text and is not taken for an old agent.
  const std::vector<Case> cases = {
      {"200", 200, plain, true},
      {"404", 404, plain, true},
      {"500", 500, plain, false},
      {"old agent", 200, msie6, false},
      {"agent with a high byte", 200, odd_agent, true},
  };
  for (const auto& c : cases) {
    // The text is 106 bytes long, and 103 once "needle" has become "pin".
    auto verdict = respond_ready(c.status, std::string(100, 'a') + "needle");
    verdict.filters = {sub_filter("needle", "pin"), gzip_filter()};
    Response r = finish_ready(std::move(verdict), {c.request, true, "gzip", "/"}, {}, std::nullopt);
    EXPECT_EQ(r.header("content-encoding").has_value(), c.gzipped) << c.name;
    const std::string body = response_body(r);
    if (!c.gzipped) continue;
    // The compressed body holds the substituted text, not the original.
    z_stream z{};
    // 15 is the largest window, and the added 16 makes zlib expect a gzip wrapper, so a raw or
    // zlib stream would fail in inflate.
    ASSERT_EQ(inflateInit2(&z, 16 + 15), Z_OK);
    std::string out(1024, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    z.avail_in = static_cast<uInt>(body.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // With Z_FINISH the whole output has to fit in one call; 1024 bytes are ample for the expected
    // 103. Z_STREAM_END also means that the checksum in the gzip trailer matched.
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END) << c.name;
    out.resize(z.total_out);
    inflateEnd(&z);
    EXPECT_EQ(out, std::string(100, 'a') + "pin") << c.name;
    // The length counts the compressed bytes, so it can only be set after the last filter has run.
    EXPECT_EQ(r.header("content-length"), std::to_string(body.size())) << c.name;
  }
}

// A body the configuration holds and shares answers exactly as the same body owned by the verdict:
// the head, the conditional 304, a status without a body, the filters and a redirect alike.
TEST(FinishReady, SharedBodyAnswersAsAnOwnedOne) {
  const morv_engine::headers::HeaderMap plain;
  const morv_engine::headers::HeaderMap matching{{"if-none-match", "\"v1\""}};
  struct Case {
    const char* name;
    std::uint16_t status;
    const morv_engine::headers::HeaderMap& request;
    morv_ir::TextPairs headers;
    std::string_view path;
    bool filtered = false;
    std::optional<std::string> location{};
  };
  const std::vector<Case> cases = {
      {"plain", 200, plain, {{"x-a", "1"}}, "/"},
      {"type from the path", 200, plain, {}, "/page.html"},
      {"listed type", 200, plain, {{"Content-Type", "text/css"}}, "/"},
      {"tagged, asked again", 200, matching, {{"etag", "\"v1\""}}, "/"},
      {"no content", 204, plain, {{"x-a", "1"}}, "/"},
      {"error status", 404, plain, {{"x-a", "1"}}, "/"},
      {"filtered", 200, plain, {}, "/", true},
      {"redirect", 302, plain, {}, "/", false, "/elsewhere"},
  };
  const std::string text = std::string(40, 'a') + "needle";
  Presentation p;
  p.host = "example.com";
  p.scheme = "http";
  p.signature = "morv";
  p.redirect.absolute = true;
  for (const auto& c : cases) {
    // Builds a fresh verdict on each call, because finish_ready takes it as an rvalue and may use
    // it up. In the shared form the owned body is reset first, so that only one of the two holds
    // the text.
    const auto verdict = [&](bool shared) {
      auto v = respond_ready(c.status, text, c.headers);
      if (shared) {
        v.body.reset();
        v.shared_body = std::make_shared<const std::string>(text);
      }
      if (c.filtered) v.filters = {sub_filter("needle", "pin")};
      v.location = c.location;
      return v;
    };
    const ReadyRequest request{c.request, true, std::nullopt, c.path};
    Response owned = finish_ready(verdict(false), request, p, std::nullopt);
    Response shared = finish_ready(verdict(true), request, p, std::nullopt);
    // The two answers are compared with each other, so a row needs no expected result of its own.
    EXPECT_EQ(shared.status, owned.status) << c.name;
    EXPECT_EQ(shared.headers, owned.headers) << c.name;
    EXPECT_EQ(response_body(shared), response_body(owned)) << c.name;
  }
}

// The grpc-timeout field bounds a proxied call: what it says, and the values that bound nothing.
TEST(GrpcTimeout, ValuesAndTheirUnits) {
  using namespace std::chrono;
  struct Case {
    std::string_view value;
    std::optional<nanoseconds> want;
  };
  // 12345678 hours are about 4.4e19 nanoseconds, above the 9.2e18 that a signed 64-bit count
  // holds, so the result is held down to 876000 hours, about 3.2e18. 99999999S also has eight
  // digits but fits and stays exact. Zero is a real bound and differs from none. Units are
  // case-sensitive, and a sign, a fraction or a leading space gives none.
  const Case cases[] = {
      {"1S", seconds(1)},
      {"250m", milliseconds(250)},
      {"7u", microseconds(7)},
      {"5n", nanoseconds(5)},
      {"2M", minutes(2)},
      {"12345678H", hours(100LL * 365 * 24)},  // past what nanoseconds hold: a century
      {"99999999S", seconds(99999999)},
      {"0S", seconds(0)},
      {"", std::nullopt},
      {"S", std::nullopt},
      {"10", std::nullopt},
      {"123456789S", std::nullopt},  // more than eight digits
      {"1s", std::nullopt},
      {"-1S", std::nullopt},
      {"1.5S", std::nullopt},
      {" 1S", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(grpc_timeout(c.value), c.want) << "\"" << c.value << "\"";
  }
}

}  // namespace
}  // namespace morv_proxy::http
