#include "morv_resolver/runtime.hpp"

#include <ares.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <unordered_set>
#include <utility>

namespace morv_resolver::runtime {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

namespace {

// The longest lifetime an answer can get: the largest TTL a DNS record may carry. It keeps
// the expiry instant far from the clock's range whatever the override says.
constexpr std::chrono::milliseconds kMaxLifetime = std::chrono::seconds(INT32_MAX);

// c-ares takes its per-try timeout as an int of milliseconds.
constexpr std::chrono::milliseconds kMaxTimeout{INT_MAX};

// c-ares's own defaults, set explicitly so that nothing is read from the system's resolver
// configuration or the environment.
constexpr int kTries = 4;
constexpr int kNdots = 1;

// Ready sockets handled before the query yields to the rest of the event loop.
constexpr int kPumpRounds = 16;

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

void init_library() {
  static std::once_flag once;
  std::call_once(once, [] { ::ares_library_init(ARES_LIB_INIT_ALL); });
}

[[noreturn]] void throw_cancelled() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

std::vector<morv_ir::IpAddr> unique_in_order(std::vector<morv_ir::IpAddr> all) {
  std::vector<morv_ir::IpAddr> out;
  out.reserve(all.size());
  // A hostile server can send thousands of records; compare through a set past a few.
  if (all.size() <= 16) {
    for (const auto& ip : all) {
      if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
    }
  } else {
    std::unordered_set<morv_ir::IpAddr> seen;
    for (const auto& ip : all) {
      if (seen.insert(ip).second) out.push_back(ip);
    }
  }
  return out;
}

}  // namespace

std::uint32_t code(ResolveFailure failure) noexcept {
  switch (failure) {
    case ResolveFailure::FormatError:
      return 1;
    case ResolveFailure::ServerFailure:
      return 2;
    case ResolveFailure::HostNotFound:
      return 3;
    case ResolveFailure::Unimplemented:
      return 4;
    case ResolveFailure::Refused:
      return 5;
    case ResolveFailure::TimedOut:
      return 110;
  }
  return 2;
}

std::string_view text(ResolveFailure failure) noexcept {
  switch (failure) {
    case ResolveFailure::FormatError:
      return "Format error";
    case ResolveFailure::ServerFailure:
      return "Server failure";
    case ResolveFailure::HostNotFound:
      return "Host not found";
    case ResolveFailure::Unimplemented:
      return "Unimplemented";
    case ResolveFailure::Refused:
      return "Operation refused";
    case ResolveFailure::TimedOut:
      return "Operation timed out";
  }
  return "Server failure";
}

ResolveFailure classify(int library_status) noexcept {
  switch (library_status) {
    case ARES_ETIMEOUT:
      return ResolveFailure::TimedOut;
    case ARES_EFORMERR:
      return ResolveFailure::FormatError;
    case ARES_ENOTFOUND:  // NXDOMAIN
    case ARES_ENODATA:    // NOERROR without records of the asked type
      return ResolveFailure::HostNotFound;
    case ARES_ENOTIMP:
      return ResolveFailure::Unimplemented;
    case ARES_EREFUSED:
      return ResolveFailure::Refused;
    default:
      // SERVFAIL, socket errors (which c-ares reports as ARES_ECONNREFUSED), malformed
      // replies, and everything else the library can fail with.
      return ResolveFailure::ServerFailure;
  }
}

std::string ResolveError::to_string() const {
  if (!failure) return fmt::format("no resolver defined to resolve {}", host);
  return fmt::format("{} could not be resolved ({}: {})", host, code(*failure), text(*failure));
}

std::vector<morv_ir::SocketAddr> Answer::socket_addrs(std::uint16_t port) const {
  std::vector<morv_ir::SocketAddr> out;
  out.reserve(addresses.size());
  for (const auto& ip : addresses) out.emplace_back(ip, port);
  return out;
}

std::vector<morv_ir::IpAddr> rotate(const std::vector<morv_ir::IpAddr>& addresses,
                                    std::uint64_t counter) {
  if (addresses.size() <= 1) return addresses;
  const auto k = static_cast<std::ptrdiff_t>(counter % addresses.size());
  std::vector<morv_ir::IpAddr> out;
  out.reserve(addresses.size());
  out.insert(out.end(), addresses.begin() + k, addresses.end());
  out.insert(out.end(), addresses.begin(), addresses.begin() + k);
  return out;
}

// ---------------------------------------------------------------------------------------------
// One query: a c-ares channel of its own, driven from the asking loop.

struct Resolver::Config {
  std::vector<ares_addr_port_node> servers;
  int timeout_ms = 0;
  bool ipv6 = false;
};

namespace {

struct QueryResult {
  std::vector<morv_ir::IpAddr> addresses;
  std::chrono::seconds ttl{0};
};

// Builds a channel that knows only the configured servers: no search domains, the hosts file
// then DNS, and no read of the system's resolver configuration. `sock_cb` may be null.
int make_channel(const Resolver::Config& config, ares_sock_state_cb sock_cb, void* sock_data,
                 ares_channel* out) {
  init_library();
  ares_options o{};
  char lookups[] = "fb";
  // An error response ends the query with its own code. Without this flag c-ares takes
  // SERVFAIL, NOTIMP and REFUSED for a broken server, asks the next one, and at the end
  // reports that it could not contact any, which loses the class of the failure.
  o.flags = ARES_FLAG_NOCHECKRESP;
  o.timeout = config.timeout_ms;
  o.tries = kTries;
  o.ndots = kNdots;
  o.nservers = 0;
  o.ndomains = 0;
  o.lookups = lookups;
  o.nsort = 0;
  o.sock_state_cb = sock_cb;
  o.sock_state_cb_data = sock_data;
  int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_NDOTS |
             ARES_OPT_SERVERS | ARES_OPT_DOMAINS | ARES_OPT_LOOKUPS | ARES_OPT_SORTLIST |
             ARES_OPT_NOROTATE;
  if (sock_cb != nullptr) mask |= ARES_OPT_SOCK_STATE_CB;
  if (int rc = ::ares_init_options(out, &o, mask); rc != ARES_SUCCESS) return rc;
  std::vector<ares_addr_port_node> servers = config.servers;
  for (std::size_t i = 0; i + 1 < servers.size(); ++i) servers[i].next = &servers[i + 1];
  if (!servers.empty()) servers.back().next = nullptr;
  if (int rc = ::ares_set_servers_ports(*out, servers.empty() ? nullptr : servers.data());
      rc != ARES_SUCCESS) {
    ::ares_destroy(*out);
    *out = nullptr;
    return rc;
  }
  return ARES_SUCCESS;
}

// The c-ares sockets of a query are watched through a private level-triggered epoll set, whose
// descriptor the loop waits on. Draining that set after every wake-up keeps a socket that
// c-ares left readable from going unnoticed, which edge-triggered waits on the sockets
// themselves would allow.
class Query {
 public:
  Query(const Resolver::Config& config, const asio::any_io_executor& ex) : ep_(ex) {
    int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) return;
    boost::system::error_code ec;
    ep_.assign(fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    if (make_channel(config, &Query::on_socket, this, &channel_) != ARES_SUCCESS) {
      channel_ = nullptr;
    }
  }

