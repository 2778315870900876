#include "morv_proxy/server/conn/stream_relay.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <variant>

#include "morv_core/duration.hpp"
#include "morv_core/event.hpp"
#include "morv_engine/upstream.hpp"
#include "morv_proxy/http/events.hpp"
#include "morv_proxy/http/locals.hpp"
#include "morv_proxy/http/send.hpp"
#include "morv_proxy/http/stream.hpp"
#include "morv_proxy/metrics.hpp"
#include "morv_proxy/server/conn/client_hello.hpp"
#include "morv_proxy/server/conn/drain_cut.hpp"
#include "morv_proxy/server/conn/handshake_wait.hpp"
#include "morv_proxy/server/conn/misdirected.hpp"
#include "morv_proxy/server/conn/relay_share.hpp"
#include "morv_proxy/throttle.hpp"
#include "morv_proxy/upstream/failover.hpp"
#include "morv_proxy/upstream/tls_connect.hpp"
#include "morv_proxy/upstream/tunnel.hpp"

namespace morv_proxy::server::conn {

using namespace morv_proxy::http;
using namespace morv_proxy::upstream;
namespace {

namespace tunnel = morv_proxy::upstream::tunnel;

namespace asio = boost::asio;
using asio::ip::tcp;
using morv_core::IoResult;
using morv_core::event::kv;

// Each direction of a relayed connection reads and writes in pieces of this size; the
// ClientHello is read into the buffer of the client's direction, from which it is replayed.
constexpr std::size_t kRelayBuffer = 65536;
// The client's direction first holds its whole first flight, which may be larger.
constexpr std::size_t kClientBuffer = std::max(kRelayBuffer, client_hello::kMaxBytes);

// The client side of a terminated stream: reads and writes through its TLS session. The end of
// the backend's stream ends the client's reads too, so that the relay closes the session.
class SessionIo final : public UpgradedIo {
 public:
  explicit SessionIo(TlsWire& stream) : stream_(stream) {}
  asio::awaitable<IoResult<std::size_t>> read_some(asio::mutable_buffer buffer) override {
    auto [ec, n] = co_await stream_.read_some(buffer);
    if (!ec) co_return n;
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return 0;
    co_return std::unexpected(morv_core::IoError(morv_core::ErrorKind::Other, ec.message()));
  }
  asio::awaitable<IoResult<void>> write_all(std::span<const asio::const_buffer> slices) override {
    const boost::system::error_code ec = co_await stream_.write_all(slices);
    if (!ec) co_return IoResult<void>{};
    co_return std::unexpected(morv_core::IoError(morv_core::ErrorKind::Other, ec.message()));
  }
  void shutdown_send() noexcept override {
    boost::system::error_code ignored;
    stream_.next_layer().socket().cancel(ignored);
  }

