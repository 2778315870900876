/*
 * Exercises `ConnPool` with real loopback sockets: the fixture opens connections on one
 * `io_context`, the tests put them in a pool under made-up keys, and the far ends held in `peers`
 * show whether the pool closed them. A connection is recognised by its client port, which must be
 * read before the connection is moved into the pool. The context advances only inside `connect`
 * and in the timeout test's own loop, so pool timers have no chance to fire in the other tests.
 * The last test needs no sockets and covers how `TlsIdentity` compares and hashes.
 */
#include "morv_proxy/upstream/pool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <unordered_set>

#include "morv_engine/health.hpp"

namespace morv_proxy::upstream {

using namespace morv_proxy::http;
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using morv_ir::IpAddr;
using morv_ir::SocketAddr;

// A listener on 127.0.0.1 and the connections made to it, each named by the
// client side's port.
class PoolTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port; `endpoint` reads it back.
  PoolTest() : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  SocketAddr endpoint() const {
    return SocketAddr(IpAddr::v4(127, 0, 0, 1), acceptor.local_endpoint().port());
  }

  UpStream connect() {
    std::optional<morv_core::IoResult<UpStream>> up;
    asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          up = co_await UpStream::connect(endpoint(), std::chrono::seconds(10));
        },
        asio::detached);
    // `peer` and `accepted` are captured by reference, so the loop below must not end before the
    // accept handler has run.
    tcp::socket peer(io);
    bool accepted = false;
    acceptor.async_accept(peer, [&](const boost::system::error_code& ec) {
      EXPECT_FALSE(ec);
      accepted = true;
    });
    // The connection's timer stays armed after the connect, so run only until both ends are done.
    while (!up || !accepted) io.run_one();
    EXPECT_TRUE(up && up->has_value());
    // Appended in order of connecting, so `peers[0]` is the far end of the first `connect` call.
    peers.push_back(std::move(peer));
    return std::move(**up);
  }

  static std::uint16_t port(UpStream& up) { return up.socket().local_endpoint().port(); }

  // Whether the peer of the connection with client port `p` sees it closed.
  bool closed(std::uint16_t p) {
    for (tcp::socket& s : peers) {
      if (s.remote_endpoint().port() != p) continue;
      // Without this, a read on a connection that is still open and silent would block the test;
      // now it fails with another error and `closed` returns false.
      s.non_blocking(true);
      char c;
      boost::system::error_code ec;
      s.read_some(asio::buffer(&c, 1), ec);
      return ec == asio::error::eof;
    }
    ADD_FAILURE() << "no peer for port " << p;
    return false;
  }

  // Declared first so that it is destroyed last, after the acceptor and the sockets that use it.
  asio::io_context io;
  tcp::acceptor acceptor;
  std::vector<tcp::socket> peers;
};

// The port only labels the key: the pool compares addresses and does not dial them, so 80 need not
// be the listener's port.
PoolKey key(std::uint64_t slot, std::uint16_t port, std::optional<TlsIdentity> tls = {}) {
  return PoolKey{slot, SocketAddr(IpAddr::v4(127, 0, 0, 1), port), std::move(tls)};
}

TEST_F(PoolTest, TakesOldestFirstAndKeepsEmptiedQueues) {
  ConnPool pool;
  UpStream a = connect();
  UpStream b = connect();
  const auto pa = port(a), pb = port(b);
  pool.put(key(1, 80), std::move(a), 8);
  pool.put(key(1, 80), std::move(b), 8);
  EXPECT_EQ(pool.idle(1), 2u);
  auto first = pool.take(key(1, 80));
  ASSERT_TRUE(first);
  EXPECT_EQ(port(*first), pa);
  auto second = pool.take(key(1, 80));
  ASSERT_TRUE(second);
  EXPECT_EQ(port(*second), pb);
  // The first miss meets an emptied queue, the second a slot that was never filled.
  EXPECT_FALSE(pool.take(key(1, 80)));
  EXPECT_FALSE(pool.take(key(2, 80)));
  EXPECT_EQ(pool.idle(1), 0u);
}

TEST_F(PoolTest, IdleConnectionsCloseWhenTheirOwnTimeoutPasses) {
  ConnPool pool;
  UpStream a = connect();
  UpStream b = connect();
  UpStream c = connect();
  const auto pa = port(a), pb = port(b), pc = port(c);
  // The later, shorter timeouts wake the pool before the first connection's long one.
  pool.put(key(1, 80), std::move(a), KeepIdle(8, std::chrono::hours(1)));
  pool.put(key(1, 80), std::move(b), KeepIdle(8, std::chrono::milliseconds(20)));
  // The pool wakes for b at 20 ms, closes it, then waits for c at 40 ms; the loop below ends with
  // only a left.
  pool.put(key(2, 80), std::move(c), KeepIdle(8, std::chrono::milliseconds(40)));
  while (pool.idle(1) + pool.idle(2) > 1) io.run_one();
  EXPECT_TRUE(closed(pb));
  EXPECT_TRUE(closed(pc));
  EXPECT_FALSE(closed(pa));
  auto kept = pool.take(key(1, 80));
  ASSERT_TRUE(kept);
  EXPECT_EQ(port(*kept), pa);
}