  ~Query() {
    // Destroying the channel ends the query and closes its sockets, reporting each to
    // on_socket while the epoll set is still open.
    if (channel_ != nullptr) ::ares_destroy(channel_);
    if (result_ != nullptr) ::ares_freeaddrinfo(result_);
  }

  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  bool usable() const { return channel_ != nullptr; }

  void start(const std::string& host, bool ipv6) {
    ares_addrinfo_hints hints{};
    hints.ai_family = ipv6 ? AF_UNSPEC : AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    // Keep the order of the answer: sorting by destination preference would probe routes
    // with a socket per address on this thread and make the order depend on the host.
    hints.ai_flags = ARES_AI_NOSORT;
    ::ares_getaddrinfo(channel_, host.c_str(), nullptr, &hints, &Query::on_done, this);
  }

  bool done() const { return done_ || broken_; }

  // Hands c-ares every ready socket; true when the bound of rounds ran out before the set
  // was empty, so the caller should yield and come back rather than wait.
  bool pump() {
    epoll_event events[16];
    for (int round = 0; round < kPumpRounds && !done(); ++round) {
      int n = ::epoll_wait(ep_.native_handle(), events, 16, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      for (int i = 0; i < n && !done(); ++i) {
        const int fd = events[i].data.fd;
        const auto ev = events[i].events;
        const bool failed = (ev & (EPOLLERR | EPOLLHUP)) != 0;
        ::ares_process_fd(channel_, (ev & EPOLLIN) || failed ? fd : ARES_SOCKET_BAD,
                          (ev & EPOLLOUT) || failed ? fd : ARES_SOCKET_BAD);
      }
    }
    return !done();
  }

  void process_timeouts() { ::ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD); }

