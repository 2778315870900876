// Where the request path reads text from peers or settings and one reading must hold everywhere:
// a raw client in front of the HTTP/1 connection and the request flow, a scripted upstream
// behind, all on 127.0.0.1. Long timeouts, the authorities of Host values, CONNECT targets and
// proxy targets, the Cache-Control directives of upstream answers, the status of error pages the
// upstream serves, and the request targets written upstream.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "testing/ir_builder.hpp"
#include "testing/process.hpp"
#include "testing/raw_client.hpp"
#include "testing/support/log_format_test_support.hpp"
#include "testing/support/proxy_front_test_support.hpp"
#include "testing/support/reserved_port.hpp"

namespace morv_proxy::server::pipeline {
namespace {

using morv_ir::var::Template;
using morv_testing::RawClient;
using morv_testing::TempDir;
using test_support::Front;
using test_support::PyPeer;
using Proxy = morv_ir::phase::ContentHandler::Proxy;

// Answers every request at once. Under "/cc/" the rest of the target, percent-decoded, is the
// Cache-Control value and the body counts the requests for that target; anywhere else the body
// is the request target exactly as it arrived.
constexpr std::string_view kUpstream = R"PY(
import socket, threading
from urllib.parse import unquote_to_bytes
lock = threading.Lock()
counts = {}

def handle(conn):
    buf = b""
    with conn:
        while True:
            while b"\r\n\r\n" not in buf:
                d = conn.recv(65536)
                if not d:
                    return
                buf += d
            head, _, buf = buf.partition(b"\r\n\r\n")
            target = head.split(b"\r\n")[0].split(b" ")[1]
            extra = b""
            body = target
            if target.startswith(b"/cc/"):
                with lock:
                    counts[target] = counts.get(target, 0) + 1
                    body = str(counts[target]).encode()
                extra = b"Cache-Control: " + unquote_to_bytes(target[4:]) + b"\r\n"
            conn.sendall(b"HTTP/1.1 200 OK\r\n" + extra +
                         b"Content-Length: %d\r\n\r\n" % len(body) + body)

srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", 0))
srv.listen(64)
print("port", srv.getsockname()[1], flush=True)
while True:
    c, _ = srv.accept()
    threading.Thread(target=handle, args=(c,), daemon=True).start()
)PY";

constexpr std::uint64_t kTenBillionSecs = 10'000'000'000ULL;

std::shared_ptr<const morv_ir::IrConfig> edges_config(std::uint16_t upstream) {
  morv_testing::IrBuilder b;
  const auto server = b.server({b.listener(8080)}, {"a"});
  b.loopback_upstream(0, "scripted", upstream, /*max_fails=*/0);
  b.config().cache_zones.push_back(morv_ir::CacheZone{.name = "c",
                                                      .path = "/nonexistent/cache",
                                                      .size_bytes = 1u << 20,
                                                      .inactive_secs = 600,
                                                      .max_size_bytes = 1u << 20});

  const auto location = [&](std::string path, morv_ir::phase::ProxyTarget target,
                            std::uint64_t timeout_secs = 30) -> morv_ir::Location& {
    Proxy p;
    p.target = std::move(target);
    p.http_version_11 = true;
    p.set_headers.push_back(morv_ir::phase::HeaderOp::Set{"connection", Template::literal("")});
    morv_ir::Location& loc =
        b.location(server, std::move(path), morv_ir::phase::ContentHandler{std::move(p)});
    loc.limits.proxy_connect_timeout_secs = timeout_secs;
    loc.limits.proxy_send_timeout_secs = timeout_secs;
    loc.limits.proxy_read_timeout_secs = timeout_secs;
    return loc;
  };
  const morv_ir::phase::ProxyTarget to_upstream =
      morv_ir::phase::ProxyTarget::Upstream{morv_ir::UpstreamRef{0}};
  const auto dynamic = [](std::string authority, bool resolver) {
    morv_ir::phase::ProxyTarget::Dynamic d;
    d.authority = Template::literal(std::move(authority));
    d.default_port = 80;
    // An IP literal is answered without a query; the server is only there to be named.
    if (resolver) {
      d.resolver = morv_ir::phase::ResolverConfig{
          .servers = {morv_ir::SocketAddr(morv_ir::IpAddr::v4(127, 0, 0, 1),
                                          morv_testing::reserved_port())},
          .timeout_ms = 1000};
    }
    return morv_ir::phase::ProxyTarget{d};
  };
  const std::string here = "127.0.0.1:" + std::to_string(upstream);

  location("/p/", to_upstream);
  location("/ten-billion-secs/", to_upstream, kTenBillionSecs);
  location("/most-secs/", to_upstream, std::numeric_limits<std::uint64_t>::max());

  morv_ir::CacheConfig cache;
  cache.zone = "c";
  cache.key = test_support::log_format(b.config().vars, "$request_uri");
  location("/cc/", to_upstream).cache = std::move(cache);

  const Template uri = test_support::log_format(b.config().vars, "$uri");
  std::get<Proxy>(location("/decoded/", dynamic(here, true)).content.value).uri = uri;
  // Error pages served by the upstream, through the plain forward and through the one that
  // prepares a dynamic upstream first; the last one replaces the status. A location inherits the
  // server's rules, as the configuration is lowered.
  const auto page_rule = [](std::string page, std::optional<std::uint16_t> replace) {
    return morv_ir::ErrorPage{
        {404}, replace, morv_ir::ErrorPageTarget::InternalRedirect{Template::literal(page)}};
  };
  b.config().servers[server].error_pages.push_back(page_rule("/p/page", std::nullopt));
  const auto error_page = [&](std::string path, std::string page,
                              std::optional<std::uint16_t> replace) {
    b.returns(server, std::move(path), 404, std::nullopt)
        .error_pages.push_back(page_rule(std::move(page), replace));
  };
  error_page("/gone/", "/p/page", std::nullopt);
  error_page("/gone-dynamic/", "/decoded/page", std::nullopt);
  error_page("/gone-410/", "/p/page", 410);
  location("/bad-port/", dynamic("127.0.0.1:abc", true));
  location("/signed-port/", dynamic("127.0.0.1:+" + std::to_string(upstream), true));
  location("/big-port/", dynamic("127.0.0.1:99999", true));
  return b.build();
}

class ProxyEdgesTsan : public ::testing::Test {
 protected:
  // One request on a connection of its own, read until the server closes.
  std::string once(std::string_view request) const {
    RawClient client(front.port());
    client.send(request);
    return client.read_to_close();
  }
  std::string get(std::string_view target, std::string_view host = "a") const {
    return once("GET " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) +
                "\r\nConnection: close\r\n\r\n");
  }

