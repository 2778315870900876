#include "morv_proxy/server/conn/udp_relay.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <list>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "morv_core/event.hpp"
#include "morv_core/task.hpp"
#include "morv_core/yield.hpp"
#include "morv_engine/upstream.hpp"
#include "morv_proxy/http/descriptors.hpp"
#include "morv_proxy/http/events.hpp"
#include "morv_proxy/http/locals.hpp"
#include "morv_proxy/metrics.hpp"
#include "morv_proxy/refusals.hpp"
#include "morv_proxy/server/conn/relay_share.hpp"
#include "morv_proxy/upstream/attempt.hpp"
#include "morv_proxy/upstream/failover.hpp"

namespace morv_proxy::server::conn {

using namespace morv_proxy::http;
using namespace morv_proxy::upstream;

namespace {

namespace descriptors = morv_proxy::http::descriptors;

namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;
using morv_core::IoError;
using morv_core::event::kv;
using morv_core::event::Level;

// Holds any UDP payload, IPv6's largest included, so that no datagram is cut.
constexpr std::size_t kMaxDatagram = 65536;
// Datagrams taken from a socket with one system call. The buffer of each is touched only as far
// as its datagram goes, so the memory in use is what the datagrams need.
constexpr unsigned kBatch = 16;

// A client's address and port as the map of sessions keys them.
struct ClientKey {
  std::array<std::uint8_t, 16> ip{};
  std::uint32_t scope = 0;
  std::uint16_t port = 0;
  std::uint8_t family = 0;
  friend bool operator==(const ClientKey&, const ClientKey&) = default;
};

std::uint64_t mix(std::uint64_t x) noexcept {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

struct ClientKeyHash {
  std::size_t operator()(const ClientKey& k) const noexcept {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    std::memcpy(&high, k.ip.data(), sizeof high);
    std::memcpy(&low, k.ip.data() + sizeof high, sizeof low);
    const std::uint64_t rest = (std::uint64_t{k.scope} << 24) ^ (std::uint64_t{k.port} << 8) ^
                               std::uint64_t{k.family};
    return static_cast<std::size_t>(mix(high ^ mix(low ^ mix(rest))));
  }
};

std::optional<ClientKey> key_of(const sockaddr_storage& from) {
  ClientKey key;
  if (from.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(from);
    std::memcpy(key.ip.data(), &a.sin_addr, sizeof a.sin_addr);
    key.port = a.sin_port;
    key.family = 4;
    return key;
  }
  if (from.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(from);
    std::memcpy(key.ip.data(), &a.sin6_addr, sizeof a.sin6_addr);
    key.scope = a.sin6_scope_id;
    key.port = a.sin6_port;
    key.family = 6;
    return key;
  }
  return std::nullopt;
}

std::string shown(const sockaddr_storage& addr) {
  const auto parsed = morv_ir::SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&addr));
  return parsed ? parsed->to_string() : std::string();
}

// Counts a datagram that no session takes, and says so on a line of its own at debug level: the
// counted line of the reason comes at most once a second.
void dropped(refusals::Reason reason, const sockaddr_storage& from, std::string_view err = {}) {
  const std::string peer = shown(from);
  refusals::refused(reason, peer, err);
  if (server_events().enabled(Level::Debug)) {
    server_events().debug("UDP datagram dropped", kv("peer", peer),
                          kv("reason", refusals::label(reason)));
  }
}

// What the listener relays to, as of one routing version: the upstream of its server's stream
// route. No upstream: the datagrams are dropped.
struct Target {
  std::uint64_t version = 0;
  UpstreamStatePtr upstream;
  morv_ir::LbPolicy policy;
  std::uint32_t refused_share = 0;
  // Sources no session is opened for, as the relay's own answers would come back from them as new
  // datagrams without end: the endpoints of every UDP listener's route (read live, as endpoints
  // change without a new routing) and the addresses of the UDP listeners themselves.
  std::vector<UpstreamStatePtr> relayed;
  std::vector<morv_ir::SocketAddr> listeners;
};

// The addresses of the host's interfaces, loopback's among them.
std::vector<morv_ir::IpAddr> interface_addresses() {
  std::vector<morv_ir::IpAddr> out;
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return out;
  for (const ifaddrs* i = all; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    if (const auto a = morv_ir::SocketAddr::from_sockaddr(i->ifa_addr)) {
      out.push_back(a->ip().unmapped());
    }
  }
  ::freeifaddrs(all);
  return out;
}

// The addresses a socket bound to `addr` receives on: the address itself, or, for an unspecified
// one, every address of the host on its port (both families: an IPv6 socket that is not IPv6-only
// takes IPv4 datagrams as well). `host` is filled on first need.
void add_listener_addresses(const morv_ir::SocketAddr& addr,
                            std::optional<std::vector<morv_ir::IpAddr>>& host,
                            std::vector<morv_ir::SocketAddr>& out) {
  if (!addr.ip().is_unspecified()) {
    out.emplace_back(addr.ip().unmapped(), addr.port());
    return;
  }
  if (!host) host = interface_addresses();
  for (const morv_ir::IpAddr& ip : *host) out.emplace_back(ip, addr.port());
}

class UdpListener;

struct UdpSession {
  explicit UdpSession(const asio::any_io_executor& executor) : socket(executor) {}