  // How long until c-ares wants its timeouts processed, capped at `limit`.
  Clock::duration next_timeout(Clock::duration limit) {
    timeval tv{};
    if (::ares_timeout(channel_, nullptr, &tv) == nullptr) return limit;
    auto d = std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
    return std::min<Clock::duration>(limit, d);
  }

  asio::posix::stream_descriptor& ready_set() { return ep_; }

  std::expected<QueryResult, ResolveFailure> outcome() const {
    if (broken_) return std::unexpected(ResolveFailure::ServerFailure);
    if (status_ != ARES_SUCCESS || result_ == nullptr) return std::unexpected(classify(status_));
    std::vector<morv_ir::IpAddr> all;
    int ttl = INT_MAX;
    for (auto* node = result_->nodes; node != nullptr; node = node->ai_next) {
      auto sa = morv_ir::SocketAddr::from_sockaddr(node->ai_addr);
      if (!sa) continue;
      all.push_back(sa->ip());
      ttl = std::min(ttl, node->ai_ttl);
    }
    if (all.empty()) return std::unexpected(ResolveFailure::HostNotFound);
    return QueryResult{unique_in_order(std::move(all)), std::chrono::seconds(std::max(ttl, 0))};
  }

 private:
  static void on_socket(void* data, ares_socket_t fd, int readable, int writable) {
    auto* self = static_cast<Query*>(data);
    const int ep = self->ep_.native_handle();
    if (!readable && !writable) {
      ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
      return;
    }
    epoll_event ev{};
    ev.events = (readable ? EPOLLIN : 0u) | (writable ? EPOLLOUT : 0u);
    ev.data.fd = fd;
    if (::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev) == 0) return;
    if (errno == ENOENT && ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) == 0) return;
    // A socket we cannot watch would only let the query run into its timeout.
    self->broken_ = true;
  }

  static void on_done(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
    auto* self = static_cast<Query*>(arg);
    if (self->done_) {
      if (res != nullptr) ::ares_freeaddrinfo(res);
      return;
    }
    self->done_ = true;
    self->status_ = status;
    self->result_ = res;
  }

  asio::posix::stream_descriptor ep_;
  ares_channel channel_ = nullptr;
  bool done_ = false;
  bool broken_ = false;
  int status_ = ARES_SUCCESS;
  ares_addrinfo* result_ = nullptr;
};

// Looks `host` up, bounded as a whole by `timeout`. An IP literal is its own answer.
asio::awaitable<std::expected<QueryResult, ResolveFailure>> run_query(
    const Resolver::Config& config, const std::string& host, std::chrono::milliseconds timeout) {
  if (auto ip = morv_ir::IpAddr::parse(host)) co_return QueryResult{{*ip}, std::chrono::seconds(0)};
  // c-ares reads the name up to its first NUL, so it would answer for another name than the
  // one cached; no host name holds one.
  if (host.find('\0') != std::string::npos) co_return std::unexpected(ResolveFailure::HostNotFound);

  const auto deadline = Clock::now() + timeout;
  auto ex = co_await asio::this_coro::executor;
  Query query(config, ex);
  if (!query.usable()) co_return std::unexpected(ResolveFailure::ServerFailure);
  query.start(host, config.ipv6);
  asio::steady_timer timer(ex);
  for (;;) {
    const bool more = query.pump();
    if (query.done()) break;
    const auto now = Clock::now();
    if (now >= deadline) co_return std::unexpected(ResolveFailure::TimedOut);
    if (more) {
      co_await asio::post(ex, asio::use_awaitable);
    } else {
      timer.expires_after(query.next_timeout(deadline - now));
      auto woken = co_await (
          query.ready_set().async_wait(asio::posix::descriptor_base::wait_read, nothrow) ||
          timer.async_wait(nothrow));
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) throw_cancelled();
      if (woken.index() == 1) query.process_timeouts();
    }
  }
  co_return query.outcome();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Per-name gates: one permit, waiters served in order. A gate is only ever used by coroutines
// of one event loop, so handing the permit over is a plain call on that loop's thread; the map
// that holds the gates is shared and guarded by gates_mu_, as is every field of a gate.