  TempDir dir;
  PyPeer upstream{dir, "upstream.py", kUpstream};
  Front front{edges_config(upstream.port)};
};

TEST_F(ProxyEdgesTsan, TimeoutsOfCenturiesActAsNoLimit) {
  ASSERT_NE(upstream.port, 0);
  // Seconds whose nanoseconds overflow a clock must not become a deadline in the past.
  for (const char* path : {"/ten-billion-secs/x", "/most-secs/x"}) {
    const std::string r = get(path);
    EXPECT_EQ(morv_testing::status_of(r), 200) << path << "\n" << r;
    EXPECT_EQ(morv_testing::body_of(r), path) << path;
  }
}

TEST_F(ProxyEdgesTsan, AuthoritiesReadByOnePortRule) {
  ASSERT_NE(upstream.port, 0);
  struct Row {
    std::string request;
    int status;
  };
  const std::string port = std::to_string(upstream.port);
  const Row rows[] = {
      {"GET /p/x HTTP/1.1\r\nHost: a:8080\r\n", 200},
      {"GET /p/x HTTP/1.1\r\nHost: a:abc\r\n", 400},
      {"GET /p/x HTTP/1.1\r\nHost: a:99999\r\n", 400},
      {"GET /p/x HTTP/1.1\r\nHost: a:+80\r\n", 400},
      {"GET /p/x HTTP/1.1\r\nHost: a:80:90\r\n", 400},
      {"GET /p/x HTTP/1.1\r\nHost: [::1]x\r\n", 400},
      {"CONNECT 127.0.0.1:99999 HTTP/1.1\r\nHost: a\r\n", 400},
      {"CONNECT 127.0.0.1:+443 HTTP/1.1\r\nHost: a\r\n", 400},
      // A proxy target's port that is not one is refused, not resolved as part of a host name.
      {"GET /bad-port/x HTTP/1.1\r\nHost: a\r\n", 500},
      {"GET /signed-port/x HTTP/1.1\r\nHost: a\r\n", 500},
      {"GET /big-port/x HTTP/1.1\r\nHost: a\r\n", 500},
  };
  for (const Row& row : rows) {
    const std::string r = once(row.request + "Connection: close\r\n\r\n");
    EXPECT_EQ(morv_testing::status_of(r), row.status) << row.request << "\n" << r;
  }
}

