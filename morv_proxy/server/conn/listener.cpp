#include "morv_proxy/server/conn/listener.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "morv_core/duration.hpp"
#include "morv_core/event.hpp"
#include "morv_core/task.hpp"
#include "morv_core/yield.hpp"
#include "morv_engine/realip.hpp"
#include "morv_proxy/http/descriptors.hpp"
#include "morv_proxy/http/events.hpp"
#include "morv_proxy/refusals.hpp"
#include "morv_proxy/server/conn/budget.hpp"
#include "morv_proxy/server/conn/conn_http2.hpp"
#include "morv_proxy/server/conn/drain_cut.hpp"
#include "morv_proxy/server/conn/handshake_wait.hpp"
#include "morv_proxy/server/conn/misdirected.hpp"
#include "morv_proxy/server/conn/proxy_header.hpp"
#include "morv_proxy/server/conn/serve_io.hpp"
#include "morv_proxy/server/conn/stream_relay.hpp"
#include "morv_proxy/server/drain.hpp"
#include "morv_proxy/tls/server_tls.hpp"

namespace morv_proxy::server::conn {

using namespace morv_proxy::http;

using boost::asio::ip::tcp;
using boost::asio::ip::udp;
using morv_core::IoError;
using morv_core::event::kv;

// Who a listener's connections come from, as its configuration says when it starts: the PROXY
// header its peers open with, and the open connections a client may keep.
struct ClientGate {
  morv_ir::ProxyProtocol proxy_protocol = morv_ir::ProxyProtocol::Off;
  std::vector<morv_ir::IpCidr> proxy_trusted;
  std::uint32_t per_client = 0;
  ConnectionCounts* counts = nullptr;
  std::chrono::seconds header_limit{};
};

namespace {

namespace descriptors = morv_proxy::http::descriptors;

const morv_core::event::Target& host_events() {
  static const morv_core::event::Target target("morv_k8s::dataplane");
  return target;
}

std::atomic<std::uint64_t> CONNECTION_SERIAL{0};

// What a UDP listener's socket asks to hold of datagrams not yet read.
constexpr int kDatagramReceiveBuffer = 4 << 20;

// Turns of the loop an accepted connection is given to start waiting before the budget gives up
// on making room for the next one.
constexpr int kStartTurns = 3;

using morv_core::seconds_capped;

// One admitted connection in the listener's count, released when the connection task ends or is
// dropped with its generation.
class InFlight {
 public:
  explicit InFlight(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {
    count_->fetch_add(1, std::memory_order_relaxed);
  }
  InFlight(InFlight&& other) noexcept : count_(std::move(other.count_)) {}
  InFlight& operator=(InFlight&&) = delete;
  ~InFlight() {
    if (count_) count_->fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> count_;
};

// A connection in the count of its listener's drain, which it keeps alive.
struct ListenerHold {
  std::shared_ptr<Drain> drain;
  Drain::Connection counted;
};

boost::asio::awaitable<void> connection_task(
    ProxyServer::Ptr handle, tcp::socket stream, morv_ir::SocketAddr peer,
    [[maybe_unused]] InFlight count, [[maybe_unused]] ConnectionBudget::Place place,
    [[maybe_unused]] Drain::Connection in_drain, [[maybe_unused]] ListenerHold in_listener,
    std::shared_ptr<const ClientGate> gate,
    [[maybe_unused]] std::optional<ConnectionCounts::Hold> in_listener_count) {
  std::optional<ConnectionCounts::Hold> in_client_count;
  if (gate) {
    if (gate->proxy_protocol != morv_ir::ProxyProtocol::Off) {
      // Only a balancer the operator trusts may name the client; anyone else could pass for
      // any address.
      if (!morv_engine::realip::trusted(gate->proxy_trusted, peer.ip())) {
        refusals::refused(refusals::Reason::ProxyHeaderUntrusted, peer.to_string());
        co_return;
      }
      const std::optional<std::optional<morv_ir::SocketAddr>> client =
          co_await proxy_header::read(stream, gate->proxy_protocol, gate->header_limit);
      if (!client) {
        refusals::refused(refusals::Reason::ProxyHeaderMalformed, peer.to_string());
        co_return;
      }
      if (*client) peer = **client;
    }
    if (gate->per_client != 0) {
      in_client_count = gate->counts->take(peer.ip(), gate->per_client);
      if (!in_client_count) {
        refusals::refused(refusals::Reason::ClientConnectionLimit, peer.to_string());
        co_return;
      }
    }
  }
  co_await serve_connection(std::move(handle), std::move(stream), peer);
}

boost::asio::awaitable<void> pause(std::chrono::milliseconds period) {
  const auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor);
  timer.expires_after(period);
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

// Closes the listener's own descriptor when the drain begins; the shared socket stays open for
// the newer generation or listener on the same address.
class StopAccepting final : public Drain::Member {
 public:
  StopAccepting(Drain* drain, tcp::acceptor& acceptor) noexcept
      : Member(drain), acceptor_(acceptor) {}
  void on_drain() override {
    // Released rather than closed: the event loop must stop watching the socket itself, which
    // closing one of its descriptors would not do while the newer generation holds another.
    boost::system::error_code ec;
    const int fd = acceptor_.release(ec);
    if (ec) {
      acceptor_.close(ec);
    } else {
      ::close(fd);
    }
  }

 private:
  tcp::acceptor& acceptor_;
};

// The wire of a plain connection, after the bytes its HTTP/1 reader took before it saw the
// HTTP/2 preface.
class PrefacedIo final : public Http2Io {
 public:
  PrefacedIo(SendTimeout& wire, std::string received)
      : wire_(wire), received_(std::move(received)) {}

  boost::asio::awaitable<morv_core::IoResult<std::size_t>> read_some(
      boost::asio::mutable_buffer buffer) override {
    if (taken_ < received_.size()) {
      const std::size_t n = std::min(buffer.size(), received_.size() - taken_);
      std::memcpy(buffer.data(), received_.data() + taken_, n);
      taken_ += n;
      // Not held for the rest of the connection.
      if (taken_ == received_.size()) {
        std::string().swap(received_);
        taken_ = 0;
      }
      co_return n;
    }
    co_return co_await wire_.read_some(buffer);
  }
  boost::asio::awaitable<morv_core::IoResult<void>> write_all(
      boost::asio::const_buffer bytes) override {
    const std::array<boost::asio::const_buffer, 1> slices{bytes};
    co_return co_await wire_.write_all(slices);
  }
  void close_send() noexcept override { wire_.shutdown_send(); }

 private:
  SendTimeout& wire_;
  std::string received_;
  std::size_t taken_ = 0;
};

// HTTP/2 with prior knowledge on a plain listener, once the HTTP/1 reader has seen the preface
// and let go of its memory: the connection was counted as HTTP/1 until then. A frame of its own,
// so that a plain HTTP/1 connection's frame holds nothing of it.
boost::asio::awaitable<void> serve_h2c(SendTimeout& wire, ConnTimer& timer,
                                       const Http2Settings& settings, ConnService& service,
                                       std::optional<metrics::OpenConnection>& open,
                                       std::string received) {
  open.reset();
  open.emplace(metrics::Protocol::Http2);
  service.as_http2();
  PrefacedIo io(wire, std::move(received));
  co_await serve_http2(io, timer, settings, service);
}

morv_core::IoResult<tcp::acceptor> adopt(const boost::asio::any_io_executor& executor,
                                         const morv_ir::SocketAddr& addr, int fd) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.assign(addr.is_v4() ? tcp::v4() : tcp::v6(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(IoError::from_errno(ec.value()));
  }
  return acceptor;
}

morv_core::IoResult<udp::socket> adopt_datagram(const boost::asio::any_io_executor& executor,
                                                const morv_ir::SocketAddr& addr, int fd) {
  udp::socket socket(executor);
  boost::system::error_code ec;
  socket.assign(addr.is_v4() ? udp::v4() : udp::v6(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(IoError::from_errno(ec.value()));
  }
  return socket;
}

}  // namespace

std::uint64_t next_connection_id() noexcept {
  return CONNECTION_SERIAL.fetch_add(1, std::memory_order_relaxed) + 1;
}

morv_core::IoResult<tcp::acceptor> bind_listener(const boost::asio::any_io_executor& executor,
                                                 const morv_ir::SocketAddr& addr, bool reuse_port) {
  sockaddr_storage storage{};
  const std::size_t len = addr.to_sockaddr(storage);
  const int family = addr.is_v4() ? AF_INET : AF_INET6;
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      (reuse_port && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&storage), static_cast<socklen_t>(len)) != 0 ||
      ::listen(fd, kListenBacklog) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(IoError::from_errno(err));
  }
  return adopt(executor, addr, fd);
}

morv_core::IoResult<udp::socket> bind_datagram(const boost::asio::any_io_executor& executor,
                                               const morv_ir::SocketAddr& addr, bool reuse_port) {
  sockaddr_storage storage{};
  const std::size_t len = addr.to_sockaddr(storage);
  const int family = addr.is_v4() ? AF_INET : AF_INET6;
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      (reuse_port && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&storage), static_cast<socklen_t>(len)) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(IoError::from_errno(err));
  }
  // Room for a burst of datagrams while the worker is busy; the kernel gives at most
  // net.core.rmem_max, and takes the memory only while datagrams wait.
  static_cast<void>(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kDatagramReceiveBuffer,
                                 sizeof kDatagramReceiveBuffer));
  return adopt_datagram(executor, addr, fd);
}

