/*
 * Runs the cache glue and the proxy adapter together against a peer on real sockets, all on one
 * io_context. Each simulated request builds its inputs as locals and returns when the client has
 * its response, so a background refresh has to live on its own copies afterwards. The tests then
 * turn the loop until the store's refresh mark is back at zero, and look at the request heads the
 * peer recorded. The limit calculation is checked separately with plain numbers.
 */
#include "morv_proxy/server/handlers/cache_proxy.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "morv_proxy/http/locals.hpp"
#include "morv_proxy/server/limits.hpp"
#include "testing/support/peer_test_support.hpp"

namespace morv_proxy::server::handlers {

using namespace morv_proxy::http;
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace phases = morv_engine::phases;

// Collects diagnostics so that a test can check that a request logged none.
struct Lines final : DiagSink {
  void diag(std::string_view message) override { lines.emplace_back(message); }
  std::vector<std::string> lines;
};

// An upstream that records every request head and answers with an expired, validated copy, or
// 304 to a request that carries the copy's entity tag.
class Origin {
 public:
  explicit Origin(asio::io_context& io)
      : peer_(io, [this](tcp::socket s) { return serve(std::move(s)); }) {}

  morv_ir::SocketAddr addr() const { return peer_.addr(); }
  std::vector<std::string> heads;

 private:
  // Answers requests on one connection until an empty read ends it. A head is recorded before its
  // answer is sent, so it is visible by the time the client side has a response.
  asio::awaitable<void> serve(tcp::socket s) {
    std::string pending;
    while (true) {
      const std::string request = co_await read_request(s, pending);
      if (request.empty()) co_return;
      heads.push_back(request);
      // Compares the whole header line, so a tag that arrives changed or unquoted gets the full
      // 200 answer instead of a 304.
      const bool conditional = request.find("If-None-Match: \"v1\"\r\n") != std::string::npos;
      const std::string_view answer =
          conditional ? "HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\n\r\n"
                      : "HTTP/1.1 200 OK\r\nCache-Control: max-age=0\r\nETag: \"v1\"\r\n"
                        "Content-Length: 2\r\n\r\nv1";
      co_await send(s, answer);
    }
  }

  Peer peer_;
};

// One configured upstream points at the origin, and the decision allows background refreshes. The
// same store serves every request of a test, since it belongs to `state`.
class CacheProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    morv_ir::IrConfig c = morv_ir::IrConfig::empty();
    morv_ir::Upstream u;
    u.id = 0;
    u.name = "origin";
    u.keepalive_idle = 0;
    u.endpoints = {{.addr = origin.addr(), .weight = 1, .max_fails = 0, .fail_timeout_secs = 10}};
    c.upstreams.push_back(u);
    routing = Routing::initial(std::make_shared<const morv_ir::IrConfig>(std::move(c)));
    state = std::make_shared<RuntimeState>(build_limits({}), std::make_shared<CacheStore>(),
                                           CacheLimits{});
    verdict.target = "/item";
    verdict.http_version_11 = true;
    phases::CacheDecision d;
    d.key = "item";
    // The origin's max-age=0 makes the first copy expire at once. Its 304 carries no lifetime, so
    // this rule then gives the refreshed copy 600 s.
    d.policy.valid = {{{200}, 600}};
    d.policy.revalidate = true;
    // Together with the updating flag below, this lets an expired copy be served at once while the
    // refresh runs behind it.
    d.policy.background_update = true;
    d.policy.use_stale.updating = true;
    verdict.cache = d;
    presentation.signature = "morv";
  }

  // One request through the cache and the proxy adapter, as the hand-off makes it.
  Response request() {
    const morv_ir::Upstream& upstream = routing->config->upstreams[0];
    UpstreamStatePtr upstream_state = routing->upstreams.by_ref(morv_ir::UpstreamRef{0});
    // The body, the inputs and the adapter end with this call. A refresh that still borrowed from
    // them would read dead objects when the loop runs later.
    UpstreamBody body;
    const ProxyFetchInputs inputs{headers,         "GET", verdict, upstream,
                                  *upstream_state, body,  nullptr, timeouts,
                                  presentation,    lines, routing, state};
    ProxyCacheFetch fetch(inputs);
    return run(io, serve_with_cache(CacheRequest{state->cache(), "GET", *verdict.cache}, fetch));
  }

  asio::io_context io;
  GenerationLocals locals;
  LocalsScope scope{locals};
  Origin origin{io};
  RoutingPtr routing;
  StatePtr state;
  phases::Proxy verdict;
  morv_engine::headers::HeaderMap headers;
  UpstreamTimeouts timeouts{10s, 10s, 10s, 10s};
  morv_engine::response::Presentation presentation;
  Lines lines;
};

