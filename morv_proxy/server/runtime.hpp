#pragma once
// The live state of a data-plane generation. Two halves: the routing snapshot
// (`Routing`: a configuration with its per-upstream state and a version),
// published whole so that a connection keeps the snapshot it was bound to; and
// the state that outlives configuration changes (`RuntimeState`: the response
// cache, the rate-limit zones, the DNS resolvers), replaced by a reconciled copy
// on every live change. Also the per-listener server handle that all of a
// listener's connections share.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "morv_core/error.hpp"
#include "morv_engine/cache_store.hpp"
#include "morv_engine/health.hpp"
#include "morv_engine/shared_slot.hpp"
#include "morv_ir/ir.hpp"
#include "morv_ir/validate.hpp"
#include "morv_proxy/accesslog.hpp"
#include "morv_proxy/fileio.hpp"
#include "morv_proxy/http/errorlog.hpp"
#include "morv_proxy/http/responses.hpp"
#include "morv_proxy/server/credentials.hpp"
#include "morv_proxy/server/drain.hpp"
#include "morv_proxy/server/limits.hpp"

namespace morv_resolver::runtime {
class Resolver;
}

namespace morv_proxy::tls {
class Acceptor;
class ClientTrust;
}  // namespace morv_proxy::tls

namespace morv_proxy::server {

using namespace morv_proxy::http;

struct Prepared;
struct PreparedListener;

using ConfigPtr = std::shared_ptr<const morv_ir::IrConfig>;
using morv_ir::validate::ValidConfig;
using morv_engine::cache_store::CacheStore;
using CacheLimits = morv_engine::cache_store::Limits;
using morv_engine::health::EndpointSpec;

// A process-wide slot number, unique per upstream state: 1, 2, 3, ...
std::uint64_t next_slot();

// The state of one upstream that lives as long as the upstream keeps its name.
struct UpstreamState {
  UpstreamState(std::string upstream_name, std::span<const EndpointSpec> endpoints,
                std::uint64_t slot_number)
      : name(std::move(upstream_name)), health(endpoints), slot(slot_number) {}

  const std::string name;
  morv_engine::health::UpstreamHealth health;
  // Keys the generation thread's balancer state and pooled connections.
  const std::uint64_t slot;
};

using UpstreamStatePtr = std::shared_ptr<UpstreamState>;

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

class UpstreamTable {
 public:
  static UpstreamTable empty() { return {}; }

  // A table for `upstreams`: an upstream whose name this table knows keeps its
  // state (with its endpoint list applied again), any other gets a new one.
  UpstreamTable reconcile(std::span<const morv_ir::Upstream> upstreams) const;

  // Null when the index is out of range or the slot is empty.
  UpstreamStatePtr by_ref(morv_ir::UpstreamRef ref) const;
  UpstreamStatePtr by_name(std::string_view name) const;

  // Indexed by upstream id.
  std::vector<UpstreamStatePtr> slots;
  std::unordered_map<std::string, UpstreamStatePtr, NameHash, std::equal_to<>> named;
};

// One immutable routing snapshot.
struct Routing {
  UpstreamTable upstreams;
  ConfigPtr config;
  std::uint64_t version = 1;
  // Some server or location has access logs other than the global ones, or an
  // error log of its own.
  bool scoped_logs = false;
  // TLS material renewed while the generation runs, by listener position; a
  // missing or null entry: the listener's material of the generation start.
  std::vector<std::shared_ptr<const tls::Acceptor>> acceptors;

  static std::shared_ptr<const Routing> build(ConfigPtr config, const UpstreamTable& previous,
                                              std::uint64_t version);
  // The first snapshot of a generation: an empty previous table, version 1.
  static std::shared_ptr<const Routing> initial(ConfigPtr config);
  // A snapshot of `next` that carries on this snapshot's upstream states.
  std::shared_ptr<const Routing> rebound(ConfigPtr next, std::uint64_t next_version) const;

