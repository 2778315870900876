/*
 * Relays TLS connections to upstream endpoints chosen by the server name the client asks for. For
 * a passed-through connection the ClientHello is read and scanned, a route is chosen, and the
 * bytes read so far are sent to the endpoint before the rest follows, still encrypted. For a
 * terminated connection the session already exists, so the relay starts with no bytes to replay
 * and moves decrypted data. Both paths meet in relay_to_route, which sees the client only as an
 * UpgradedIo, and both borrow routes from the configuration that the server handle holds.
 */
#include "morv_proxy/server/stream_relay.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "morv_core/duration.hpp"
#include "morv_core/event.hpp"
#include "morv_engine/upstream.hpp"
#include "morv_proxy/http/events.hpp"
#include "morv_proxy/http/locals.hpp"
#include "morv_proxy/http/send.hpp"
#include "morv_proxy/http/stream.hpp"
#include "morv_proxy/server/client_hello.hpp"
#include "morv_proxy/server/handshake_wait.hpp"
#include "morv_proxy/server/listener.hpp"
#include "morv_proxy/server/misdirected.hpp"
#include "morv_proxy/upstream/failover.hpp"
#include "morv_proxy/upstream/tunnel.hpp"

namespace morv_proxy::server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using morv_core::IoResult;
using morv_core::event::kv;

// Read from the client a piece at a time while its ClientHello is incomplete.
constexpr std::size_t kHelloRead = 4096;

// The client side of a relayed stream: its plain wire.
class WireIo final : public UpgradedIo {
 public:
  explicit WireIo(SendTimeout& wire) : wire_(wire) {}
  asio::awaitable<IoResult<std::size_t>> read_some(asio::mutable_buffer buffer) override {
    return wire_.read_some(buffer);
  }
  asio::awaitable<IoResult<void>> write_all(std::span<const asio::const_buffer> slices) override {
    return wire_.write_all(slices);
  }
  void shutdown_send() noexcept override { wire_.shutdown_send(); }

 private:
  // Borrowed: the wire sits in the frame of serve_passthrough, which waits for the relay to end.
  SendTimeout& wire_;
};

// The client side of a terminated stream: reads and writes through its TLS session. The end of
// the backend's stream ends the client's reads too, so that the relay closes the session.
class SessionIo final : public UpgradedIo {
 public:
  explicit SessionIo(TlsStream& stream) : stream_(stream) {}
  asio::awaitable<IoResult<std::size_t>> read_some(asio::mutable_buffer buffer) override {
    // as_tuple hands errors back as values, so a failed read becomes an IoResult here and does not
    // throw out of the coroutine.
    auto [ec, n] = co_await stream_.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return n;
    // A client that drops the connection without a TLS close message gives stream_truncated. It
    // counts as an ordinary end of stream, reported as 0 bytes like a clean close.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return 0;
    co_return std::unexpected(morv_core::IoError(morv_core::ErrorKind::Other, ec.message()));
  }
  asio::awaitable<IoResult<void>> write_all(std::span<const asio::const_buffer> slices) override {
    // async_write completes only when every slice is written or an error occurs, so the byte count
    // adds nothing on success.
    auto [ec, n] = co_await asio::async_write(stream_, slices, asio::as_tuple(asio::use_awaitable));
    static_cast<void>(n);
    if (!ec) co_return IoResult<void>{};
    co_return std::unexpected(morv_core::IoError(morv_core::ErrorKind::Other, ec.message()));
  }
  void shutdown_send() noexcept override {
    boost::system::error_code ignored;
    // Cancelling makes a pending client read complete with an error, which read_some passes on. It
    // cancels every pending operation on the socket, not just reads, but leaves the socket open
    // for close_tls.
    stream_.next_layer().socket().cancel(ignored);
  }

 private:
  TlsStream& stream_;
};