 private:
  TlsWire& stream_;
};

// The stream routes of the listener's server; empty when it has none.
std::span<const morv_ir::StreamRoute> listener_routes(const ProxyServer& handle) {
  const morv_ir::IrConfig& config = *handle.routing->config;
  const morv_ir::Listener* listener = config.find_listener(handle.index);
  if (listener == nullptr || !listener->default_server) return {};
  const morv_ir::Server* server = config.find_server(*listener->default_server);
  if (server == nullptr) return {};
  return server->stream_routes;
}

// A connection to one endpoint of the route's upstream, made by `try_endpoint` (an address to an
// awaitable IoResult), trying the next endpoint after a failed connect while the balancer has
// one; none when no endpoint could be reached.
template <typename Connection, typename TryEndpoint>
asio::awaitable<std::optional<Connection>> connect_route(const ProxyServer& handle,
                                                         const morv_ir::StreamRoute& route,
                                                         const morv_ir::SocketAddr& peer,
                                                         TryEndpoint& try_endpoint) {
  if (!route.upstream) co_return std::nullopt;
  const morv_ir::Upstream* upstream = handle.routing->config->find_upstream(*route.upstream);
  const UpstreamStatePtr state = handle.routing->upstreams.by_ref(*route.upstream);
  if (upstream == nullptr || !state) co_return std::nullopt;
  morv_ir::NextUpstream next;
  next.error = true;
  next.timeout = true;
  morv_engine::upstream::Attempts attempts(upstream->policy, state->health, next, 0, 0, "CONNECT",
                                           now_ms());
  metrics::UpstreamCounts* counted = nullptr;
  if (metrics::GenerationCounts* counts = metrics::current()) {
    counted = &counts->upstream(upstream->name);
  }
  while (true) {
    std::optional<morv_engine::upstream::Pick> pick;
    {
      auto& selector = local<Selectors>().by_slot[state->slot];
      pick = attempts.next(selector, now_ms(), std::nullopt, peer.ip());
    }
    if (!pick) {
      server_events().debug("no endpoint available for a relayed stream",
                            kv("upstream", upstream->name));
      co_return std::nullopt;
    }
    morv_core::IoResult<Connection> connected = co_await try_endpoint(pick->addr);
    if (counted != nullptr) {
      counted->attempts.add();
      if (!connected) counted->failures.add();
    }
    if (connected) {
      attempts.record(pick->index, morv_engine::upstream::AttemptOutcome::with_status(200),
                      now_ms(), false);
      co_return std::move(*connected);
    }
    server_events().debug("relayed stream could not reach an endpoint",
                          kv("addr", pick->addr.to_string()),
                          kv("err", connected.error().message()));
    const auto outcome = connected.error().kind() == morv_core::ErrorKind::TimedOut
                             ? morv_engine::upstream::AttemptOutcome::timeout()
                             : morv_engine::upstream::AttemptOutcome::error();
    if (!attempts.record(pick->index, outcome, now_ms(), true)) co_return std::nullopt;
  }
}

// A connection to `addr`, in a TLS session of `settings` when given (verified as they say)
// whose handshake completes within kStreamConnect of the connect. A failed handshake is logged
// as an HTTP backend's is: at most once a second for each reason.
asio::awaitable<IoResult<UpStream>> connect_endpoint(const morv_ir::SocketAddr& addr,
                                                     const morv_ir::UpstreamTls* settings,
                                                     const TlsIdentity* identity) {
  const auto started = std::chrono::steady_clock::now();
  IoResult<UpStream> conn = co_await UpStream::connect(addr, kStreamConnect);
  if (!conn || settings == nullptr) co_return conn;
  const Duration spent = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() -
                                                               started);
  const Duration left = spent < kStreamConnect ? kStreamConnect - spent : Duration(1);
  IoResult<void> shaken = co_await tls_handshake(*conn, *identity, *settings, left);
  if (shaken) co_return conn;
  static throttle::Lines lines(32);
  const bool late = shaken.error().kind() == morv_core::ErrorKind::TimedOut;
  const std::string reason = late ? std::string("timed out") : shaken.error().message();
  if (const std::optional<std::uint64_t> suppressed = lines.pass(reason)) {
    server_events().error("upstream TLS handshake failed for a relayed stream",
                          kv("addr", addr.to_string()), kv("err", reason),
                          kv("suppressed", *suppressed));
  }
  co_return std::unexpected(std::move(shaken.error()));
}

// Sends what the client sent so far to an endpoint of `route`, then relays both ways.
asio::awaitable<void> relay_to_route(const ProxyServer& handle, const morv_ir::StreamRoute& route,
                                     UpgradedIo& client, std::string_view replay,
                                     const morv_ir::SocketAddr& peer) {
  if (refused_by_share(route.refused_share)) {
    server_events().debug("relayed stream refused: its backend cannot be used",
                          kv("peer", peer.to_string()));
    co_return;
  }
  // The session's name, when the settings name none, is the upstream's, as for HTTP backends.
  std::optional<TlsIdentity> identity;
  if (route.tls) {
    const morv_ir::Upstream* upstream =
        route.upstream ? handle.routing->config->find_upstream(*route.upstream) : nullptr;
    identity = TlsIdentity::of(*route.tls, upstream != nullptr ? upstream->name : "");
  }
  const morv_ir::UpstreamTls* settings = route.tls ? &*route.tls : nullptr;
  const TlsIdentity* named = identity ? &*identity : nullptr;
  auto try_endpoint = [settings, named](const morv_ir::SocketAddr& addr) {
    return connect_endpoint(addr, settings, named);
  };
  std::optional<UpStream> upstream =
      co_await connect_route<UpStream>(handle, route, peer, try_endpoint);
  if (!upstream) co_return;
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
  if (end == tunnel::TunnelEnd::IdleTimeout) {
    server_events().debug("relayed stream timed out", kv("peer", peer.to_string()));
  }
}

// A passthrough connection once its ClientHello is read: the connection to the backend and the
// bytes copied both ways. Each direction reads and writes its sockets itself, without waiting;
// the event loop is asked to wait only for a socket that has nothing to give or takes nothing
// more, so that a short connection costs few system calls and no coroutine per direction. One
// timer watches both the idle limit and a client that stops taking bytes (the send timeout).
class PassthroughRelay {
 public:
  using clock = std::chrono::steady_clock;