  // Connected to the endpoint.
  udp::socket socket;
  ClientKey key;
  sockaddr_storage client{};
  socklen_t client_len = 0;
  morv_ir::SocketAddr client_addr;
  morv_ir::SocketAddr endpoint;
  // The upstream, routing version and endpoint generation at which the endpoint was last known
  // to be in the route's upstream.
  UpstreamStatePtr upstream;
  std::uint64_t version = 0;
  std::uint64_t pool_generation = 0;
  Clock::time_point last;
  // Null once the session has ended.
  UdpListener* listener = nullptr;
  std::list<std::shared_ptr<UdpSession>>::iterator place;
  std::optional<descriptors::Held> held;
  // Counted among the open connections while the session lasts.
  std::optional<metrics::OpenConnection> open;
};

// The datagrams taken from a socket with one system call, and the buffer they are read into.
struct Batch {
  Batch() : buffer(std::make_unique_for_overwrite<char[]>(kBatch * kMaxDatagram)) {}

  // Points the messages at the buffer, with room for the senders' addresses when `named`.
  void prepare(bool named) {
    for (unsigned i = 0; i < kBatch; ++i) {
      iov[i] = iovec{buffer.get() + i * kMaxDatagram, kMaxDatagram};
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      if (named) {
        msgs[i].msg_hdr.msg_name = &names[i];
        msgs[i].msg_hdr.msg_namelen = sizeof names[i];
      }
    }
  }
  const char* data(std::size_t i) const noexcept { return buffer.get() + i * kMaxDatagram; }

  std::unique_ptr<char[]> buffer;
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iov{};
  std::array<sockaddr_storage, kBatch> names{};
};

}  // namespace

class UdpSessions {
 public:
  UdpSessions(const asio::any_io_executor& executor, const UdpSettings& config, std::size_t room)
      : settings(config), share(std::max<std::size_t>(room, 1)), expiry(executor) {}

  // Least recently active first.
  void touch(UdpSession& session) {
    session.last = now;
    lru.splice(lru.end(), lru, session.place);
  }

  const UdpSettings settings;
  const std::size_t share;
  std::list<std::shared_ptr<UdpSession>> lru;
  // Fires when the least recently active session has been idle for the idle time.
  asio::steady_timer expiry;
  // The time of the batch being relayed.
  Clock::time_point now = Clock::now();
  // One for the listeners' sockets and one for the sessions': a session's task may start to read
  // while a listener's batch is being relayed.
  Batch from_clients;
  Batch to_clients;
};

namespace {

void end_session(UdpSession& session, std::string_view why);

// One worker's side of a UDP listener: its socket and the sessions of its clients.
class UdpListener {
 public:
  UdpListener(std::shared_ptr<Runtime> runtime, const morv_ir::SocketAddr& addr, udp::socket socket,
              std::shared_ptr<UdpSessions> table)
      : runtime_(std::move(runtime)),
        addr_(addr),
        socket_(std::move(socket)),
        table_(std::move(table)) {}
  UdpListener(const UdpListener&) = delete;
  UdpListener& operator=(const UdpListener&) = delete;
  ~UdpListener() { stop(); }

