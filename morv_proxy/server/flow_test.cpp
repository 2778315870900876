/*
 * Pins down the pure helpers that read a request head or a verdict, without a server or a
 * connection. Host validation runs from a table whose targets go through the real target parser
 * first; the length, protocol and redirect checks use small values built in place.
 */
#include "morv_proxy/server/flow.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morv_proxy::server {
namespace {

using morv_engine::headers::HeaderMap;

TEST(ValidateClientHost, Table) {
  struct Case {
    const char* name;
    HeaderMap headers;
    const char* target;
    HttpVersion version;
    std::expected<std::string, std::string_view> want;
  };
  // Several rows make two rules apply at once to fix which one wins: two Host lines beat a bad
  // target host, a missing header on HTTP/1.1 beats a good target host, and a valid target host
  // beats a valid header.
  const std::vector<Case> cases = {
      {"plain", {{"host", "example.com"}}, "/", HttpVersion::Http11, "example.com"},
      {"case, port and trailing dot",
       {{"Host", "Example.COM.:8080"}},
       "/",
       HttpVersion::Http11,
       "example.com"},
      {"two dots",
       {{"host", "a..b"}},
       "/",
       HttpVersion::Http11,
       std::unexpected("invalid Host header")},
      {"invalid UTF-8 replaced", {{"host", "a\xff"}}, "/", HttpVersion::Http11, "a\xEF\xBF\xBD"},
      {"duplicate, same value",
       {{"host", "a"}, {"host", "a"}},
       "/",
       HttpVersion::Http11,
       std::unexpected("duplicate Host header")},
      {"duplicate wins over the target",
       {{"host", "a"}, {"host", "b"}},
       "http://a..b/",
       HttpVersion::Http11,
       std::unexpected("duplicate Host header")},
      {"missing on 1.1", {}, "/", HttpVersion::Http11, std::unexpected("missing Host header")},
      {"missing on 1.1 with a target host",
       {},
       "http://a/",
       HttpVersion::Http11,
       std::unexpected("missing Host header")},
      {"missing on 1.0", {}, "/", HttpVersion::Http10, ""},
      {"target host wins", {{"host", "a"}}, "http://B:81/x", HttpVersion::Http11, "b"},
      {"invalid target host",
       {{"host", "a"}},
       "http://a..b/x",
       HttpVersion::Http11,
       std::unexpected("invalid host in request target")},
  };
  for (const auto& c : cases) {
    const auto target = http1::parse_target("GET", c.target);
    ASSERT_TRUE(target) << c.name;
    EXPECT_EQ(validate_client_host(c.headers, *target, c.version), c.want) << c.name;
  }
}

TEST(RequestFacts, HeadLengthAndProtocol) {
  const HeaderMap headers{{"host", "a"}};
  EXPECT_EQ(request_head_len("GET", "/", headers), 27u);
  EXPECT_EQ(proto_str(HttpVersion::Http2), "HTTP/2.0");
  EXPECT_EQ(proto_str(HttpVersion::Http10), "HTTP/1.0");
}

TEST(RequestFacts, Policy) {
  namespace phases = morv_engine::phases;
  phases::Respond r;
  // Differs from the default policy in port and server name, the two fields checked through the
  // wrapper, so a `policy` that stopped at WithStatus and gave the default would fail.
  r.redirect = {true, false, true};
  phases::Action with_status{
      phases::WithStatus{std::make_unique<phases::Action>(phases::Action{r}), 404}};
  phases::Action file{phases::StaticFile{}};
  EXPECT_EQ(policy(with_status).server_name, true);
  EXPECT_EQ(policy(with_status).port, false);
  const auto p = policy(file);
  // StaticFile carries no policy of its own and shows the default.
  EXPECT_TRUE(p.absolute && p.port && !p.server_name);
}

}  // namespace
}  // namespace morv_proxy::server