TEST_F(PoolTest, LimitZeroClosesAndFullPoolEvictsTheOldest) {
  ConnPool pool;
  UpStream a = connect();
  const auto pa = port(a);
  pool.put(key(1, 80), std::move(a), 0);
  EXPECT_EQ(pool.idle(1), 0u);
  EXPECT_TRUE(closed(pa));

  // The limit counts every endpoint and TLS identity of the upstream together.
  TlsIdentity tls;
  tls.name = "backend";
  UpStream b = connect(), c = connect(), d = connect();
  const auto pb = port(b), pc = port(c), pd = port(d);
  pool.put(key(1, 80), std::move(b), 2);
  pool.put(key(1, 81, tls), std::move(c), 2);
  // Two are idle at a limit of 2, so b, the oldest in the slot, goes although it belongs to
  // another endpoint.
  pool.put(key(1, 82), std::move(d), 2);
  EXPECT_EQ(pool.idle(1), 2u);
  EXPECT_TRUE(closed(pb));
  EXPECT_FALSE(closed(pc));
  EXPECT_FALSE(closed(pd));
  EXPECT_FALSE(pool.take(key(1, 81)));  // plain and TLS connections never mix
  EXPECT_TRUE(pool.take(key(1, 81, tls)));
  EXPECT_TRUE(pool.take(key(1, 82)));
}

TEST_F(PoolTest, TakeSkipsConnectionsClosedOrDirtied) {
  ConnPool pool;
  UpStream a = connect(), b = connect(), c = connect();
  const auto pc = port(c);
  pool.put(key(1, 80), std::move(a), 8);
  pool.put(key(1, 80), std::move(b), 8);
  pool.put(key(1, 80), std::move(c), 8);
  peers[0].close();                                     // the upstream closed a
  asio::write(peers[1], asio::buffer("HTTP/1.1 200"));  // and sent b bytes nobody asked for
  // One call discards a and b and returns c, so the count drops from 3 to 0.
  auto taken = pool.take(key(1, 80));
  ASSERT_TRUE(taken);
  EXPECT_EQ(port(*taken), pc);
  EXPECT_EQ(pool.idle(1), 0u);
}

TEST_F(PoolTest, PruneClosesConnectionsOfDepartedEndpoints) {
  morv_ir::Endpoint kept{.addr = SocketAddr(IpAddr::v4(127, 0, 0, 1), 80), .weight = 1};
  morv_ir::Endpoint gone{.addr = SocketAddr(IpAddr::v4(127, 0, 0, 1), 81), .weight = 1};
  auto health = morv_engine::health::UpstreamHealth::for_upstream({kept, gone});
  ConnPool pool;
  UpStream a = connect(), b = connect();
  const auto pa = port(a), pb = port(b);
  pool.put(key(1, 80), std::move(a), 8);
  pool.put(key(1, 81), std::move(b), 8);
  pool.prune(1, *health->endpoints());
  EXPECT_EQ(pool.idle(1), 2u);

  // The smaller set must carry a new generation, or `prune` would return before looking at the
  // members.
  health->apply_ir_endpoints({kept});
  pool.prune(1, *health->endpoints());
  EXPECT_EQ(pool.idle(1), 1u);
  EXPECT_TRUE(closed(pb));
  EXPECT_FALSE(closed(pa));
  EXPECT_TRUE(pool.take(key(1, 80)));
}

TEST(TlsIdentity, ComparesAndHashesEveryField) {
  morv_ir::UpstreamTls settings;
  settings.verify = true;
  settings.trusted_ca = "/ca.pem";
  settings.verify_depth = 1;
  const TlsIdentity base = TlsIdentity::of(settings, "backend");
  EXPECT_EQ(base.name, "backend");
  settings.name = "api.internal";
  EXPECT_EQ(TlsIdentity::of(settings, "backend").name, "api.internal");

  // Each variant changes one field of the base, so a field left out of the comparison would make
  // its variant equal and fail.
  std::vector<TlsIdentity> variants(7, base);
  variants[0].name = "other";
  variants[1].server_name = true;
  variants[2].verify = false;
  variants[3].trusted_ca.reset();
  variants[4].verify_depth = 2;
  variants[5].client_cert = morv_ir::CertPair{"/c.pem", "/k.pem"};
  variants[6].min_version = morv_ir::TlsVersion::Tls13;
  std::unordered_set<TlsIdentity> set{base};
  for (const TlsIdentity& v : variants) {
    EXPECT_NE(v, base);
    EXPECT_FALSE(set.contains(v));
  }
  // Built separately with the same values, so it is found only if equal identities also hash
  // alike.
  EXPECT_TRUE(set.contains(TlsIdentity::of(
      morv_ir::UpstreamTls{.verify = true, .trusted_ca = "/ca.pem", .verify_depth = 1},
      "backend")));
}

}  // namespace
}  // namespace morv_proxy::upstream