  asio::awaitable<void> serve() {
    const int fd = socket_.native_handle();
    Batch& batch = table_->from_clients;
    while (!stopping_) {
      batch.prepare(true);
      const int n = ::recvmmsg(fd, batch.msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (n < 0) {
        const int err = errno;
        if (would_block(err)) {
          co_await socket_.async_wait(udp::socket::wait_read,
                                      asio::as_tuple(asio::use_awaitable));
          continue;
        }
        if (err != EINTR) {
          server_events().debug("UDP receive failed", kv("addr", addr_.to_string()),
                                kv("err", IoError::from_errno(err).message()));
        }
        co_await morv_core::yield_turn();
        continue;
      }
      table_->now = Clock::now();
      for (std::size_t i = 0; i < static_cast<std::size_t>(n) && !stopping_; ++i) {
        from_client(batch.names[i], batch.data(i), batch.msgs[i].msg_len);
      }
      // A full batch: more may be waiting, but the sessions' answers go first.
      if (n == static_cast<int>(kBatch)) co_await morv_core::yield_turn();
    }
  }

  // Stops reading and ends every session. The shared socket stays open for the listener that
  // takes the address over.
  void stop() noexcept {
    if (stopping_) return;
    stopping_ = true;
    boost::system::error_code ec;
    const int fd = socket_.release(ec);
    if (ec) {
      socket_.close(ec);
    } else {
      ::close(fd);
    }
    send_fd_ = -1;
    while (!sessions_.empty()) end_session(*sessions_.begin()->second, "listener closed");
  }

  // Whether the session's endpoint is still one the route's upstream takes new sessions to; the
  // session is bound to the newest routing when it is. A routing or endpoint change costs a look
  // at the endpoint list; otherwise two atomic loads.
  bool live(UdpSession& session) {
    refresh();
    if (!target_.upstream) return false;
    const morv_engine::health::Pool& pool = *target_.upstream->health.pool;
    const std::uint64_t generation = pool.generation.load(std::memory_order_acquire);
    if (session.version == target_.version && session.upstream == target_.upstream &&
        session.pool_generation == generation) {
      return true;
    }
    const auto set = target_.upstream->health.endpoints();
    const bool kept =
        std::ranges::any_of(set->members,
                            [&](const morv_engine::health::Member& m) {
                              return m.addr == session.endpoint && !m.down && m.weight > 0;
                            }) &&
        !looping(session.client_addr);
    if (kept) {
      session.version = target_.version;
      session.upstream = target_.upstream;
      session.pool_generation = generation;
    }
    return kept;
  }

  // Counts a failure of the session's endpoint in its upstream's health.
  void refused(const UdpSession& session) {
    const auto set = session.upstream->health.endpoints();
    for (std::size_t i = 0; i < set->size(); ++i) {
      if (set->members[i].addr == session.endpoint) {
        set->record_failure(i, now_ms());
        return;
      }
    }
  }

  int send_fd() const noexcept { return send_fd_; }
  UdpSessions& table() noexcept { return *table_; }
  void forget(const ClientKey& key) { sessions_.erase(key); }

 private:
  // Reads the listener's route again when the routing moved on.
  void refresh() {
    const std::uint64_t version = runtime_->routing_version();
    if (version == target_.version) return;
    // The snapshot loaded is this version or a newer one, which the next look reads again.
    const RoutingPtr routing = runtime_->routing();
    target_ = Target{};
    target_.version = version;
    const morv_ir::IrConfig& config = *routing->config;
    std::optional<std::vector<morv_ir::IpAddr>> host;
    for (const morv_ir::Listener& l : config.listeners) {
      if (!l.protocols.udp) continue;
      add_listener_addresses(l.addr, host, target_.listeners);
      if (UpstreamStatePtr relayed = upstream_of(*routing, l)) {
        target_.relayed.push_back(std::move(relayed));
      }
    }
    const auto listener = std::ranges::find_if(config.listeners, [&](const morv_ir::Listener& l) {
      return l.addr == addr_ && l.protocols.udp;
    });
    if (listener == config.listeners.end() || !listener->default_server) return;
    const morv_ir::Server* server = config.find_server(*listener->default_server);
    if (server == nullptr) return;
    const auto route = std::ranges::find_if(
        server->stream_routes, [](const morv_ir::StreamRoute& r) { return r.names.empty(); });
    if (route == server->stream_routes.end() || !route->upstream) return;
    const morv_ir::Upstream* upstream = config.find_upstream(*route->upstream);
    UpstreamStatePtr state = routing->upstreams.by_ref(*route->upstream);
    if (upstream == nullptr || !state) return;
    target_.upstream = std::move(state);
    target_.policy = upstream->policy;
    target_.refused_share = route->refused_share;
  }

  // The upstream the listener's route relays to, if any.
  static UpstreamStatePtr upstream_of(const Routing& routing, const morv_ir::Listener& listener) {
    if (!listener.default_server) return nullptr;
    const morv_ir::Server* server = routing.config->find_server(*listener.default_server);
    if (server == nullptr) return nullptr;
    const auto route = std::ranges::find_if(
        server->stream_routes, [](const morv_ir::StreamRoute& r) { return r.names.empty(); });
    if (route == server->stream_routes.end() || !route->upstream) return nullptr;
    return routing.upstreams.by_ref(*route->upstream);
  }

  // Whether `client` is an endpoint of a UDP listener's route or a UDP listener itself: a session
  // for it would send the endpoint's answers to where they come back from as new datagrams, the
  // relay's own traffic keeping the session busy for ever. Such a source is a forgery or a
  // misconfiguration; its datagrams are dropped.
  bool looping(const morv_ir::SocketAddr& client) const {
    const morv_ir::IpAddr ip = client.ip().unmapped();
    const auto same = [&](const morv_ir::SocketAddr& a) {
      return a.port() == client.port() && a.ip().unmapped() == ip;
    };
    if (std::ranges::any_of(target_.listeners, same)) return true;
    return std::ranges::any_of(target_.relayed, [&](const UpstreamStatePtr& upstream) {
      const auto set = upstream->health.endpoints();
      return std::ranges::any_of(
          set->members, [&](const morv_engine::health::Member& m) { return same(m.addr); });
    });
  }

  void from_client(const sockaddr_storage& from, const char* data, std::size_t size) {
    const std::optional<ClientKey> key = key_of(from);
    if (!key) return;
    UdpSession* session = nullptr;
    if (const auto found = sessions_.find(*key); found != sessions_.end()) {
      session = found->second.get();
      if (!live(*session)) {
        end_session(*session, "endpoint gone");
        session = nullptr;
      }
    }
    if (session == nullptr) session = open(*key, from);
    if (session == nullptr) return;
    table_->touch(*session);
    // A datagram the socket has no room for is lost, as it would be on the way.
    const ssize_t sent = ::send(session->socket.native_handle(), data, size, MSG_DONTWAIT);
    if (sent > 0) metrics::relayed(metrics::Protocol::Udp, false, static_cast<std::uint64_t>(sent));
  }

  // Ends the least recently active session of the worker, whichever listener it belongs to.
  void evict_oldest() {
    UdpSession& oldest = *table_->lru.front();
    refusals::refused(refusals::Reason::UdpSessionEvicted, shown(oldest.client));
    end_session(oldest, "evicted");
  }

  UdpSession* open(const ClientKey& key, const sockaddr_storage& from) {
    refresh();
    const auto client =
        morv_ir::SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&from));
    if (client && looping(*client)) {
      dropped(refusals::Reason::UdpLoopingSource, from);
      return nullptr;
    }
    if (!target_.upstream || refused_by_share(target_.refused_share)) {
      dropped(refusals::Reason::UdpNoEndpoint, from);
      return nullptr;
    }
    const morv_engine::health::Pool& pool = *target_.upstream->health.pool;
    const std::uint64_t generation = pool.generation.load(std::memory_order_acquire);
    // One pick, no retries: a datagram has no answer that could say the endpoint failed.
    const morv_ir::NextUpstream no_retries{};
    morv_engine::upstream::Attempts attempts(target_.policy, target_.upstream->health, no_retries,
                                             0, 0, "UDP", now_ms());
    std::optional<morv_engine::upstream::Pick> pick;
    {
      auto& selector = local<Selectors>().by_slot[target_.upstream->slot];
      pick = attempts.next(selector, now_ms(), std::nullopt,
                           client ? std::optional(client->ip()) : std::nullopt);
    }
    attempts.release_outstanding();
    if (!pick) {
      dropped(refusals::Reason::UdpNoEndpoint, from);
      return nullptr;
    }
    UdpSessions& table = *table_;
    while (!table.lru.empty() && table.lru.size() >= table.share) evict_oldest();
    std::optional<descriptors::Held> held = descriptors::Held::within_share();
    if (!held && !table.lru.empty()) {
      evict_oldest();
      if (auto again = descriptors::Held::within_share()) held.emplace(std::move(*again));
    }
    if (!held) {
      dropped(refusals::Reason::UdpSessionRefused, from, descriptors::kShareSpent);
      return nullptr;
    }
    sockaddr_storage endpoint{};
    const std::size_t endpoint_len = pick->addr.to_sockaddr(endpoint);
    const int family = pick->addr.is_v4() ? AF_INET : AF_INET6;
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&endpoint),
                            static_cast<socklen_t>(endpoint_len)) != 0) {
      const int err = errno;
      if (fd >= 0) ::close(fd);
      dropped(refusals::Reason::UdpSessionRefused, from, IoError::from_errno(err).message());
      return nullptr;
    }
    auto session = std::make_shared<UdpSession>(socket_.get_executor());
    boost::system::error_code ec;
    session->socket.assign(pick->addr.is_v4() ? udp::v4() : udp::v6(), fd, ec);
    if (ec) {
      ::close(fd);
      dropped(refusals::Reason::UdpSessionRefused, from, ec.message());
      return nullptr;
    }
    session->key = key;
    session->client = from;
    if (client) session->client_addr = *client;
    session->client_len = from.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    session->endpoint = pick->addr;
    session->upstream = target_.upstream;
    session->version = target_.version;
    session->pool_generation = generation;
    session->last = table.now;
    session->listener = this;
    session->held.emplace(std::move(*held));
    session->open.emplace(metrics::Protocol::Udp);
    const bool first = table.lru.empty();
    session->place = table.lru.insert(table.lru.end(), session);
    sessions_.emplace(key, session);
    // The expiry waits for nothing while there is no session.
    if (first) table.expiry.expires_at(table.now + table.settings.idle);
    if (server_events().enabled(Level::Debug)) {
      server_events().debug("UDP session opened", kv("peer", shown(from)),
                            kv("endpoint", pick->addr.to_string()));
    }
    asio::co_spawn(socket_.get_executor(), to_client(session, table_),
                   morv_core::task::logged(server_events(), "UDP session"));
    return session.get();
  }

  // Relays the endpoint's datagrams to the client until the session ends.
  static asio::awaitable<void> to_client(std::shared_ptr<UdpSession> session,
                                         std::shared_ptr<UdpSessions> table) {
    Batch& batch = table->to_clients;
    while (session->listener != nullptr) {
      batch.prepare(false);
      const int n = ::recvmmsg(session->socket.native_handle(), batch.msgs.data(), kBatch,
                               MSG_DONTWAIT, nullptr);
      if (n < 0) {
        const int err = errno;
        if (would_block(err)) {
          co_await session->socket.async_wait(udp::socket::wait_read,
                                              asio::as_tuple(asio::use_awaitable));
          continue;
        }
        if (err == EINTR) continue;
        // An earlier datagram found no one at the endpoint (port unreachable): the endpoint is
        // told as failed, so that its failure policy can take it out of use, and the client's next
        // datagram opens a session to whichever endpoint is chosen then.
        if (err == ECONNREFUSED) session->listener->refused(*session);
        end_session(*session, err == ECONNREFUSED ? "endpoint refused" : "receive failed");
        co_return;
      }
      UdpListener& listener = *session->listener;
      if (!listener.live(*session)) {
        end_session(*session, "endpoint gone");
        co_return;
      }
      table->now = Clock::now();
      table->touch(*session);
      for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
        batch.iov[i].iov_len = batch.msgs[i].msg_len;
        batch.msgs[i].msg_hdr.msg_name = &session->client;
        batch.msgs[i].msg_hdr.msg_namelen = session->client_len;
      }
      // What the client's socket has no room for is lost, as it would be on the way.
      const int sent =
          ::sendmmsg(listener.send_fd(), batch.msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
      std::uint64_t bytes = 0;
      for (int i = 0; i < sent; ++i) bytes += batch.msgs[static_cast<std::size_t>(i)].msg_len;
      metrics::relayed(metrics::Protocol::Udp, true, bytes);
      if (n == static_cast<int>(kBatch)) co_await morv_core::yield_turn();
    }
  }

  std::shared_ptr<Runtime> runtime_;
  morv_ir::SocketAddr addr_;
  udp::socket socket_;
  int send_fd_ = socket_.native_handle();
  std::shared_ptr<UdpSessions> table_;
  std::unordered_map<ClientKey, std::shared_ptr<UdpSession>, ClientKeyHash> sessions_;
  Target target_;
  bool stopping_ = false;
};