// Whether a connection falls in the part of a route's connections that are refused.
bool refused_by_share(std::uint32_t refused_share) {
  // The two ends of the range are settled without a draw: 0 refuses nobody, the full scale or more
  // refuses everybody.
  if (refused_share == 0) return false;
  if (refused_share >= morv_ir::matcher::kShareScale) return true;
  // Each thread draws from its own generator, seeded once from the system's entropy.
  thread_local std::minstd_rand draw{std::random_device{}()};
  // The draw covers 0 to kShareScale - 1 and the comparison is strict, so exactly refused_share of
  // the kShareScale values refuse. A share of a quarter of the scale refuses about one connection
  // in four.
  return std::uniform_int_distribution<std::uint32_t>(0, morv_ir::matcher::kShareScale - 1)(draw) <
         refused_share;
}

// The stream routes of the listener's server; empty when it has none.
std::span<const morv_ir::StreamRoute> listener_routes(const ProxyServer& handle) {
  // The returned span points into this configuration, so it must not be used after the
  // configuration is gone.
  const morv_ir::IrConfig& config = *handle.routing->config;
  const morv_ir::Listener* listener = config.find_listener(handle.index);
  if (listener == nullptr || !listener->default_server) return {};
  const morv_ir::Server* server = config.find_server(*listener->default_server);
  if (server == nullptr) return {};
  return server->stream_routes;
}

// A connection to one endpoint of the route's upstream, trying the next endpoint after a failed
// connect while the balancer has one; none when no endpoint could be reached.
asio::awaitable<std::optional<UpStream>> connect_route(const ProxyServer& handle,
                                                       const morv_ir::StreamRoute& route,
                                                       const morv_ir::SocketAddr& peer) {
  if (!route.upstream) co_return std::nullopt;
  // Two lookups by the same reference: the configuration gives the balancing policy, the running
  // state gives the endpoints' health and the selector slot. Without either there is nothing to
  // pick from.
  const morv_ir::Upstream* upstream = handle.routing->config->find_upstream(*route.upstream);
  const UpstreamStatePtr state = handle.routing->upstreams.by_ref(*route.upstream);
  if (upstream == nullptr || !state) co_return std::nullopt;
  // A failed connect and a timed out one both allow another endpoint to be tried.
  morv_ir::NextUpstream next;
  next.error = true;
  next.timeout = true;
  morv_engine::upstream::Attempts attempts(upstream->policy, state->health, next, 0, 0, "CONNECT",
                                           now_ms());
  while (true) {
    std::optional<morv_engine::upstream::Pick> pick;
    {
      // The reference to the selector ends with this block, so it is not held across the co_await
      // below, where other coroutines may run on this thread.
      auto& selector = local<Selectors>().by_slot[state->slot];
      pick = attempts.next(selector, now_ms(), std::nullopt, peer.ip());
    }
    if (!pick) {
      server_events().debug("no endpoint available for a relayed stream",
                            kv("upstream", upstream->name));
      co_return std::nullopt;
    }
    auto connected = co_await UpStream::connect(pick->addr, kStreamConnect);
    if (connected) {
      // A completed connect is recorded as a success under status 200, although no HTTP response
      // exists. How the relay ends later is not recorded.
      attempts.record(pick->index, morv_engine::upstream::AttemptOutcome::with_status(200),
                      now_ms(), false);
      co_return std::move(*connected);
    }
    server_events().debug("relayed stream could not reach an endpoint",
                          kv("addr", pick->addr.to_string()),
                          kv("err", connected.error().message()));
    // Timeouts are told apart from other connect errors, since the two are separate conditions in
    // `next`.
    const auto outcome = connected.error().kind() == morv_core::ErrorKind::TimedOut
                             ? morv_engine::upstream::AttemptOutcome::timeout()
                             : morv_engine::upstream::AttemptOutcome::error();
    // The failure is recorded first. A false result ends the attempts; otherwise the loop asks for
    // another pick.
    if (!attempts.record(pick->index, outcome, now_ms(), true)) co_return std::nullopt;
  }
}