ListenSocket::~ListenSocket() {
  const int fd = fd_.load(std::memory_order_acquire);
  if (fd >= 0) ::close(fd);
}

morv_core::IoResult<tcp::acceptor> ListenSocket::open(
    const boost::asio::any_io_executor& executor) {
  if (const int shared = fd_.load(std::memory_order_acquire); shared >= 0) {
    // The same socket under another descriptor: closing ours leaves the socket to the others.
    const int fd = ::fcntl(shared, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(IoError::from_errno(errno));
    return adopt(executor, addr_, fd);
  }
  auto bound = bind_listener(executor, addr_, reuse_port_);
  if (bound) share(bound->native_handle());
  return bound;
}

morv_core::IoResult<udp::socket> ListenSocket::open_datagram(
    const boost::asio::any_io_executor& executor) {
  if (const int shared = fd_.load(std::memory_order_acquire); shared >= 0) {
    const int fd = ::fcntl(shared, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(IoError::from_errno(errno));
    return adopt_datagram(executor, addr_, fd);
  }
  auto bound = bind_datagram(executor, addr_, reuse_port_);
  if (bound) share(bound->native_handle());
  return bound;
}

void ListenSocket::share(int bound) noexcept {
  const int copy = ::fcntl(bound, F_DUPFD_CLOEXEC, 0);
  if (copy >= 0) {
    int expected = -1;
    if (!fd_.compare_exchange_strong(expected, copy, std::memory_order_acq_rel)) ::close(copy);
  }
}

boost::asio::awaitable<bool> open_retrying(
    const ListenSocket& socket, const Drain* drain,
    const std::function<std::optional<morv_core::IoError>()>& attempt, const BindObserver& on_bind,
    bool speaks) {
  // An address that is not on the host yet (a pool address that moves here on fail-over) is
  // tried again soon, so that it is served as soon as it comes; the line saying so backs off,
  // 100 ms doubling to 30 s between lines, so that a long wait does not flood the log.
  using std::chrono::steady_clock;
  steady_clock::time_point next_report = steady_clock::now();
  std::chrono::milliseconds quiet{0};
  while (drain == nullptr || !drain->draining()) {
    const std::optional<IoError> failed = attempt();
    if (!failed) {
      if (on_bind) on_bind(nullptr);
      co_return true;
    }
    if (on_bind) on_bind(&*failed);
    if (const auto now = steady_clock::now(); speaks && now >= next_report) {
      host_events().warn("bind failed; retrying", kv("addr", socket.addr().to_string()),
                         kv("err", failed->message()));
      quiet = std::min(quiet == quiet.zero() ? kBindReportFirst : quiet * 2, kBindReportCap);
      next_report = now + quiet;
    }
    co_await pause(kBindRetry);
  }
  co_return false;
}

boost::asio::awaitable<void> run_listener(std::shared_ptr<ListenSocket> socket,
                                          ProxyServer::Ptr handle, BindObserver on_bind,
                                          bool speaks, std::shared_ptr<AcceptSpread> spread,
                                          std::size_t lane) {
  const auto executor = co_await boost::asio::this_coro::executor;
  std::optional<tcp::acceptor> acceptor;
  const auto attempt = [&]() -> std::optional<IoError> {
    auto opened = socket->open(executor);
    if (!opened) return opened.error();
    acceptor.emplace(std::move(*opened));
    return std::nullopt;
  };
  const bool opened =
      co_await open_retrying(*socket, handle->listener_drain(), attempt, on_bind, speaks);
  if (opened) {
    co_await accept_loop(std::move(handle), std::move(*acceptor), std::move(spread), lane);
  }
}

// The accept loop's state, kept apart from its frame so that sockets handed over by other worker
// threads are admitted with it too, on this thread, even after the loop has stopped accepting.
class Intake {
 public:
  Intake(ProxyServer::Ptr listener, tcp protocol, boost::asio::any_io_executor loop)
      : executor(std::move(loop)),
        protocol_(protocol),
        // From the configuration the listener started with: live changes do not move it. Each
        // worker thread counts its own connections of the listener against it.
        limit_(listener->routing->config->globals.worker_connections),
        drain_(current_drain()),
        own_(listener->drain),
        budget_(ConnectionBudget::process()),
        waiting_(boost::asio::use_service<WaitingConnections>(
            boost::asio::query(this->executor, boost::asio::execution::context))),
        counts_(metrics::current()) {
    if (const morv_ir::Listener* l = listener->routing->config->find_listener(listener->index)) {
      listener_limit_ = l->max_conns;
      if (l->max_conns != 0 || l->max_conns_per_client != 0) {
        open_counts_ = &ConnectionCounts::of(l->addr);
      }
      if (l->proxy_protocol != morv_ir::ProxyProtocol::Off || l->max_conns_per_client != 0) {
        gate_ = std::make_shared<const ClientGate>(ClientGate{
            l->proxy_protocol, l->proxy_trusted, l->max_conns_per_client, open_counts_,
            header_timeout(listener->routing->config->globals.client_header_timeout_secs)});
      }
    }
    // Between connections the listener keeps no routing snapshot: a listener that takes no
    // connection for a while would otherwise keep a whole replaced configuration alive, one for
    // every listener last used at a different version. The handle bound to the newest snapshot
    // lives as long as the connections that use it.
    handle_ = ProxyServer::without_routing(*listener);
  }

  // The listener's connections open on this thread, those being admitted included.
  std::size_t load() const noexcept { return handle_->in_flight->load(std::memory_order_relaxed); }

  // Admits the accepted socket `fd` (closed when it is not) and serves it in a task of its own.
  boost::asio::awaitable<void> admit(int fd, morv_ir::SocketAddr peer) {
    // Before the budget is asked, which may close an idle connection to make room.
    std::optional<ConnectionCounts::Hold> in_listener_count;
    if (listener_limit_ != 0) {
      in_listener_count = open_counts_->take(listener_limit_);
      if (!in_listener_count) {
        refusals::refused(refusals::Reason::ListenerConnectionLimit, peer.to_string());
        ::close(fd);
        co_return;
      }
    }
    const std::size_t in_flight = handle_->in_flight->load(std::memory_order_relaxed);
    // Past the descriptor share, backend connections hold what the budget left for clients (a
    // budget set above what the descriptors allow, or many backend connections per client): the
    // descriptors kept for the controller are not given to a client.
    const bool listener_full =
        (limit_ != 0 && in_flight >= limit_) || descriptors::held() >= descriptors::share();
    bool admitted = !listener_full && waiting_.make_room(budget_);
    // The connections accepted just before may not have begun to wait yet, which takes them
    // two turns of the loop: only then can they make room.
    for (int turn = 0; !listener_full && !admitted && turn < kStartTurns; ++turn) {
      co_await morv_core::yield_turn();
      admitted = waiting_.make_room(budget_);
    }
    if (!admitted) {
      // Counted before the client can see the close.
      refusals::refused(refusals::Reason::ConnectionBudget, peer.to_string());
      ::close(fd);
      co_return;
    }
    tcp::socket stream(executor);
    boost::system::error_code ec;
    stream.assign(protocol_, fd, ec);
    if (ec) {
      ::close(fd);
      co_return;
    }
    ProxyServer::Ptr slot = shared_.lock();
    ProxyServer::Ptr bound = ProxyServer::bound_to_live_snapshot(handle_, slot);
    shared_ = slot;
    // Taken between a change that removed the listener and the moment it stops accepting: closed
    // as the listener's backlog is when it does.
    if (!bound) co_return;
    if (counts_ != nullptr) counts_->accepted().add();
    InFlight count(handle_->in_flight);
    ConnectionBudget::Place place(budget_);
    boost::asio::co_spawn(
        executor,
        connection_task(std::move(bound), std::move(stream), peer, std::move(count),
                        std::move(place), Drain::Connection(drain_),
                        ListenerHold{own_, Drain::Connection(own_.get())}, gate_,
                        std::move(in_listener_count)),
        morv_core::task::logged(server_events(), "connection"));
  }

  const boost::asio::any_io_executor executor;
  // While sockets handed to this thread are on their way after its lane closed: the thread's
  // drain, which stops the event loop when it ends, must wait for them.
  std::optional<Drain::Connection> awaited;
  Drain* drain() const noexcept { return drain_; }

 private:
  const tcp protocol_;
  const std::uint64_t limit_;
  // The thread's drain ends the thread once its last connection has ended; the listener's (the
  // same without one of its own) stops this listener alone.
  Drain* const drain_;
  const std::shared_ptr<Drain> own_;
  ConnectionBudget& budget_;
  WaitingConnections& waiting_;
  metrics::GenerationCounts* const counts_;
  std::shared_ptr<const ClientGate> gate_;
  std::uint32_t listener_limit_ = 0;
  ConnectionCounts* open_counts_ = nullptr;
  ProxyServer::Ptr handle_;
  std::weak_ptr<const ProxyServer> shared_;
};

namespace {

// An accepted descriptor on its way to another thread, closed if it never gets there (the
// thread's event loop ended first).
class HandedSocket {
 public:
  explicit HandedSocket(int fd) noexcept : fd_(fd) {}
  HandedSocket(HandedSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  HandedSocket& operator=(HandedSocket&&) = delete;
  ~HandedSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

boost::asio::awaitable<void> admit_handed(std::shared_ptr<Intake> intake, int fd,
                                          morv_ir::SocketAddr peer,
                                          [[maybe_unused]] Drain::Connection keep) {
  co_await intake->admit(fd, peer);
}

// A lane of the spread while its accept loop runs: closed when the listener drains (the sockets
// on their way are still served) or the loop is dropped with its event loop.
class SpreadLane final : public Drain::Member {
 public:
  SpreadLane(Drain* drain, std::shared_ptr<AcceptSpread> spread, std::size_t lane,
             std::shared_ptr<Intake> intake)
      : Member(drain), spread_(std::move(spread)), lane_(lane) {
    if (spread_) spread_->open(lane_, std::move(intake));
  }
  SpreadLane(const SpreadLane&) = delete;
  SpreadLane& operator=(const SpreadLane&) = delete;
  ~SpreadLane() override {
    if (spread_) spread_->close(lane_, false);
  }
  void on_drain() override {
    if (spread_) spread_->close(lane_, true);
  }

 private:
  std::shared_ptr<AcceptSpread> spread_;
  std::size_t lane_;
};

}  // namespace

void AcceptSpread::open(std::size_t lane, std::shared_ptr<Intake> intake) {
  Lane& l = lanes_.at(lane);
  const std::lock_guard lock(l.mu);
  l.intake = std::move(intake);
  l.open = true;
}

void AcceptSpread::close(std::size_t lane, bool hold) noexcept {
  Lane& l = lanes_[lane];
  const std::lock_guard lock(l.mu);
  if (!l.open) return;
  l.open = false;
  if (hold && l.pending != 0) l.intake->awaited.emplace(l.intake->drain());
  l.intake.reset();
}

void AcceptSpread::arrived(std::size_t lane, Intake& intake) noexcept {
  Lane& l = lanes_[lane];
  const std::lock_guard lock(l.mu);
  if (--l.pending == 0 && !l.open) intake.awaited.reset();
}

bool AcceptSpread::hand_off(std::size_t from, int fd, const morv_ir::SocketAddr& peer) {
  std::size_t mine = 0;
  std::size_t least = 0;
  std::optional<std::size_t> to;
  for (std::size_t i = 0; i < lanes_.size(); ++i) {
    Lane& l = lanes_[i];
    const std::lock_guard lock(l.mu);
    if (!l.open) continue;
    const std::size_t load = l.intake->load() + l.pending;
    if (i == from) {
      mine = load;
    } else if (!to || load < least) {
      to = i;
      least = load;
    }
  }
  if (!to || mine < least + kSpreadMargin) return false;
  Lane& l = lanes_[*to];
  const std::lock_guard lock(l.mu);
  // Its listener began to drain since it was weighed.
  if (!l.open) return false;
  std::shared_ptr<Intake> intake = l.intake;
  const boost::asio::any_io_executor executor = intake->executor;
  boost::asio::post(executor, [self = shared_from_this(), lane = *to, intake = std::move(intake),
                               socket = HandedSocket(fd), peer]() mutable {
    // Counted in the thread's drain before the lane lets its wait go.
    Drain::Connection keep(intake->drain());
    self->arrived(lane, *intake);
    Intake& taker = *intake;
    boost::asio::co_spawn(taker.executor,
                          admit_handed(std::move(intake), socket.release(), peer, std::move(keep)),
                          morv_core::task::logged(server_events(), "handed connection"));
  });
  ++l.pending;
  return true;
}

boost::asio::awaitable<void> accept_loop(ProxyServer::Ptr handle, tcp::acceptor acceptor,
                                         std::shared_ptr<AcceptSpread> spread, std::size_t lane) {
  const auto executor = co_await boost::asio::this_coro::executor;
  // Outlives the members below, which leave it as they go.
  const std::shared_ptr<Drain> own = handle->drain;
  const StopAccepting stop(handle->listener_drain(), acceptor);
  boost::asio::use_service<WaitingConnections>(
      boost::asio::query(executor, boost::asio::execution::context))
      .enrol(executor);
  auto intake = std::make_shared<Intake>(handle, acceptor.local_endpoint().protocol(), executor);
  // With one lane there is nobody to hand to.
  if (spread && spread->lanes() < 2) spread.reset();
  const SpreadLane in_spread(handle->listener_drain(), spread, lane, intake);
  handle.reset();
  while (acceptor.is_open()) {
    sockaddr_storage storage{};
    socklen_t len = sizeof storage;
    const int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&storage), &len,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        co_await acceptor.async_wait(tcp::acceptor::wait_read,
                                     boost::asio::as_tuple(boost::asio::use_awaitable));
        continue;
      }
      // The client gave up before it was accepted: nothing to report.
      if (err == EINTR || err == ECONNABORTED) continue;
      // Out of descriptors, a client can make this happen as often as it connects: counted, and
      // said at most once a second. The connection waits in the backlog for the next attempt.
      refusals::refused(refusals::Reason::AcceptFailed, {}, IoError::from_errno(err).message());
      co_await pause(kAcceptPause);
      continue;
    }
    const auto peer =
        morv_ir::SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&storage))
            .value_or(morv_ir::SocketAddr{});
    if (spread && spread->hand_off(lane, fd, peer)) continue;
    co_await intake->admit(fd, peer);
  }
}

