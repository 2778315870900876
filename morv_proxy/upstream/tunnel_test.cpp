/*
 * Drives the tunnel over real loopback sockets on one event loop. A scripted upstream answers an
 * upgrade with a 101, the exchange's outcome becomes a response plus a pending owner, and that
 * owner, spawned detached, relays between the upstream and a socket wrapped as the client's side.
 * The test bodies play the outside client on the other end of the pair and turn the loop
 * themselves until `ended` is set, so what the detached owner refers to has to live that long. The
 * last test runs the idle watcher alone.
 */
#include "morv_proxy/upstream/tunnel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "morv_core/event.hpp"
#include "morv_proxy/upstream/relay.hpp"
#include "testing/support/peer_test_support.hpp"

namespace morv_proxy::upstream::tunnel {
namespace {

using namespace std::chrono_literals;
using namespace server::testing;
using morv_core::IoResult;

// The client's side of an upgraded connection over a plain socket.
class SocketIo final : public http::UpgradedIo {
 public:
  explicit SocketIo(tcp::socket s) : socket_(std::move(s)) {}
  asio::awaitable<IoResult<std::size_t>> read_some(asio::mutable_buffer b) override {
    auto [ec, n] = co_await socket_.async_read_some(b, kTuple);
    // The tunnel takes a count of 0 as the end of the stream and passes it on as a half close;
    // returned as an error, it would end both directions at once as a failure.
    if (ec == asio::error::eof) co_return 0;
    if (ec) co_return std::unexpected(http::upstream_error(ec));
    co_return n;
  }
  asio::awaitable<IoResult<void>> write_all(std::span<const asio::const_buffer> b) override {
    // The composed write completes only when all buffers are sent or an error occurs, so success
    // needs no check of the count.
    auto [ec, n] = co_await asio::async_write(socket_, b, kTuple);
    if (ec) co_return std::unexpected(http::upstream_error(ec));
    co_return IoResult<void>{};
  }
  // Can be called twice: at the upstream's end of stream, and again when the tunnel then ends by
  // failure or idle limit. A socket already shut or disconnected only yields an error, which is
  // dropped.
  void shutdown_send() noexcept override {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
  }

 private:
  tcp::socket socket_;
};

// An upstream that answers the upgrade, sends `early` at once, then echoes.
asio::awaitable<void> echo_upstream(tcp::socket s, std::string early) {
  std::string pending;
  co_await read_request(s, pending);
  // Head and early bytes go out in one send, so they can arrive in the same read as the head and
  // wait in the upstream's read buffer, which the tunnel has to empty before it reads more.
  co_await send(s, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: test\r\n\r\n" + early);
  char buf[1024];
  while (true) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    // The end of the client's stream lands here too; returning destroys the socket, and that close
    // is the end of stream the other direction waits for.
    if (ec) co_return;
    co_await send(s, std::string_view(buf, n));
  }
}

// An upstream that answers the upgrade, reads until the client's stream ends, then sends
// "late:" and what it read, and closes.
asio::awaitable<void> late_upstream(tcp::socket s) {
  std::string pending;
  co_await read_request(s, pending);
  co_await send(s, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: test\r\n\r\n");
  std::string got;
  char buf[1024];
  while (true) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    // Nothing is sent before this point, so the reply can reach the client only if its half close
    // was passed on and the opposite direction stayed open.
    if (ec) break;
    got.append(buf, n);
  }
  const std::string reply = "late:" + got;
  co_await send(s, reply);
}

class TunnelTest : public ::testing::Test {
 protected:
  // A connected pair: the proxy's side of the client connection and the test's.
  std::pair<tcp::socket, tcp::socket> client_pair() {
    // Port 0 lets the system pick a free one. The blocking connect can come before the accept on
    // the same thread because the kernel completes the handshake from the listen queue.
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket outside(io);
    outside.connect(a.local_endpoint());
    tcp::socket inside = a.accept();
    return {std::move(inside), std::move(outside)};
  }

  // Starts a tunnel through `finish` as the client connection would: the 101
  // outcome's owner runs with the client's side.
  http::Response start(Peer& upstream, Duration idle, std::unique_ptr<SocketIo>& io_side,
                         bool& ended) {
    auto outcome = run(io, [&]() -> asio::awaitable<morv_core::IoResult<upstream::BodyOutcome>> {
      auto conn = co_await http::UpStream::connect(upstream.addr(), 10s);
      const upstream::UpstreamTimeouts timeouts{10s, 10s, idle, 10s};
      co_return co_await upstream::exchange(std::move(*conn), timeouts, http::UpstreamBody(),
                                          "GET / HTTP/1.1\r\nupgrade: test\r\n\r\n", false);
    }());
    EXPECT_TRUE(outcome);
    http::Response r =
        upstream::finish(std::move(*outcome), {1, upstream.addr(), {}}, 0, {idle, {}}, &pending);
    EXPECT_TRUE(pending.owner);
    // The coroutine keeps references to the caller's `io_side` and `ended`, and it advances only
    // while something runs `io`.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await pending.owner(*io_side);
          ended = true;
        },
        asio::detached);
    return r;
  }