// Sends what the client sent so far to an endpoint of `route`, then relays both ways.
asio::awaitable<void> relay_to_route(const ProxyServer& handle, const morv_ir::StreamRoute& route,
                                     UpgradedIo& client, std::string_view replay,
                                     const morv_ir::SocketAddr& peer) {
  // Decided before connecting, so a refused connection costs no endpoint an attempt.
  if (refused_by_share(route.refused_share)) {
    server_events().debug("relayed stream refused: its backend cannot be used",
                          kv("peer", peer.to_string()));
    co_return;
  }
  std::optional<UpStream> upstream = co_await connect_route(handle, route, peer);
  if (!upstream) co_return;
  // These bytes were already taken off the client's socket, so the tunnel cannot read them again.
  // They must go out before it starts, or the backend would receive a stream without its
  // beginning.
  if (!replay.empty()) {
    const asio::const_buffer bytes(replay.data(), replay.size());
    const Duration period = kStreamConnect;
    auto sent = co_await upstream->write(bytes, period);
    if (!sent) {
      server_events().debug("relayed stream failed", kv("err", sent.error().message()));
      co_return;
    }
  }
  const Duration idle = kStreamIdle;
  const tunnel::TunnelEnd end = co_await tunnel::tunnel(client, *upstream, idle);
  // Only an idle timeout is logged; the other ways a tunnel can end pass silently.
  if (end == tunnel::TunnelEnd::IdleTimeout) {
    server_events().debug("relayed stream timed out", kv("peer", peer.to_string()));
  }
}

// The result is dropped because the callers end the connection right after. The alert's bytes are
// not copied here, so they must stay valid until the write completes.
asio::awaitable<void> write_alert(SendTimeout& wire, std::string_view alert) {
  const std::array<asio::const_buffer, 1> slices{asio::buffer(alert.data(), alert.size())};
  auto written = co_await wire.write_all(slices);
  static_cast<void>(written);
}

}  // namespace

// The arguments are references and views, so the caller must keep them alive until the coroutine
// finishes.
asio::awaitable<void> serve_terminated_stream(const ProxyServer& handle, TlsStream& secure,
                                              ConnTimer& timer, std::string_view server_name,
                                              const morv_ir::SocketAddr& peer) {
  const morv_ir::StreamRoute* route = choose_stream_route(listener_routes(handle), server_name);
  if (route == nullptr) {
    server_events().debug("no route takes the TLS server name", kv("peer", peer.to_string()),
                          kv("server_name", server_name));
  } else {
    SessionIo client(secure);
    // The TLS session has consumed the handshake, and application data is read through SessionIo,
    // so there is nothing to replay.
    const std::string_view nothing_read;
    co_await relay_to_route(handle, *route, client, nothing_read, peer);
  }
  // Reached on both branches, and also when the relay was refused or found no endpoint, so the
  // client's session is closed in each case.
  co_await close_tls(secure, timer);
}

StreamRouteGate::StreamRouteGate(const ProxyServer& handle) : routes_(listener_routes(handle)) {}

// The name is normalized first because choose_stream_route compares names byte for byte.
bool StreamRouteGate::takes(std::string_view server_name) const {
  return choose_stream_route(routes_, normal_server_name(server_name)) != nullptr;
}

// An exact name wins at once, even in a later route than a matching wildcard. Otherwise the
// longest suffix wins: for "a.b.example.com", ".b.example.com" scores 14 + 1 = 15 and beats
// ".example.com" with 12 + 1 = 13. The returned pointer refers into `routes`.
const morv_ir::StreamRoute* choose_stream_route(std::span<const morv_ir::StreamRoute> routes,
                                                std::string_view server_name) {
  // A client that sends no server name gets no route, not even one that takes any name.
  if (server_name.empty()) return nullptr;
  const morv_ir::StreamRoute* best = nullptr;
  // The length of the best wildcard suffix so far; a route for any name ranks below them all.
  std::optional<std::size_t> best_suffix;
  for (const morv_ir::StreamRoute& route : routes) {
    for (const morv_ir::ServerName& name : route.names) {
      if (const auto* exact = std::get_if<morv_ir::ServerName::Exact>(&name.value)) {
        if (exact->name == server_name) return &route;
      } else if (const auto* wild = std::get_if<morv_ir::ServerName::SuffixWildcard>(&name.value)) {
        // The suffix keeps its leading ".", so that a label boundary precedes it.
        const std::string_view suffix = wild->suffix;
        // The name must be longer than the suffix, so "example.com" does not match ".example.com".
        // The strict comparison keeps the earlier route on a tie, and the added 1 ranks even an
        // empty suffix above the 0 of a route for any name.
        if (server_name.size() > suffix.size() && server_name.ends_with(suffix) &&
            (!best_suffix || suffix.size() + 1 > *best_suffix)) {
          best = &route;
          best_suffix = suffix.size() + 1;
        }
      } else if (std::holds_alternative<morv_ir::ServerName::Any>(name.value) && !best_suffix) {
        // Taken only while nothing has matched, so the first such route stands until a wildcard or
        // an exact name replaces it.
        best = &route;
        best_suffix = 0;
      }
    }
  }
  return best;
}

