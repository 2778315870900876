/*
 * Runs the failover loop against scripted servers on loopback, all on one io_context, and checks
 * the client's answer, the recorded attempts, the failure counts and the diagnostics. A test
 * starts its peers, passes their addresses to upstream(), sets the retry limits it needs, then
 * calls request(), which blocks until the loop has assigned its result. The limits and the
 * generation locals last for the whole test, while each upstream() call starts again with new
 * health state. The last test needs no network and covers the time format and the grouping of
 * attempts.
 */
#include "morv_proxy/upstream/failover.hpp"

#include <gtest/gtest.h>

#include "morv_engine/retry.hpp"
#include "testing/support/peer_test_support.hpp"

namespace morv_proxy::upstream {

using namespace morv_proxy::http;
using namespace morv_proxy::server;
namespace {

using namespace std::chrono_literals;
using namespace testing;
using morv_ir::IpAddr;
using morv_ir::SocketAddr;

// Keeps diagnostics in order, so that a test can demand exact lines or none at all.
struct FailoverLines final : DiagSink {
  void diag(std::string_view message) override { lines.emplace_back(message); }
  std::vector<std::string> lines;
};

// Answers every request on a connection with `reply` and keeps the connection.
Peer::Script answering(std::string reply) {
  // The coroutine reads `reply` through the lambda object, not from its own frame, so the script
  // must outlive the connections it serves.
  return [reply](tcp::socket s) -> asio::awaitable<void> {
    std::string pending;
    while (true) {
      const std::string request = co_await read_request(s, pending);
      // An empty request ends the script, and the socket closes as the coroutine's parameter is
      // destroyed.
      if (request.empty()) co_return;
      co_await send(s, reply);
    }
  };
}

// The length delimits the two-byte body, so the client can tell the answer is whole while the
// connection stays open.
const std::string kOkAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// A port on 127.0.0.1 that refuses connections.
SocketAddr refusing(asio::io_context& io) {
  // Port 0 lets the system pick a free port, which has to be read back while the acceptor is still
  // open.
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const SocketAddr addr(IpAddr::v4(127, 0, 0, 1), a.local_endpoint().port());
  return addr;  // closed as `a` goes
}

class FailoverTest : public ::testing::Test {
 protected:
  // Must run before request(), which dereferences `health`. A test may call it again to swap
  // endpoints; position i in `addrs` is the index that fails(i) reads.
  void upstream(std::vector<SocketAddr> addrs, std::uint64_t keepalive = 8) {
    config.name = "backend";
    config.keepalive_idle = keepalive;
    config.endpoints.clear();
    for (const SocketAddr& a : addrs) {
      config.endpoints.push_back(
          morv_ir::Endpoint{.addr = a, .weight = 1, .max_fails = 1, .fail_timeout_secs = 10});
    }
    health = morv_engine::health::UpstreamHealth::for_upstream(config.endpoints);
  }

  // Writes the head, runs one failover loop to its end and returns the result. `read` is set anew
  // on each call, so a short timeout in one request does not carry over to the next.
  Forwarded request(std::string_view method = "GET", UpstreamBody body = {}, Duration read = 10s) {
    timeouts.read = read;
    // The body's length is taken here, before the body is moved into the loop.
    head = std::string(method) +
           " / HTTP/1.1\r\nhost: backend\r\ncontent-length: " + std::to_string(body.len()) +
           "\r\n\r\n";
    const FailoverRequest r{AttemptRequest{timeouts, head, config, tls, 1, method == "HEAD",
                                           morv_engine::retry::method_is_idempotent(method),
                                           presentation, lines, false, nullptr},
                            *health,
                            limits,
                            method,
                            std::nullopt,
                            IpAddr::v4(10, 0, 0, 1)};
    // The coroutine writes to this local by reference, so run() has to finish it before the
    // return.
    Forwarded out;
    run(io, proxy_with_failover(r, std::move(body), nullptr, out));
    return out;
  }

  std::uint32_t fails(std::size_t i) const {
    return health->endpoints()->members[i].health->fails.load();
  }

  // Flattens the groups into one list in attempt order; a response without a record gives an empty
  // list.
  static std::vector<std::uint16_t> statuses(const Forwarded& f) {
    std::vector<std::uint16_t> out;
    if (!f.response.upstreams) return out;
    for (const auto& group : f.response.upstreams->groups) {
      for (const auto& a : group) out.push_back(a.status);
    }
    return out;
  }