void end_session(UdpSession& session, std::string_view why) {
  UdpListener* listener = session.listener;
  if (listener == nullptr) return;
  session.listener = nullptr;
  // The list holds the session until here; its relay task may hold it a little longer.
  const std::shared_ptr<UdpSession> keep = *session.place;
  listener->table().lru.erase(session.place);
  listener->forget(session.key);
  boost::system::error_code ignored;
  session.socket.close(ignored);
  session.held.reset();
  session.open.reset();
  if (server_events().enabled(Level::Debug)) {
    server_events().debug("UDP session closed", kv("peer", shown(session.client)),
                          kv("endpoint", session.endpoint.to_string()), kv("reason", why));
  }
}

// Ends the sessions that have been idle for the idle time, then waits for the next to be. Holds
// the table only between waits, so that the table goes with its last listener and session.
asio::awaitable<void> expire_idle(std::weak_ptr<UdpSessions> weak) {
  while (true) {
    asio::steady_timer* timer = nullptr;
    {
      const std::shared_ptr<UdpSessions> table = weak.lock();
      if (!table) co_return;
      const Clock::time_point now = Clock::now();
      const auto idle = table->settings.idle;
      while (!table->lru.empty() && table->lru.front()->last + idle <= now) {
        end_session(*table->lru.front(), "idle");
      }
      table->expiry.expires_at(table->lru.empty() ? Clock::time_point::max()
                                                  : table->lru.front()->last + idle);
      timer = &table->expiry;
    }
    // A session added to an empty table moves the expiry, which ends this wait early.
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Stops the listener when its drain begins.
class StopReading final : public Drain::Member {
 public:
  StopReading(Drain* drain, UdpListener& listener) noexcept : Member(drain), listener_(listener) {
    if (drain_begun()) listener_.stop();
  }
  void on_drain() override { listener_.stop(); }

 private:
  UdpListener& listener_;
};

}  // namespace

std::shared_ptr<UdpSessions> make_udp_sessions(const asio::any_io_executor& executor,
                                               const UdpSettings& settings, std::size_t share) {
  auto table = std::make_shared<UdpSessions>(executor, settings, share);
  asio::co_spawn(executor, expire_idle(table),
                 morv_core::task::logged(server_events(), "UDP session expiry"));
  return table;
}

asio::awaitable<void> run_udp_listener(std::shared_ptr<ListenSocket> socket,
                                       std::shared_ptr<Runtime> runtime,
                                       std::shared_ptr<UdpSessions> sessions,
                                       std::shared_ptr<Drain> drain, BindObserver on_bind,
                                       bool speaks) {
  const auto executor = co_await asio::this_coro::executor;
  std::optional<udp::socket> opened;
  const auto attempt = [&]() -> std::optional<IoError> {
    auto bound = socket->open_datagram(executor);
    if (!bound) return bound.error();
    opened.emplace(std::move(*bound));
    return std::nullopt;
  };
  const bool ready = co_await open_retrying(*socket, drain.get(), attempt, on_bind, speaks);
  if (!ready) co_return;
  const morv_ir::SocketAddr addr = socket->addr();
  // The shared socket is the listener plan's to keep: a listener removed leaves no socket on its
  // address once its own descriptor closes, and clients are told so (port unreachable).
  socket.reset();
  UdpListener listener(std::move(runtime), addr, std::move(*opened), std::move(sessions));
  const StopReading stop(drain.get(), listener);
  co_await listener.serve();
}

}  // namespace morv_proxy::server::conn