// The handle is taken by value: it keeps the configuration alive while the globals and the chosen
// route are used by reference across the waits.
asio::awaitable<void> serve_passthrough(ProxyServer::Ptr handle, tcp::socket stream,
                                        morv_ir::SocketAddr peer) {
  boost::system::error_code ignored;
  stream.set_option(tcp::no_delay(true), ignored);
  const morv_ir::Globals& globals = handle->routing->config->globals;
  ConnTimer timer(stream);
  SendTimeout wire(stream, timer, morv_core::seconds_capped(globals.send_timeout_secs), nullptr);

  // The ClientHello is read under the header timeout, and may be cut by the drain or to make
  // room, like a TLS handshake.
  std::string hello;
  client_hello::Scan scan;
  // Armed once, before the loop, so the limit is set for the ClientHello as a whole and not anew
  // here for each piece.
  timer.arm(ConnTimer::Read, header_timeout(globals.client_header_timeout_secs));
  {
    // Both objects end with this block, so they do not cover the relay that follows.
    const HandshakeDrain in_drain(timer);
    const HandshakeWaiter in_budget(stream, timer);
    // Read a piece at a time into the frame, not zero-filled room in the string.
    std::array<char, kHelloRead> piece;
    // Each read is capped by what is left of kMaxBytes, so `hello` cannot grow past it: with 1000
    // bytes left, at most 1000 are read.
    while (scan.status == client_hello::Status::NeedMore) {
      const asio::mutable_buffer room(
          piece.data(), std::min(piece.size(), client_hello::kMaxBytes - hello.size()));
      auto n = co_await wire.read_some(room);
      // Zero bytes without an error means the client closed its side, and more input can no longer
      // come.
      if (!n || *n == 0) {
        server_events().debug("client left before its ClientHello", kv("peer", peer.to_string()),
                              kv("err", n ? std::string("end of stream") : n.error().message()));
        co_return;
      }
      hello.append(piece.data(), *n);
      // The scan starts over from the first byte each time, because a ClientHello may be split at
      // any point.
      scan = client_hello::scan(hello);
    }
  }
  // Disarmed before the alert or the relay, which would otherwise run under the header limit.
  timer.disarm(ConnTimer::Read);

  if (scan.status != client_hello::Status::Complete) {
    server_events().debug("ClientHello refused", kv("peer", peer.to_string()),
                          kv("err", scan.problem));
    // A peer that does not speak TLS could not read an alert, so it gets none.
    if (scan.status != client_hello::Status::NotTls) {
      co_await write_alert(wire, client_hello::decode_error_alert());
    }
    co_return;
  }
  // A view into `scan`, which lives in this frame. A missing name becomes the empty one, which
  // finds no route and leads to the alert below.
  const std::string_view name = scan.server_name ? std::string_view(*scan.server_name) : "";
  const morv_ir::StreamRoute* route = choose_stream_route(listener_routes(*handle), name);
  if (route == nullptr) {
    server_events().debug("no route takes the TLS server name", kv("peer", peer.to_string()),
                          kv("server_name", name));
    co_await write_alert(wire, client_hello::unrecognized_name_alert());
    co_return;
  }
  WireIo client(wire);
  // All of `hello` is replayed, including bytes that came after the ClientHello in the same read,
  // so the backend can carry out the handshake itself.
  co_await relay_to_route(*handle, *route, client, hello, peer);
}

}  // namespace morv_proxy::server