  UpstreamStatePtr pool_of(const morv_ir::Upstream& upstream) const;
  // The renewed TLS material of listener `index`; null when it has none.
  std::shared_ptr<const tls::Acceptor> acceptor_for(std::size_t index) const;
  // The first configured upstream of that name, with its state.
  std::optional<std::pair<const morv_ir::Upstream*, UpstreamStatePtr>> upstream_named(
      std::string_view name) const;
};

using RoutingPtr = std::shared_ptr<const Routing>;

// The depth of a live change.
enum class Tier : std::uint8_t { Endpoints = 0, Routing = 1 };
std::string_view debug_name(Tier tier) noexcept;
std::ostream& operator<<(std::ostream& os, Tier tier);

// Why the runtime refuses a live change.
struct Rejected {
  enum class Kind : std::uint8_t { Invalid, Generational, UnknownUpstream };
  Kind kind;
  // The validator report, what changed, or the upstream name.
  std::string text;

  // "configuration is invalid: {report}",
  // "{what} changed, which needs a new worker generation",
  // "no upstream named \"{name}\"".
  std::string display() const;
  friend bool operator==(const Rejected&, const Rejected&) = default;
};
std::ostream& operator<<(std::ostream& os, const Rejected& r);

struct Applied {
  std::uint64_t version = 0;
  Tier tier = Tier::Routing;
  friend bool operator==(const Applied&, const Applied&) = default;
};

// The first difference between a running and a new configuration that a live
// change cannot carry, as the text of what changed: the one place that decides whether a
// change needs a new generation. `Runtime::apply` asks it and refuses such a change as
// `Generational`, on which the host starts the new generation. Listeners are not among them:
// the host starts and stops those of a running generation itself.
std::optional<std::string> generational_change(const morv_ir::IrConfig& running,
                                               const morv_ir::IrConfig& next);

// The bounds of the in-memory response cache for the configured cache zones.
CacheLimits cache_limits(std::span<const morv_ir::CacheZone> zones);
// A new, empty cache store with those bounds.
std::shared_ptr<CacheStore> build_cache(std::span<const morv_ir::CacheZone> zones);

using ResolverPtr = std::shared_ptr<morv_resolver::runtime::Resolver>;
using ResolverList = std::vector<std::pair<morv_ir::phase::ResolverConfig, ResolverPtr>>;

// What a generation carries from one live change to the next.
class RuntimeState {
 public:
  RuntimeState(std::shared_ptr<SharedLimits> limits, std::shared_ptr<CacheStore> cache,
               CacheLimits cache_limits);

  // A copy for `next`: the limits reconciled in place, the cache store kept
  // while its bounds are unchanged, the resolvers carried over.
  std::shared_ptr<RuntimeState> reconciled(const morv_ir::IrConfig& next) const;

  const std::shared_ptr<SharedLimits>& limits() const noexcept { return limits_; }
  const std::shared_ptr<CacheStore>& cache() const noexcept { return cache_; }
  const CacheLimits& cache_limits() const noexcept { return cache_limits_; }

  // Runs `f` on the resolver list under its lock (lookup-or-create by
  // configuration belongs to the resolver's users).
  template <class F>
  decltype(auto) with_resolvers(F&& f) const {
    std::lock_guard lock(resolvers_mu_);
    return std::forward<F>(f)(resolvers_);
  }

 private:
  mutable std::mutex resolvers_mu_;
  mutable ResolverList resolvers_;
  std::shared_ptr<SharedLimits> limits_;
  std::shared_ptr<CacheStore> cache_;
  CacheLimits cache_limits_;
};

using StatePtr = std::shared_ptr<RuntimeState>;

// The live state of one generation, shared by the host (which applies changes)
// and the generation thread (which binds connections to the newest routing).
class Runtime {
 public:
  Runtime(StatePtr state, RoutingPtr routing);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The newest routing snapshot.
  RoutingPtr routing() const { return routing_.load(); }
  // Its version, read without locking: a holder of that version needs no load.
  std::uint64_t routing_version() const { return routing_.version(); }
  StatePtr state() const;
  // The newest routing and the state published with it, read together.
  std::pair<RoutingPtr, StatePtr> current() const;
  // The version of the newest accepted change (1 at creation).
  std::uint64_t version() const { return version_.load(std::memory_order_acquire); }