struct Resolver::Gate {
  bool held = false;
  std::deque<GateLock*> waiters;
};

class Resolver::GateLock {
 public:
  GateLock(Resolver& resolver, std::string host, const void* loop, const asio::any_io_executor& ex)
      : resolver_(resolver),
        host_(std::move(host)),
        loop_(loop),
        wake_(ex, Clock::time_point::max()) {
    std::lock_guard lock(resolver_.gates_mu_);
    gate_ = resolver_.gate_for(host_, loop_);
    if (!gate_->held) {
      gate_->held = true;
      holding_ = true;
    } else {
      gate_->waiters.push_back(this);
    }
  }

  ~GateLock() {
    std::lock_guard lock(resolver_.gates_mu_);
    if (holding_) {
      if (!gate_->waiters.empty()) {
        GateLock* next = gate_->waiters.front();
        gate_->waiters.pop_front();
        next->holding_ = true;
        // Expiring the timer also serves a waiter that has not started its wait yet.
        next->wake_.expires_at(Clock::time_point::min());
      } else {
        gate_->held = false;
      }
    } else {
      std::erase(gate_->waiters, this);
    }
    if (!gate_->held && gate_->waiters.empty()) resolver_.retire_gate(host_, loop_, gate_);
    gate_.reset();
  }

  GateLock(const GateLock&) = delete;
  GateLock& operator=(const GateLock&) = delete;

  // Returns holding the permit; throws operation_aborted when the caller is cancelled first.
  asio::awaitable<void> acquire() {
    for (;;) {
      {
        std::lock_guard lock(resolver_.gates_mu_);
        if (holding_) co_return;
      }
      co_await wake_.async_wait(nothrow);
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) {
        std::lock_guard lock(resolver_.gates_mu_);
        if (!holding_) throw_cancelled();
      }
    }
  }

 private:
  Resolver& resolver_;
  std::string host_;
  const void* loop_;
  asio::steady_timer wake_;
  std::shared_ptr<Gate> gate_;
  bool holding_ = false;  // guarded by gates_mu_
};

std::size_t Resolver::GateKeyHash::operator()(const GateKey& k) const noexcept {
  return std::hash<std::string_view>{}(k.host) ^ (std::hash<const void*>{}(k.loop) * 31);
}

// Called with gates_mu_ held.
std::shared_ptr<Resolver::Gate> Resolver::gate_for(std::string_view host, const void* loop) {
  if (auto it = gates_.find(GateKey{host, loop}); it != gates_.end()) {
    gate_lru_.splice(gate_lru_.begin(), gate_lru_, it->second);
    return it->second->gate;
  }
  if (gates_.size() >= max_names_ && !gate_lru_.empty()) {
    // The least recently used gate leaves the map; whoever still holds or awaits it goes on
    // with it, and the next lookup of its name starts a new one.
    const auto& last = gate_lru_.back();
    gates_.erase(GateKey{last.host, last.loop});
    gate_lru_.pop_back();
  }
  gate_lru_.push_front(GateSlot{std::string(host), loop, std::make_shared<Gate>()});
  auto& slot = gate_lru_.front();
  gates_.emplace(GateKey{slot.host, slot.loop}, gate_lru_.begin());
  return slot.gate;
}

// Called with gates_mu_ held, once nobody holds or awaits `gate`.
void Resolver::retire_gate(std::string_view host, const void* loop,
                           const std::shared_ptr<Gate>& gate) {
  auto it = gates_.find(GateKey{host, loop});
  if (it == gates_.end() || it->second->gate != gate) return;
  auto node = it->second;
  gates_.erase(it);
  gate_lru_.erase(node);
}

// ---------------------------------------------------------------------------------------------

Resolver::Resolver(directive::ResolverSettings settings, std::chrono::milliseconds timeout,
                   std::size_t max_names, std::unique_ptr<Config> config)
    : settings_(std::move(settings)),
      timeout_(timeout),
      max_names_(std::max<std::size_t>(max_names, 1)),
      config_(std::move(config)) {}

Resolver::~Resolver() = default;

bool Resolver::outcome_changed(std::string_view host, std::string_view outcome) {
  const std::lock_guard lock(outcomes_mu_);
  const std::string key(host);
  auto known = outcomes_.find(key);
  if (known == outcomes_.end()) {
    if (outcomes_.size() >= max_names_) outcomes_.clear();
    outcomes_.emplace(key, outcome);
    // A name first seen resolving has nothing to report.
    return !outcome.empty();
  }
  if (known->second == outcome) return false;
  known->second.assign(outcome);
  return true;
}