  // Declaration order matters: `scope` needs `locals` constructed before it, and `pending`,
  // destroyed first, releases whatever its owner holds while the loop still exists.
  asio::io_context io;
  http::GenerationLocals locals;
  http::LocalsScope scope{locals};
  http::PendingUpgrade pending;
};

TEST_F(TunnelTest, EarlyBytesFirstThenBothWaysUntilBothSidesClose) {
  Peer upstream(io, [](tcp::socket s) { return echo_upstream(std::move(s), "early"); });
  auto [inside, outside] = client_pair();
  auto io_side = std::make_unique<SocketIo>(std::move(inside));
  bool ended = false;
  const http::Response r = start(upstream, 10s, io_side, ended);
  EXPECT_EQ(r.status, 101);
  EXPECT_EQ(r.header("connection"), "upgrade");

  const std::string got = run(io, [&]() -> asio::awaitable<std::string> {
    std::string seen;
    char buf[64];
    // A read may return any part of the bytes, so both loops count: 5 for "early", then 9 once the
    // 4 of "ping" are echoed. Waiting for the first 5 before sending keeps the order of the result
    // fixed.
    while (seen.size() < 5) {
      auto [ec, n] = co_await outside.async_read_some(asio::buffer(buf), kTuple);
      if (ec) co_return seen;
      seen.append(buf, n);
    }
    co_await send(outside, "ping");
    while (seen.size() < 9) {
      auto [ec, n] = co_await outside.async_read_some(asio::buffer(buf), kTuple);
      if (ec) co_return seen;
      seen.append(buf, n);
    }
    co_return seen;
  }());
  EXPECT_EQ(got, "earlyping");

  // The client closing its side is passed on; the upstream then closes, which ends the tunnel.
  outside.shutdown(tcp::socket::shutdown_send);
  while (!ended) io.run_one();
  // `io_side` still owns the inside socket, so this end of stream comes from the tunnel's shutdown
  // of the sending side, not from a closed socket.
  char c;
  boost::system::error_code ec;
  outside.read_some(asio::buffer(&c, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST_F(TunnelTest, AHalfCloseLeavesTheOtherDirectionOpen) {
  Peer upstream(io, [](tcp::socket s) { return late_upstream(std::move(s)); });
  auto [inside, outside] = client_pair();
  auto io_side = std::make_unique<SocketIo>(std::move(inside));
  bool ended = false;
  EXPECT_EQ(start(upstream, 10s, io_side, ended).status, 101);

  const std::string got = run(io, [&]() -> asio::awaitable<std::string> {
    co_await send(outside, "abc");
    outside.shutdown(tcp::socket::shutdown_send);
    std::string seen;
    char buf[64];
    while (true) {
      auto [ec, n] = co_await outside.async_read_some(asio::buffer(buf), kTuple);
      // The loop leaves only at an error or the end of the stream, so the upstream's close has to
      // reach the client as well as its bytes.
      if (ec) co_return seen;
      seen.append(buf, n);
    }
  }());
  EXPECT_EQ(got, "late:abc");
  while (!ended) io.run_one();
}

TEST_F(TunnelTest, IdleLimit) {
  morv_core::event::Capture capture;
  Peer upstream(io, [](tcp::socket s) { return echo_upstream(std::move(s), ""); });
  auto [inside, outside] = client_pair();
  auto io_side = std::make_unique<SocketIo>(std::move(inside));
  bool ended = false;
  start(upstream, 2s, io_side, ended);

  // Traffic well inside the limit keeps the tunnel open past it.
  const auto begin = std::chrono::steady_clock::now();
  run(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer t(io);
    char buf[8];
    // Each round moves a byte both ways and then pauses 100 ms, which restarts the 2 s count about
    // twenty times before it could run out; 3 s of this outlasts a limit measured from the start.
    while (std::chrono::steady_clock::now() - begin < 3s) {
      co_await send(outside, "x");
      co_await outside.async_read_some(asio::buffer(buf), kTuple);
      t.expires_after(100ms);
      co_await t.async_wait(kTuple);
    }
  }());
  EXPECT_FALSE(ended);
  // Then silence ends it.
  while (!ended) io.run_one();
  EXPECT_EQ(capture.count(morv_core::event::Level::Debug, "morv_proxy::server",
                          "upgraded connection timed out"),
            1u);
}

TEST_F(TunnelTest, WatcherWithoutLimitNeverFires) {
  Activity activity;
  bool fired = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await watch_idle(Duration::zero(), activity);
        fired = true;
      },
      asio::detached);
  // The watcher's timer is set about ten years ahead, so the loop returns because its 300 ms are
  // over, with the coroutine still suspended.
  io.run_for(300ms);
  EXPECT_FALSE(fired);
}

}  // namespace
}  // namespace morv_proxy::upstream::tunnel