// The first request stores an expired copy, the second gets it as STALE and starts the refresh,
// and the refresh's 304 makes the third a HIT.
TEST_F(CacheProxyTest, ABackgroundRefreshRevalidatesThroughTheSameUpstream) {
  const Response first = request();
  EXPECT_EQ(first.cache_status, CacheStatus::Miss);
  EXPECT_EQ(first.body.full_bytes(), "v1");

  const Response second = request();
  EXPECT_EQ(second.cache_status, CacheStatus::Stale);
  // The refresh runs after the client was answered; wait for the store to see it end.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The refresh mark is nonzero while a refresh is under way. The loop has to be turned here, as
  // nothing else drives the refresh.
  while (state->cache()->entry("item")->updating != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    io.run_one_for(100ms);
  }
  const Response third = request();
  EXPECT_EQ(third.cache_status, CacheStatus::Hit);
  EXPECT_EQ(third.body.full_bytes(), "v1");

  // Two heads for three requests: the first fetch and the refresh. The third request was answered
  // from the store.
  ASSERT_EQ(origin.heads.size(), 2u);
  EXPECT_EQ(origin.heads[0].find("If-None-Match"), std::string::npos);
  EXPECT_NE(origin.heads[1].find("If-None-Match: \"v1\"\r\n"), std::string::npos);
  // The refresh announces an empty body.
  EXPECT_NE(origin.heads[1].find("content-length: 0\r\n"), std::string::npos);
  EXPECT_TRUE(lines.lines.empty());
}

// The authority is the origin's address, which matches no configured name, so the refresh takes
// the resolving path. The foreground fetch still uses the upstream it was handed.
TEST_F(CacheProxyTest, ARefreshFindsARequestTimeUpstreamAgain) {
  morv_ir::phase::ResolverConfig resolver;
  resolver.timeout_ms = 10000;
  // Never asked: an address literal is its own answer.
  resolver.servers.emplace_back(morv_ir::IpAddr::v4(127, 0, 0, 1), 1);
  verdict.destination.value = phases::ProxyDestination::Dynamic{
      .authority = origin.addr().to_string(), .default_port = 80, .resolver = resolver};
  request();
  EXPECT_EQ(request().cache_status, CacheStatus::Stale);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The head count is checked too, because the mark also falls back to zero when a refresh ends
  // without reaching the upstream.
  while (origin.heads.size() < 2 || state->cache()->entry("item")->updating != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    io.run_one_for(100ms);
  }
  EXPECT_EQ(request().cache_status, CacheStatus::Hit);
}

// The first three waits add up to 90 s: times 3 tries that is 270 s, and zero tries count as one,
// giving 90 s. The short waits make 9 s and are raised to 60 s.
TEST(RefreshLimit, CoversEveryTryAndNeverLessThanAMinute) {
  morv_ir::Limits limits;
  limits.proxy_next_upstream_tries = 3;
  EXPECT_EQ(refresh_limit({10s, 20s, 60s, 5s}, limits), 270s);
  EXPECT_EQ(refresh_limit({1s, 1s, 1s, 1s}, limits), 60s);
  limits.proxy_next_upstream_tries = 0;
  EXPECT_EQ(refresh_limit({10s, 20s, 60s, 5s}, limits), 90s);
}

}  // namespace
}  // namespace morv_proxy::server::handlers