  // The bytes of one direction: read from `from` into `buffer`, written from [begin, end) to `to`.
  struct Pipe {
    tcp::socket* from = nullptr;
    tcp::socket* to = nullptr;
    char* buffer = nullptr;
    std::size_t begin = 0;
    std::size_t end = 0;
    bool to_client = false;
    bool eof = false;   // the source's stream ended
    bool done = false;  // and all of it was written, the end passed on
  };

  PassthroughRelay(tcp::socket& client, Duration send_timeout)
      : client_(client),
        upstream_(client.get_executor()),
        timer_(client.get_executor()),
        memory_(std::make_unique_for_overwrite<char[]>(kClientBuffer + kRelayBuffer)),
        send_timeout_(send_timeout) {
    up_ = Pipe{.from = &client_, .to = &upstream_, .buffer = memory_.get()};
    down_ = Pipe{.from = &upstream_,
                 .to = &client_,
                 .buffer = memory_.get() + kClientBuffer,
                 .to_client = true};
  }
  PassthroughRelay(const PassthroughRelay&) = delete;
  PassthroughRelay& operator=(const PassthroughRelay&) = delete;

  // What the client sent so far, to be replayed to the backend.
  std::string_view received() const noexcept { return {up_.buffer, up_.end}; }
  // Reads what the client has sent without waiting: bytes read, 0 at its end, or -1 with errno.
  ssize_t receive() noexcept {
    const ssize_t n = ::recv(client_.native_handle(), up_.buffer + up_.end,
                             client_hello::kMaxBytes - up_.end, MSG_DONTWAIT);
    if (n > 0) up_.end += static_cast<std::size_t>(n);
    return n;
  }