  // Validates `next` (refused as `Invalid`), then applies it as below.
  std::expected<Applied, Rejected> apply(ConfigPtr next);
  // Refuses what needs a new generation, and otherwise publishes a reconciled
  // state and a new routing snapshot. A validated configuration is not
  // validated again.
  std::expected<Applied, Rejected> apply(const ValidConfig& next);
  // Replaces the endpoint list of a named upstream in its shared health state.
  std::expected<Applied, Rejected> apply_endpoints(std::string_view name,
                                                   std::span<const EndpointSpec> endpoints);
  // Publishes a routing snapshot equal to the current one but for the TLS
  // material of the listeners named: connections accepted from now on handshake
  // with it, those already open keep theirs. The new version.
  std::uint64_t renew_acceptors(
      std::span<const std::pair<std::size_t, std::shared_ptr<const tls::Acceptor>>> renewed);

  // The blocking threads shared by the file gates of this generation's listeners: made when the
  // first gate asks, and gone with the last gate that holds them.
  std::shared_ptr<fileio::BlockingPool> file_pool();

 private:
  // Held by writers from the generational check until the new routing is
  // published, and by handle building while it reads the state.
  mutable std::mutex mu_;
  StatePtr state_;
  morv_engine::VersionedSlot<const Routing> routing_;
  std::atomic<std::uint64_t> version_{1};
  std::mutex file_pool_mu_;
  std::weak_ptr<fileio::BlockingPool> file_pool_;
};

// The server handle of one listener, shared by its connections. A listener's
// first handle is built at generation start; connections accepted after a live
// change get a derived handle bound to the newest routing.
class ProxyServer {
 public:
  using Ptr = std::shared_ptr<const ProxyServer>;

  // The handle of listener `index`; fails when `prepared` has no entry for it.
  static morv_core::IoResult<Ptr> create(std::size_t index, std::shared_ptr<Runtime> runtime,
                                         const Prepared& prepared);
  // The handle of the listener on `addr` in the newest routing, with its own material and the
  // generation's logs and password lists from `shared`, its connections drained by `drain`; null
  // when no listener of the newest routing is on `addr`.
  static Ptr create_at(const morv_ir::SocketAddr& addr, std::shared_ptr<Runtime> runtime,
                       const PreparedListener& material, const Prepared& shared,
                       std::shared_ptr<Drain> drain);

  // The handle for a new connection of the listener whose first handle is
  // `listener`: that handle while its routing is the newest, else the handle in
  // `slot` when it is bound to the newest, else a new one stored in `slot`.
  // A `listener` without routing (without_routing) is never the answer itself.
  // When the newest routing has no listener on the handle's address (a change
  // removed it), `listener` itself while it has a routing, else null.
  static Ptr bound_to_live_snapshot(const Ptr& listener, Ptr& slot);
  // The listener's handle without its routing snapshot and state, for a listener to keep between
  // connections.
  static Ptr without_routing(const ProxyServer& listener);

  // The drain of the listener's connections: its own, else the thread's.
  Drain* listener_drain() const noexcept { return drain ? drain.get() : current_drain(); }

  // Writes a request-level failure to the error log in force for `scope`, or
  // to the process log when none applies.
  void diag(const MatchedScope& scope, std::string_view message) const;

  std::size_t index = 0;
  std::shared_ptr<const tls::Acceptor> tls;
  // Present exactly when client certificates are required.
  std::shared_ptr<const tls::ClientTrust> client_trust;
  std::shared_ptr<Runtime> runtime;
  RoutingPtr routing;
  accesslog::AccessLogs access_logs;
  accesslog::ErrorLogs error_logs;
  std::shared_ptr<LoadedCredentials> credentials;
  std::shared_ptr<SharedLimits> limits;
  std::shared_ptr<CacheStore> cache;
  StatePtr state;
  // The listener's connections in flight, shared by all of its handles.
  std::shared_ptr<std::atomic<std::size_t>> in_flight;
  fileio::FileIo file_io;
  // The listener's address, by which a handle bound to a newer routing finds its listener there
  // (`index` is its position in `routing`, which a change of the listener set moves); none for a
  // handle of no listener in particular, which stays at `index`.
  std::optional<morv_ir::SocketAddr> addr;
  // The listener's own drain on this thread; none: the thread's.
  std::shared_ptr<Drain> drain;
};

}  // namespace morv_proxy::server