Http1Settings http1_settings(std::uint64_t keepalive_timeout_secs,
                             std::uint64_t client_header_timeout_secs) {
  Http1Settings s;
  const std::chrono::seconds head = header_timeout(client_header_timeout_secs);
  if (keepalive_timeout_secs == 0) {
    s.keep_alive = false;
    s.header_timeout = head;
  } else {
    s.header_timeout = std::min(head, seconds_capped(keepalive_timeout_secs));
  }
  return s;
}

namespace {

// A TLS connection, in a frame of its own so that a plain connection's does not hold a TLS stream
// and the state of its handshake while it waits for its next request.
boost::asio::awaitable<void> serve_tls_connection(const ProxyServer::Ptr& handle,
                                                  tcp::socket& stream, morv_ir::SocketAddr peer,
                                                  const morv_ir::Listener* listener,
                                                  ConnTimer& timer, SendTimeout& wire,
                                                  ConnFacts facts, const Http1Settings& settings,
                                                  const Http2Settings& h2) {
  const morv_ir::Globals& globals = handle->routing->config->globals;
  TlsWire secure(wire, handle->tls->context().native_handle());
  std::optional<StreamRouteGate> gate;
  if (listener != nullptr && listener->protocols.tls_stream) {
    gate.emplace(*handle);
    tls::set_server_name_gate(secure.native_handle(), *gate);
  }
  // A client that never finishes its handshake must not hold its connection slot for ever.
  timer.arm(ConnTimer::Read, header_timeout(globals.client_header_timeout_secs));
  std::optional<HandshakeDrain> in_drain(std::in_place, timer, handle->listener_drain());
  std::optional<HandshakeWaiter> in_budget(std::in_place, stream, timer);
  const boost::system::error_code ec = co_await secure.handshake();
  const Drain* drain = handle->listener_drain();
  // Cut to make room or by the drain: no timeout of the client's.
  const bool cut = in_budget->evicted() || (drain != nullptr && drain->draining());
  in_drain.reset();
  in_budget.reset();
  // The deadline ends the handshake by cancelling it; say so rather than "Operation canceled".
  const bool timed_out = timer.fired(ConnTimer::Read) || timer.fired(ConnTimer::Write);
  timer.disarm(ConnTimer::Read);
  if (ec && timed_out && !cut) {
    refusals::refused(refusals::Reason::HandshakeTimeout, peer.to_string());
  }
  if (ec) {
    server_events().debug("TLS handshake failed", kv("peer", peer.to_string()),
                          kv("err", timed_out ? std::string("timed out") : ec.message()));
    co_return;
  }
  // Only connections that can carry a request take an id, so that failed handshakes leave no
  // gaps between the ids of the requests logged.
  facts.serial = next_connection_id();
  const tls::Negotiated negotiated = tls::negotiated(secure.native_handle());
  if (negotiated.server_name) facts.server_name = normal_server_name(*negotiated.server_name);
  if (listener != nullptr && listener->protocols.tls_stream) {
    const std::string name = facts.server_name.value_or(std::string());
    co_await serve_terminated_stream(*handle, secure, timer, name, peer);
    co_return;
  }
  if (handle->client_trust) {
    if (const auto refusal = tls::client_refusal(secure.native_handle())) {
      facts.refused.emplace(*refusal);
    }
  }
  if (negotiated.h2()) {
    const metrics::OpenConnection open(metrics::Protocol::Http2);
    ConnService service(handle, std::move(facts));
    service.as_http2();
    co_await serve_http2(secure, timer, h2, service);
    co_return;
  }
  const metrics::OpenConnection open(metrics::Protocol::Http1);
  ConnService service(handle, std::move(facts));
  co_await serve_http1(secure, timer, settings, service);
}

}  // namespace