  // Looks at what the client has sent without taking it from the socket or waiting: all of it
  // from its first byte, so that the bytes read grow only when more came. Bytes seen, 0 at its
  // end, or -1 with errno.
  ssize_t peek() noexcept {
    const ssize_t n = ::recv(client_.native_handle(), up_.buffer, client_hello::kMaxBytes,
                             MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) up_.end = std::max(up_.end, static_cast<std::size_t>(n));
    return n;
  }
  // Takes the bytes looked at from the socket, once the connection is to be relayed; false when
  // the socket no longer holds them all.
  bool take_peeked() noexcept {
    std::size_t taken = 0;
    while (taken < up_.end) {
      const ssize_t n =
          ::recv(client_.native_handle(), up_.buffer + taken, up_.end - taken, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      taken += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Waits until the backend's socket takes bytes, within kStreamConnect of the connect's first
  // wait (which arms `deadline`).
  asio::awaitable<IoResult<std::monostate>> writable(std::optional<ConnTimer>& deadline) {
    if (!deadline) {
      deadline.emplace(upstream_);
      deadline->arm(ConnTimer::Write, kStreamConnect);
    }
    auto [ec] = co_await upstream_.async_wait(tcp::socket::wait_write,
                                              asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return std::monostate{};
    if (deadline->fired(ConnTimer::Write)) co_return std::unexpected(upstream_timed_out());
    co_return std::unexpected(upstream_error(ec));
  }

  // Connects to `addr` and sends it what the client sent so far, under kStreamConnect.
  asio::awaitable<IoResult<std::monostate>> connect(const morv_ir::SocketAddr& addr) {
    boost::system::error_code ignored;
    upstream_.close(ignored);
    up_.begin = 0;
    sockaddr_storage storage{};
    const std::size_t len = addr.to_sockaddr(storage);
    const int fd =
        ::socket(addr.is_v4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) co_return std::unexpected(morv_core::IoError::from_errno(errno));
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const auto* to = reinterpret_cast<const sockaddr*>(&storage);
    const bool connecting = ::connect(fd, to, static_cast<socklen_t>(len)) != 0;
    if (connecting && errno != EINPROGRESS) {
      const int err = errno;
      ::close(fd);
      co_return std::unexpected(morv_core::IoError::from_errno(err));
    }
    boost::system::error_code ec;
    upstream_.assign(addr.is_v4() ? tcp::v4() : tcp::v6(), fd, ec);
    if (ec) {
      ::close(fd);
      co_return std::unexpected(upstream_error(ec));
    }
    // The ClientHello goes out at once: a near backend has usually taken the connection by now,
    // and a send that finds it still connecting only says to wait. A failed connect fails the
    // send.
    std::optional<ConnTimer> deadline;
    const bool replay = up_.begin < up_.end;
    while (up_.begin < up_.end) {
      const ssize_t n =
          ::send(fd, up_.buffer + up_.begin, up_.end - up_.begin, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        metrics::relayed(metrics::Protocol::Tcp, false, static_cast<std::uint64_t>(n));
        up_.begin += static_cast<std::size_t>(n);
        continue;
      }
      const int err = errno;
      if (err == EINTR) continue;
      if (!would_block(err)) co_return std::unexpected(morv_core::IoError::from_errno(err));
      if (auto ready = co_await writable(deadline); !ready) co_return ready;
    }
    // With nothing to send first (a plain TCP stream) the connect is waited for here, so that a
    // refused one fails now and the next endpoint is tried.
    if (connecting && !replay) {
      if (auto ready = co_await writable(deadline); !ready) co_return ready;
      int err = 0;
      socklen_t err_len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) err = errno;
      if (err != 0) co_return std::unexpected(morv_core::IoError::from_errno(err));
    }
    up_.begin = up_.end = 0;
    co_return std::monostate{};
  }

  // Copies both ways until both directions have ended, one fails, or the idle limit (0: none)
  // passes without a byte moving.
  asio::awaitable<tunnel::TunnelEnd> run(Duration idle) {
    idle_ = idle;
    auto initiate = [this](auto handler) {
      start(std::make_unique<CompletionOf<decltype(handler)>>(std::move(handler)));
    };
    const tunnel::TunnelEnd end =
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(tunnel::TunnelEnd)>(
            initiate, asio::use_awaitable);
    co_return end;
  }

 private:
  // The handler of one wait of the relay: a socket becoming ready for a pipe, or the timer (no
  // pipe). One that is destroyed unrun (its event loop stopped) still counts as ended, so that
  // the relay lets its coroutine go when the last one is gone.
  class Wake {
   public:
    Wake(PassthroughRelay* relay, Pipe* pipe) noexcept : relay_(relay), pipe_(pipe) {}
    Wake(Wake&& other) noexcept
        : relay_(std::exchange(other.relay_, nullptr)), pipe_(other.pipe_) {}
    Wake& operator=(Wake&&) = delete;
    ~Wake() {
      if (relay_ != nullptr) relay_->dropped();
    }
    void operator()(const boost::system::error_code& ec) {
      std::exchange(relay_, nullptr)->woken(pipe_, ec);
    }

   private:
    PassthroughRelay* relay_;
    Pipe* pipe_;
  };

  // The coroutine's handler, waiting for the end of the relay.
  class Completion {
   public:
    virtual ~Completion() = default;
    virtual void complete(tunnel::TunnelEnd end) = 0;
  };
  template <typename Handler>
  class CompletionOf final : public Completion {
   public:
    explicit CompletionOf(Handler handler) : handler_(std::move(handler)) {}
    void complete(tunnel::TunnelEnd end) override { std::move(handler_)(end); }

   private:
    Handler handler_;
  };

  void start(std::unique_ptr<Completion> handler) {
    handler_ = std::move(handler);
    last_ = clock::now();
    pump(up_);
    if (!finished_) pump(down_);
    if (!finished_) arm_timer();
    if (finished_ && pending_ == 0) {
      // Never from inside the initiation: the coroutine resumes from the event loop.
      asio::post(client_.get_executor(),
                 [handler = std::move(handler_), end = end_] { handler->complete(end); });
    }
  }

  void wait(tcp::socket& socket, tcp::socket::wait_type type, Pipe& pipe) {
    ++pending_;
    socket.async_wait(type, Wake(this, &pipe));
  }

  // Moves the pipe's bytes until a socket would block, the pipe ends, or the relay fails.
  void pump(Pipe& pipe) {
    while (!pipe.done) {
      if (pipe.begin < pipe.end) {
        const ssize_t n = ::send(pipe.to->native_handle(), pipe.buffer + pipe.begin,
                                 pipe.end - pipe.begin, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
          metrics::relayed(metrics::Protocol::Tcp, pipe.to_client, static_cast<std::uint64_t>(n));
          pipe.begin += static_cast<std::size_t>(n);
          if (pipe.begin == pipe.end) pipe.begin = pipe.end = 0;
          if (pipe.to_client) stalled_ = false;
          last_ = clock::now();
          continue;
        }
        const int err = errno;
        if (err == EINTR) continue;
        if (!would_block(err)) return finish(tunnel::TunnelEnd::Failed);
        if (pipe.to_client && !stalled_ && send_timeout_ != Duration::zero()) {
          stalled_ = true;
          stalled_since_ = clock::now();
          arm_timer();
        }
        return wait(*pipe.to, tcp::socket::wait_write, pipe);
      }
      if (pipe.eof) {
        pipe.done = true;
        Pipe& other = &pipe == &up_ ? down_ : up_;
        // Once both have ended the sockets are closed, which passes the end on as well.
        if (other.done) return finish(tunnel::TunnelEnd::Closed);
        ::shutdown(pipe.to->native_handle(), SHUT_WR);
        return;
      }
      const ssize_t n = ::recv(pipe.from->native_handle(), pipe.buffer, kRelayBuffer, MSG_DONTWAIT);
      if (n > 0) {
        pipe.end = static_cast<std::size_t>(n);
        last_ = clock::now();
        continue;
      }
      if (n == 0) {
        pipe.eof = true;
        continue;
      }
      const int err = errno;
      if (err == EINTR) continue;
      if (!would_block(err)) return finish(tunnel::TunnelEnd::Failed);
      return wait(*pipe.from, tcp::socket::wait_read, pipe);
    }
  }

  // The earliest time the relay may end by its clocks.
  clock::time_point due() const noexcept {
    clock::time_point at = idle_ == Duration::zero() ? clock::time_point::max() : last_ + idle_;
    if (stalled_) at = std::min(at, stalled_since_ + send_timeout_);
    return at;
  }

  // Keeps one timer wait running until due(); a wait that ends earlier looks and waits again.
  void arm_timer() {
    const clock::time_point at = due();
    if (at == clock::time_point::max() || (timing_ && timing_until_ <= at)) return;
    // Replacing the expiry cancels the wait in flight, which then returns unheeded.
    timer_.expires_at(at);
    timing_ = true;
    timing_until_ = at;
    ++pending_;
    timer_.async_wait(Wake(this, nullptr));
  }

  void on_timer(const boost::system::error_code& ec) {
    if (ec || finished_) return;
    timing_ = false;
    const clock::time_point now = clock::now();
    if (stalled_ && now >= stalled_since_ + send_timeout_) {
      server_events().debug("relayed stream failed", kv("err", "send timed out"));
      return finish(tunnel::TunnelEnd::Failed);
    }
    if (now >= due()) return finish(tunnel::TunnelEnd::IdleTimeout);
    arm_timer();
  }

  void finish(tunnel::TunnelEnd end) {
    if (finished_) return;
    finished_ = true;
    end_ = end;
    // The waits still in flight come back cancelled.
    boost::system::error_code ignored;
    client_.cancel(ignored);
    upstream_.cancel(ignored);
    if (timing_) timer_.cancel();
  }

  void woken(Pipe* pipe, const boost::system::error_code& ec) {
    --pending_;
    if (pipe == nullptr) {
      on_timer(ec);
    } else if (!finished_) {
      if (ec) {
        finish(tunnel::TunnelEnd::Failed);
      } else {
        pump(*pipe);
      }
    }
    if (finished_ && pending_ == 0) complete();
  }

  void dropped() {
    --pending_;
    // The event loop is gone: the coroutine goes with the handler, and this relay with it.
    if (pending_ == 0 && handler_) {
      const std::unique_ptr<Completion> handler = std::move(handler_);
    }
  }

  // The last thing the relay does: the coroutine that owns it may end at once.
  void complete() {
    const std::unique_ptr<Completion> handler = std::move(handler_);
    handler->complete(end_);
  }

  tcp::socket& client_;
  tcp::socket upstream_;
  asio::steady_timer timer_;
  std::unique_ptr<char[]> memory_;
  Pipe up_;
  Pipe down_;
  Duration send_timeout_;
  Duration idle_{};
  std::unique_ptr<Completion> handler_;
  clock::time_point last_{};
  clock::time_point stalled_since_{};
  clock::time_point timing_until_{};
  std::size_t pending_ = 0;
  tunnel::TunnelEnd end_ = tunnel::TunnelEnd::Closed;
  bool stalled_ = false;
  bool timing_ = false;
  bool finished_ = false;
};

// Relays a connection that is not opened here to an endpoint of `route`, replaying what the
// relay has read of it so far: refused in the route's refused share, or when no endpoint takes
// it, then copied both ways until both ends have closed or nothing moved for kStreamIdle.
asio::awaitable<void> relay_unopened(const ProxyServer& handle, PassthroughRelay& relay,
                                     const morv_ir::StreamRoute& route,
                                     const morv_ir::SocketAddr& peer) {
  if (refused_by_share(route.refused_share)) {
    server_events().debug("relayed stream refused: its backend cannot be used",
                          kv("peer", peer.to_string()));
    co_return;
  }
  auto try_endpoint = [&relay](const morv_ir::SocketAddr& addr) { return relay.connect(addr); };
  const std::optional<std::monostate> reached =
      co_await connect_route<std::monostate>(handle, route, peer, try_endpoint);
  if (!reached) co_return;
  const tunnel::TunnelEnd end = co_await relay.run(kStreamIdle);
  if (end == tunnel::TunnelEnd::IdleTimeout) {
    server_events().debug("relayed stream timed out", kv("peer", peer.to_string()));
  }
}

// The route of a plain TCP listener: the first without names.
const morv_ir::StreamRoute* plain_stream_route(std::span<const morv_ir::StreamRoute> routes) {
  const auto found =
      std::ranges::find_if(routes, [](const morv_ir::StreamRoute& r) { return r.names.empty(); });
  return found == routes.end() ? nullptr : &*found;
}

// Sends a TLS alert that refuses the connection; a client that takes nothing more gets none.
void send_alert(tcp::socket& stream, std::string_view alert) noexcept {
  static_cast<void>(
      ::send(stream.native_handle(), alert.data(), alert.size(), MSG_NOSIGNAL | MSG_DONTWAIT));
}

// Whether the client has ended its side of the stream, for a reader that only peeks and so
// never reads the end itself.
bool hung_up(tcp::socket& stream) noexcept {
  pollfd fd{.fd = stream.native_handle(), .events = POLLRDHUP, .revents = 0};
  return ::poll(&fd, 1, 0) > 0 && (fd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// While a peeking reader waits for the rest of a ClientHello, the socket is reported readable
// only once more than the bytes already seen are there, as a socket whose bytes stay unread would
// otherwise be readable at once. Restored when the wait is over, for the TLS reads that follow.
class LowWater {
 public:
  explicit LowWater(tcp::socket& stream) noexcept : stream_(stream) {}
  LowWater(const LowWater&) = delete;
  LowWater& operator=(const LowWater&) = delete;
  ~LowWater() {
    if (raised_) set(1);
  }
  void wait_for(std::size_t bytes) noexcept {
    raised_ = true;
    set(static_cast<int>(bytes));
  }

 private:
  void set(int bytes) noexcept {
    static_cast<void>(
        ::setsockopt(stream_.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes));
  }
  tcp::socket& stream_;
  bool raised_ = false;
};

// Reads the client's ClientHello into the relay's buffer, under the header timeout, cut by the
// drain or to make room like a TLS handshake; the timer and the guards start only if it has to be
// waited for. With `peek` the bytes also stay in the socket, for a TLS handshake to read. None
// when the client went first.
asio::awaitable<std::optional<client_hello::Scan>> read_client_hello(
    const ProxyServer& handle, tcp::socket& stream, PassthroughRelay& relay,
    const morv_ir::SocketAddr& peer, bool peek) {
  const morv_ir::Globals& globals = handle.routing->config->globals;
  client_hello::Scan scan;
  std::optional<ConnTimer> timer;
  std::optional<HandshakeDrain> in_drain;
  std::optional<HandshakeWaiter> in_budget;
  LowWater low_water(stream);
  while (scan.status == client_hello::Status::NeedMore) {
    const std::size_t had = relay.received().size();
    const ssize_t n = peek ? relay.peek() : relay.receive();
    const int err = n < 0 ? errno : 0;
    if (n < 0 && err == EINTR) continue;
    if (relay.received().size() > had) {
      scan = client_hello::scan(relay.received());
      continue;
    }
    // Nothing new. A peek sees the client's end only as a hang-up beside the bytes it saw before.
    const bool more_to_come = n < 0 ? would_block(err) : n > 0 && !hung_up(stream);
    std::string why = n >= 0 ? "end of stream" : morv_core::IoError::from_errno(err).message();
    if (more_to_come) {
      if (!timer) {
        timer.emplace(stream);
        timer->arm(ConnTimer::Read, header_timeout(globals.client_header_timeout_secs));
        in_drain.emplace(*timer, handle.listener_drain());
        in_budget.emplace(stream, *timer);
      }
      if (peek && had > 0) low_water.wait_for(had + 1);
      auto [ec] =
          co_await stream.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (!ec) continue;
      // Cut to make room or by the drain: no timeout of the client's.
      const Drain* drain = handle.listener_drain();
      const bool cut = in_budget->evicted() || (drain != nullptr && drain->draining());
      if (timer->fired(ConnTimer::Read)) {
        why = "timed out";
        if (!cut) refusals::refused(refusals::Reason::ClientHelloTimeout, peer.to_string());
      } else {
        why = ec.message();
      }
    }
    server_events().debug("client left before its ClientHello", kv("peer", peer.to_string()),
                          kv("err", why));
    co_return std::nullopt;
  }
  co_return scan;
}

// Relays a connection whose ClientHello is read to the route of `side` that its server name
// selects; a ClientHello that is not one, or a name no route takes, ends the connection.
asio::awaitable<void> relay_by_hello(const ProxyServer& handle, tcp::socket& stream,
                                     PassthroughRelay& relay, const client_hello::Scan& scan,
                                     const morv_ir::SocketAddr& peer, RouteSide side) {
  if (scan.status != client_hello::Status::Complete) {
    server_events().debug("ClientHello refused", kv("peer", peer.to_string()),
                          kv("err", scan.problem));
    if (scan.status != client_hello::Status::NotTls) {
      send_alert(stream, client_hello::decode_error_alert());
    }
    co_return;
  }
  const std::string_view name = scan.server_name ? std::string_view(*scan.server_name) : "";
  const morv_ir::StreamRoute* route = choose_stream_route(listener_routes(handle), name, side);
  if (route == nullptr) {
    // Closed without an alert: a passthrough listener has no TLS session of its own to speak
    // for, and clients take a bare close as the refusal of the connection.
    server_events().debug("no route takes the TLS server name", kv("peer", peer.to_string()),
                          kv("server_name", name));
    co_return;
  }
  co_await relay_unopened(handle, relay, *route, peer);
}

// How closely a name of a listener's list takes a server name: an exact name most, then a
// wildcard by the length of its suffix, then Any; none when it does not take it.
std::optional<std::size_t> closeness(const morv_ir::ServerName& name,
                                     std::string_view server_name) {
  if (const auto* exact = std::get_if<morv_ir::ServerName::Exact>(&name.value)) {
    if (exact->name == server_name) return std::numeric_limits<std::size_t>::max();
  } else if (const auto* wild = std::get_if<morv_ir::ServerName::SuffixWildcard>(&name.value)) {
    const std::string_view suffix = wild->suffix;
    if (server_name.size() > suffix.size() && server_name.ends_with(suffix)) {
      return suffix.size() + 1;
    }
  } else if (std::holds_alternative<morv_ir::ServerName::Any>(name.value)) {
    return 0;
  }
  return std::nullopt;
}

// The closest that one name of `names` takes the server name; an empty list stands for any name.
std::optional<std::size_t> closest(std::span<const morv_ir::ServerName> names,
                                   std::string_view server_name) {
  if (names.empty()) return 0;
  std::optional<std::size_t> best;
  for (const morv_ir::ServerName& name : names) {
    const std::optional<std::size_t> c = closeness(name, server_name);
    if (c && (!best || *c > *best)) best = c;
  }
  return best;
}

}  // namespace

asio::awaitable<void> serve_terminated_stream(const ProxyServer& handle, TlsWire& secure,
                                              ConnTimer& timer, std::string_view server_name,
                                              const morv_ir::SocketAddr& peer) {
  const morv_ir::StreamRoute* route =
      choose_stream_route(listener_routes(handle), server_name, terminated_side(handle));
  if (route == nullptr) {
    server_events().debug("no route takes the TLS server name", kv("peer", peer.to_string()),
                          kv("server_name", server_name));
  } else {
    SessionIo client(secure);
    const metrics::OpenConnection open(metrics::Protocol::Tcp);
    const std::string_view nothing_read;
    co_await relay_to_route(handle, *route, client, nothing_read, peer);
  }
  co_await close_tls(secure, timer);
}

StreamRouteGate::StreamRouteGate(const ProxyServer& handle)
    : routes_(listener_routes(handle)), side_(terminated_side(handle)) {}

bool StreamRouteGate::takes(std::string_view server_name) const {
  return choose_stream_route(routes_, normal_server_name(server_name), side_) != nullptr;
}

const morv_ir::StreamRoute* choose_stream_route(std::span<const morv_ir::StreamRoute> routes,
                                                std::string_view server_name, RouteSide side) {
  if (server_name.empty()) return nullptr;
  const morv_ir::StreamRoute* best = nullptr;
  // The length of the best wildcard suffix so far; a route for any name ranks below them all.
  std::optional<std::size_t> best_suffix;
  for (const morv_ir::StreamRoute& route : routes) {
    if (side != RouteSide::All && route.passthrough != (side == RouteSide::Passthrough)) continue;
    for (const morv_ir::ServerName& name : route.names) {
      if (const auto* exact = std::get_if<morv_ir::ServerName::Exact>(&name.value)) {
        if (exact->name == server_name) return &route;
      } else if (const auto* wild = std::get_if<morv_ir::ServerName::SuffixWildcard>(&name.value)) {
        // The suffix keeps its leading ".", so that a label boundary precedes it.
        const std::string_view suffix = wild->suffix;
        if (server_name.size() > suffix.size() && server_name.ends_with(suffix) &&
            (!best_suffix || suffix.size() + 1 > *best_suffix)) {
          best = &route;
          best_suffix = suffix.size() + 1;
        }
      } else if (std::holds_alternative<morv_ir::ServerName::Any>(name.value) && !best_suffix) {
        best = &route;
        best_suffix = 0;
      }
    }
  }
  return best;
}

asio::awaitable<void> serve_passthrough(ProxyServer::Ptr handle, tcp::socket stream,
                                        morv_ir::SocketAddr peer) {
  boost::system::error_code ignored;
  stream.set_option(tcp::no_delay(true), ignored);
  const morv_ir::Globals& globals = handle->routing->config->globals;
  PassthroughRelay relay(stream, morv_core::seconds_capped(globals.send_timeout_secs));
  const DrainCut at_limit(handle->listener_drain(), stream);
  const metrics::OpenConnection open(metrics::Protocol::Tcp);
  const std::optional<client_hello::Scan> scan =
      co_await read_client_hello(*handle, stream, relay, peer, false);
  if (!scan) co_return;
  co_await relay_by_hello(*handle, stream, relay, *scan, peer, RouteSide::All);
}

asio::awaitable<bool> serve_passed_through(ProxyServer::Ptr handle, tcp::socket& stream,
                                           morv_ir::SocketAddr peer) {
  const morv_ir::IrConfig& config = *handle->routing->config;
  const morv_ir::Listener* listener = config.find_listener(handle->index);
  if (listener == nullptr || !listener->tls) co_return false;
  PassthroughRelay relay(stream, morv_core::seconds_capped(config.globals.send_timeout_secs));
  const DrainCut at_limit(handle->listener_drain(), stream);
  const std::optional<client_hello::Scan> scan =
      co_await read_client_hello(*handle, stream, relay, peer, true);
  if (!scan) co_return true;
  if (scan->status == client_hello::Status::Complete) {
    const std::string_view name = scan->server_name ? std::string_view(*scan->server_name) : "";
    if (!passes_through(*listener->tls, name)) co_return false;
    if (!relay.take_peeked()) co_return true;
  }
  boost::system::error_code ignored;
  stream.set_option(tcp::no_delay(true), ignored);
  const metrics::OpenConnection open(metrics::Protocol::Tcp);
  co_await relay_by_hello(*handle, stream, relay, *scan, peer, RouteSide::Passthrough);
  co_return true;
}

bool passes_through(const morv_ir::TlsConfig& tls, std::string_view server_name) {
  // A client that names no server gets the listener's own certificate.
  if (server_name.empty()) return false;
  const std::optional<std::size_t> passed = closest(tls.passthrough, server_name);
  if (!passed) return false;
  // Entries without names stand for every name, the least close of all.
  return std::ranges::none_of(tls.sni, [&](const morv_ir::SniCert& entry) {
    const std::optional<std::size_t> terminated = closest(entry.names, server_name);
    return terminated && *terminated >= *passed;
  });
}

RouteSide terminated_side(const ProxyServer& handle) {
  const morv_ir::Listener* listener = handle.routing->config->find_listener(handle.index);
  const bool mixed = listener != nullptr && listener->protocols.tls_passthrough && listener->tls;
  return mixed ? RouteSide::Terminated : RouteSide::All;
}

asio::awaitable<void> serve_tcp_stream(ProxyServer::Ptr handle, tcp::socket stream,
                                       morv_ir::SocketAddr peer) {
  boost::system::error_code ignored;
  stream.set_option(tcp::no_delay(true), ignored);
  const morv_ir::Globals& globals = handle->routing->config->globals;
  PassthroughRelay relay(stream, morv_core::seconds_capped(globals.send_timeout_secs));
  const DrainCut at_limit(handle->listener_drain(), stream);
  const metrics::OpenConnection open(metrics::Protocol::Tcp);
  const morv_ir::StreamRoute* route = plain_stream_route(listener_routes(*handle));
  if (route == nullptr) {
    server_events().debug("relayed stream refused: the listener has no route",
                          kv("peer", peer.to_string()));
    co_return;
  }
  co_await relay_unopened(*handle, relay, *route, peer);
}

}  // namespace morv_proxy::server::conn