std::expected<std::shared_ptr<Resolver>, std::string> Resolver::create(
    directive::ResolverSettings settings, std::chrono::milliseconds timeout,
    std::size_t max_names) {
  timeout = std::clamp(timeout, std::chrono::milliseconds(0), kMaxTimeout);
  auto config = std::make_unique<Config>();
  config->timeout_ms = static_cast<int>(timeout.count());
  config->ipv6 = settings.ipv6;
  for (const auto& server : settings.servers) {
    ares_addr_port_node node{};
    const auto octets = server.ip().octets();
    if (server.is_v4()) {
      node.family = AF_INET;
      std::memcpy(&node.addr.addr4, octets.data(), octets.size());
    } else {
      // c-ares takes no scope id for a server: a link-local server is asked on the
      // default interface.
      node.family = AF_INET6;
      std::memcpy(&node.addr.addr6, octets.data(), octets.size());
    }
    node.udp_port = server.port();
    node.tcp_port = server.port();
    config->servers.push_back(node);
  }
  // Build one channel now so that settings c-ares refuses fail here, not on every query.
  ares_channel probe = nullptr;
  if (int rc = make_channel(*config, nullptr, nullptr, &probe); rc != ARES_SUCCESS) {
    return std::unexpected(std::string(::ares_strerror(rc)));
  }
  ::ares_destroy(probe);
  return std::shared_ptr<Resolver>(
      new Resolver(std::move(settings), timeout, max_names, std::move(config)));
}

std::optional<Answer> Resolver::take_fresh(std::string_view host) {
  const auto now = Clock::now();
  std::lock_guard lock(cache_mu_);
  auto it = cache_.find(host);
  if (it == cache_.end()) return std::nullopt;
  auto node = it->second;
  if (node->entry.expiry <= now) return std::nullopt;
  cache_lru_.splice(cache_lru_.begin(), cache_lru_, node);
  return Answer{rotate(node->entry.addresses, node->entry.uses++)};
}

asio::awaitable<Resolved> Resolver::resolve(std::string host) {
  if (auto fresh = take_fresh(host)) co_return std::move(*fresh);
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  const void* loop = &asio::query(ex, asio::execution::context);
  GateLock gate(*this, host, loop, ex);
  co_await gate.acquire();
  // Whoever held the gate before may have just stored the answer.
  if (auto fresh = take_fresh(host)) co_return std::move(*fresh);
  co_return co_await resolve_uncached(std::move(host));
}

asio::awaitable<Resolved> Resolver::resolve_uncached(std::string host) {
  auto result = co_await run_query(*config_, host, timeout_);
  if (!result) {
    // Addresses known from before are not served once a refresh failed.
    std::lock_guard lock(cache_mu_);
    if (auto it = cache_.find(host); it != cache_.end()) {
      auto node = it->second;
      cache_.erase(it);
      cache_lru_.erase(node);
    }
    co_return std::unexpected(ResolveError{std::move(host), result.error()});
  }
  const auto lifetime =
      std::clamp(settings_.lifetime_for(result->ttl), std::chrono::milliseconds(0), kMaxLifetime);
  const auto expiry = Clock::now() + lifetime;
  std::lock_guard lock(cache_mu_);
  auto it = cache_.find(host);
  if (it == cache_.end()) {
    if (cache_.size() >= max_names_ && !cache_lru_.empty()) {
      cache_.erase(cache_lru_.back().host);
      cache_lru_.pop_back();
    }
    cache_lru_.push_front(Cached{std::move(host), Entry{}});
    it = cache_.emplace(cache_lru_.front().host, cache_lru_.begin()).first;
  } else {
    cache_lru_.splice(cache_lru_.begin(), cache_lru_, it->second);
  }
  Entry& entry = it->second->entry;
  entry.addresses = std::move(result->addresses);
  entry.expiry = expiry;
  co_return Answer{rotate(entry.addresses, entry.uses++)};
}

asio::awaitable<Resolved> resolve_maybe(std::shared_ptr<Resolver> resolver, std::string host) {
  if (!resolver) co_return std::unexpected(ResolveError{std::move(host), std::nullopt});
  co_return co_await resolver->resolve(std::move(host));
}

}  // namespace morv_resolver::runtime