boost::asio::awaitable<void> serve_connection(ProxyServer::Ptr handle, tcp::socket stream,
                                              morv_ir::SocketAddr peer) {
  const morv_ir::Listener* listener = handle->routing->config->find_listener(handle->index);
  if (listener != nullptr && listener->protocols.tls_passthrough) {
    if (!listener->tls) {
      co_await serve_passthrough(std::move(handle), std::move(stream), peer);
      co_return;
    }
    // Beside terminated TLS: the ClientHello's server name says whether this one is relayed.
    const bool served = co_await serve_passed_through(handle, stream, peer);
    if (served) co_return;
  }
  if (listener != nullptr && listener->protocols.tcp) {
    co_await serve_tcp_stream(std::move(handle), std::move(stream), peer);
    co_return;
  }
  boost::system::error_code ignored;
  stream.set_option(tcp::no_delay(true), ignored);
  const DrainCut at_limit(handle->listener_drain(), stream);
  const morv_ir::Globals& globals = handle->routing->config->globals;
  const bool tls = handle->tls != nullptr;
  std::shared_ptr<sendfile::Queue> queue;
  if (!tls && handle->file_io.is_inline()) queue = std::make_shared<sendfile::Queue>();
  ConnTimer timer(stream);
  SendTimeout wire(stream, timer, seconds_capped(globals.send_timeout_secs), queue);
  ConnFacts facts;
  facts.client = peer;
  facts.scheme = tls ? "https" : "http";
  facts.keepalive_requests = globals.keepalive_requests;
  const Http1Settings settings =
      http1_settings(globals.keepalive_timeout_secs, globals.client_header_timeout_secs);

  // HTTP/2 has no connection header to end keep-alive with.
  Http2Settings h2 =
      http2_settings(globals.keepalive_timeout_secs, globals.client_header_timeout_secs);
  // Streams whose windows stay closed write nothing, so the wire's own timer never sees them.
  h2.send_timeout = seconds_capped(globals.send_timeout_secs);

  if (!tls) {
    facts.serial = next_connection_id();
    std::optional<metrics::OpenConnection> open(std::in_place, metrics::Protocol::Http1);
    ConnService service(handle, std::move(facts), queue);
    std::string preface;
    Http1Settings plain = settings;
    plain.prior_knowledge = &preface;
    co_await serve_http1(wire, timer, plain, service);
    if (!preface.empty()) {
      co_await serve_h2c(wire, timer, h2, service, open, std::move(preface));
    }
    co_return;
  }

  co_await serve_tls_connection(handle, stream, peer, listener, timer, wire, std::move(facts),
                                settings, h2);
}

}  // namespace morv_proxy::server::conn