  // Members are destroyed in reverse order: the scope goes before the locals it refers to, and
  // both before the io_context that sockets kept in them would need.
  asio::io_context io;
  GenerationLocals locals;
  LocalsScope scope{locals};
  morv_ir::Upstream config;
  std::shared_ptr<morv_engine::health::UpstreamHealth> health;
  morv_ir::Limits limits;
  UpstreamTimeouts timeouts{10s, 10s, 10s, 10s};
  std::optional<morv_ir::UpstreamTls> tls;
  morv_engine::response::Presentation presentation;
  std::string head;
  FailoverLines lines;
};

TEST_F(FailoverTest, TenRequestsShareOneConnection) {
  Peer peer(io, answering(kOkAnswer));
  upstream({peer.addr()});
  for (int i = 0; i < 10; ++i) {
    const Forwarded f = request();
    ASSERT_EQ(f.response.status, 200) << i;
    EXPECT_EQ(f.response.body.full_bytes(), "ok");
    // The first request may take any time to connect, so its value is compared with itself. From
    // the second on, a reused connection must report 0, not an absent value.
    EXPECT_EQ(f.connect_ms, i == 0 ? f.connect_ms : std::optional<std::uint64_t>(0)) << i;
  }
  EXPECT_EQ(peer.accepted(), 1);
  EXPECT_TRUE(lines.lines.empty());
}

TEST_F(FailoverTest, ClosedIdleConnectionIsReplacedSilently) {
  // Answers one request per connection, then closes without saying so.
  Peer peer(io, [](tcp::socket s) -> asio::awaitable<void> {
    std::string pending;
    co_await read_request(s, pending);
    co_await send(s, kOkAnswer);
  });
  upstream({peer.addr()});
  EXPECT_EQ(request().response.status, 200);
  // Lets the peer's script finish and close its socket, so that the second request finds the
  // pooled connection already closed.
  io.poll();
  EXPECT_EQ(request().response.status, 200);
  EXPECT_EQ(peer.accepted(), 2);
  EXPECT_TRUE(lines.lines.empty());
}

TEST_F(FailoverTest, HungPooledConnectionIsNotRetried) {
  int requests = 0;
  Peer peer(io, [&](tcp::socket s) -> asio::awaitable<void> {
    std::string pending;
    while (true) {
      const std::string r = co_await read_request(s, pending);
      if (r.empty()) co_return;
      // Later requests are read but get no answer, which leaves the connection open and silent.
      if (++requests == 1) co_await send(s, kOkAnswer);
    }
  });
  upstream({peer.addr()});
  limits.proxy_next_upstream.timeout = true;
  EXPECT_EQ(request().response.status, 200);
  const Forwarded f = request("GET", {}, 100ms);
  EXPECT_EQ(f.response.status, 504);
  EXPECT_EQ(f.outcome, AttemptOutcome::timeout());
  EXPECT_TRUE(f.request_sent);
  EXPECT_EQ(f.connect_ms, 0u);
  // Still one connection: the timed-out request was not repeated on a fresh one, although moving
  // on after a timeout is enabled.
  EXPECT_EQ(peer.accepted(), 1);
  ASSERT_EQ(lines.lines.size(), 1u);
  EXPECT_EQ(lines.lines[0],
            "upstream timed out on pooled connection addr=" + peer.addr().to_string());
}

TEST_F(FailoverTest, MovesPastRefusedAndFailingEndpoints) {
  Peer busy(io, answering("HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n"));
  Peer healthy(io, answering(kOkAnswer));
  const SocketAddr refused = refusing(io);
  upstream({refused, busy.addr(), healthy.addr()});
  limits.proxy_next_upstream.error = true;
  limits.proxy_next_upstream.http_503 = true;
  const Forwarded f = request();
  EXPECT_EQ(f.response.status, 200);
  const auto& group = f.response.upstreams->groups.at(0);
  ASSERT_FALSE(group.empty());
  EXPECT_EQ(group.back().addr, healthy.addr());
  // The balancer may start at any endpoint, so the refused and busy ones are checked only if they
  // were tried. The healthy one comes last in either case, since its 200 is final.
  for (const UpstreamAttempt& a : group) {
    if (a.addr == refused) {
      EXPECT_EQ(a.status, 502);
      EXPECT_FALSE(a.connect_ms);
      EXPECT_EQ(fails(0), 1u);
    } else if (a.addr == busy.addr()) {
      EXPECT_EQ(a.status, 503);
      EXPECT_EQ(fails(1), 1u);
    }
  }
  EXPECT_EQ(fails(2), 0u);
  // Only the refused connect may leave a diagnostic; a 503 answer adds none.
  for (const std::string& line : lines.lines) {
    EXPECT_TRUE(line.starts_with("upstream connect failed addr=" + refused.to_string() + " err="))
        << line;
  }
}

// The steps share `limits`, so a step that changes a setting for itself puts it back before the
// next.
TEST_F(FailoverTest, RetryRules) {
  Peer bad(io, answering("HTTP/1.1 502 Bad\r\nContent-Length: 0\r\n\r\n"));
  Peer missing(io, answering("HTTP/1.1 404 Nope\r\nContent-Length: 0\r\n\r\n"));
  Peer good(io, answering(kOkAnswer));
  limits.proxy_next_upstream.error = true;
  limits.proxy_next_upstream.http_502 = true;
  limits.proxy_next_upstream.http_404 = true;

  // A POST that reached the upstream is not sent again.
  upstream({bad.addr()});
  EXPECT_EQ(statuses(request("POST", UpstreamBody::buffered(Bytes::copy("x")))),
            std::vector<std::uint16_t>{502});
  // One that never got there is.
  upstream({refusing(io), good.addr()});
  auto posted = request("POST", UpstreamBody::buffered(Bytes::copy("x")));
  EXPECT_EQ(posted.response.status, 200);
  // With non_idempotent the sent POST moves on too.
  limits.proxy_next_upstream.non_idempotent = true;
  upstream({bad.addr(), good.addr()});
  EXPECT_EQ(request("POST", UpstreamBody::buffered(Bytes::copy("x"))).response.status, 200);
  limits.proxy_next_upstream.non_idempotent = false;

  // 404 moves on but never counts as a failure.
  upstream({missing.addr(), good.addr()});
  // Two runs, because one alone might start at the good endpoint and never see the 404.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(request().response.status, 200);
  EXPECT_EQ(fails(0), 0u);

  // One try only: the retryable outcome is what the client gets.
  limits.proxy_next_upstream_tries = 1;
  upstream({bad.addr(), good.addr()});
  const Forwarded once = request();
  // The count holds whichever endpoint is picked first, so the status is left unchecked.
  EXPECT_EQ(once.response.upstreams->groups.at(0).size(), 1u);
  // Zero does not stop a run after its first attempt: the next step expects two.
  limits.proxy_next_upstream_tries = 0;

  // Every endpoint failing: the last attempt's answer, every attempt listed.
  upstream({bad.addr(), refusing(io)});
  const Forwarded all = request();
  EXPECT_EQ(all.response.upstreams->groups.at(0).size(), 2u);
  EXPECT_EQ(all.response.status, statuses(all).back());
}

TEST_F(FailoverTest, NoEndpoint) {
  upstream({});
  const Forwarded f = request();
  EXPECT_EQ(f.response.status, 502);
  // With no attempt made there is nothing to record, so the 502 carries no upstream list.
  EXPECT_FALSE(f.response.upstreams);
  EXPECT_EQ(lines.lines, std::vector<std::string>{"no endpoint available upstream=backend"});
}

TEST(UpstreamTimes, RenderAndGroups) {
  EXPECT_EQ(render_upstream_time(1234), "1.234");
  // The remainder is padded to three digits: 5 ms is 0 seconds and "005".
  EXPECT_EQ(render_upstream_time(5), "0.005");
  EXPECT_EQ(render_upstream_time(0), "0.000");
  EXPECT_EQ(render_upstream_time(999), "0.999");
  EXPECT_EQ(render_upstream_time(60000), "60.000");
  EXPECT_EQ(render_upstream_time(std::nullopt), "-");

  Forwarded f;
  f = with_attempts(std::move(f), {});
  EXPECT_FALSE(f.response.upstreams);
  const UpstreamAttempt a{SocketAddr(IpAddr::v4(127, 0, 0, 1), 80), 502, 3, 1, std::nullopt};
  f = with_attempts(std::move(f), {a});
  f = with_attempts(std::move(f), {a, a});
  ASSERT_TRUE(f.response.upstreams);
  // Each call adds its own group: one attempt, then two, gives groups of sizes 1 and 2, not a
  // single list of three.
  EXPECT_EQ(f.response.upstreams->groups.size(), 2u);
  EXPECT_EQ(f.response.upstreams->groups[1].size(), 2u);
}

}  // namespace
}  // namespace morv_proxy::upstream