TEST_F(ProxyEdgesTsan, CacheControlIsADirectiveList) {
  ASSERT_NE(upstream.port, 0);
  struct Row {
    // The upstream's Cache-Control value, percent-encoded.
    std::string_view value;
    bool stored;
  };
  const Row rows[] = {
      {"max-age=60", true},
      {"max-age=%2260%22", true},
      {"public,%20max-age=60", true},
      {"x-max-age=60", false},
      {"max-age=60abc", false},
      {"ext=%22a,max-age=60%22", false},
      {"max-age=60,%20no-store", false},
      {"max-age=abc,%20max-age=60", false},
  };
  for (const Row& row : rows) {
    const std::string target = "/cc/" + std::string(row.value);
    const std::string first = get(target);
    const std::string second = get(target);
    EXPECT_EQ(morv_testing::body_of(first), "1") << row.value << "\n" << first;
    EXPECT_EQ(morv_testing::body_of(second), row.stored ? "1" : "2") << row.value << "\n" << second;
  }
}

TEST_F(ProxyEdgesTsan, AnErrorPageFromTheUpstreamKeepsTheErrorsStatus) {
  ASSERT_NE(upstream.port, 0);
  struct Row {
    std::string_view target;
    int status;
    std::string_view body;
  };
  const Row rows[] = {
      {"/gone/x", 404, "/p/page"},
      {"/gone-dynamic/x", 404, "/decoded/page"},
      {"/gone-410/x", 410, "/p/page"},
  };
  for (const Row& row : rows) {
    const std::string r = get(row.target);
    EXPECT_EQ(morv_testing::status_of(r), row.status) << row.target << "\n" << r;
    EXPECT_EQ(morv_testing::body_of(r), row.body) << row.target;
  }
}

TEST_F(ProxyEdgesTsan, TargetsWrittenUpstreamAreValidRequestTargets) {
  ASSERT_NE(upstream.port, 0);
  struct Row {
    std::string_view target;
    // What the upstream received.
    std::string_view sent;
  };
  const Row rows[] = {
      // Passed on as received: escapes stay, what may not stand in a target is encoded.
      {"/p/a%2Fb?x=%3d&y", "/p/a%2Fb?x=%3d&y"},
      {"/p/caf\xc3\xa9?q=\xc3\xa9", "/p/caf%C3%A9?q=%C3%A9"},
      {"/p/{a}|\"b\"", "/p/%7Ba%7D%7C%22b%22"},
      // Rendered from the decoded path: the bytes it decoded to are written encoded again.
      {"/decoded/a%23b", "/decoded/a%23b"},
      {"/decoded/100%25", "/decoded/100%25"},
      {"/decoded/caf%C3%A9", "/decoded/caf%C3%A9"},
      {"/decoded/a%20b", "/decoded/a%20b"},
  };
  for (const Row& row : rows) {
    const std::string r = get(row.target);
    EXPECT_EQ(morv_testing::status_of(r), 200) << row.target << "\n" << r;
    EXPECT_EQ(morv_testing::body_of(r), row.sent) << row.target;
  }
}

}  // namespace
}  // namespace morv_proxy::server::pipeline
