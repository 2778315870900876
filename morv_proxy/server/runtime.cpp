/*
 * Holds the routing and shared state of a running generation and replaces them while requests are
 * served. Applying a configuration validates it, refuses what only a new generation can take up,
 * reconciles limits, cache and upstreams with the running ones, and publishes a new Routing under
 * the next version. A ProxyServer is one listener's snapshot of a routing and its matching state;
 * connections compare versions to learn when theirs is out of date. Replacements of the routing
 * happen under `mu_`, whereas endpoint changes go straight into upstream state that successive
 * routings share and publish no version.
 */
#include "morv_proxy/server/runtime.hpp"

#include <algorithm>
#include <limits>
#include <ostream>
#include <set>

#include "morv_core/event.hpp"
#include "morv_ir/arith.hpp"
#include "morv_ir/text.hpp"
#include "morv_ir/validate.hpp"
#include "morv_proxy/http/events.hpp"
#include "morv_proxy/server/prepared.hpp"

namespace morv_proxy::server {

using namespace morv_proxy::http;
namespace {

using morv_core::event::kv;

std::atomic<std::uint64_t> next_slot_counter{1};

// True when a server or location logs differently from the global access logs or names an error
// log of its own. The lists are compared by value: with a global list of one log, a server that
// repeats that log is not scoped, but a location with an empty list is.
bool has_scoped_logs(const morv_ir::IrConfig& config) {
  const auto& global = config.globals.access_logs;
  const auto own = [&](const std::vector<morv_ir::AccessLog>& logs,
                       const std::optional<morv_ir::ErrorLog>& error_log) {
    return logs != global || error_log.has_value();
  };
  return std::ranges::any_of(config.servers, [&](const morv_ir::Server& s) {
    return own(s.access_logs, s.error_log) ||
           std::ranges::any_of(s.locations, [&](const morv_ir::Location& l) {
             return own(l.access_logs, l.error_log);
           });
  });
}

}  // namespace

// Relaxed order is enough, since callers need only distinct numbers and no other memory is
// published through the counter.
std::uint64_t next_slot() { return next_slot_counter.fetch_add(1, std::memory_order_relaxed); }

// Upstreams are matched by name, so one that stays configured keeps its state even when its id
// changes. The table is new but the states are shared: new endpoints reach requests still running
// on the old routing too. An upstream missing from `upstreams` is left out of the result, and its
// state lives on only while something else holds it.
UpstreamTable UpstreamTable::reconcile(std::span<const morv_ir::Upstream> upstreams) const {
  UpstreamTable next;
  for (const morv_ir::Upstream& upstream : upstreams) {
    UpstreamStatePtr state = by_name(upstream.name);
    if (state) {
      state->health.apply_ir_endpoints(upstream.endpoints);
    } else {
      const auto specs = morv_engine::health::specs_of(upstream.endpoints);
      state = std::make_shared<UpstreamState>(upstream.name, specs, next_slot());
    }
    // Ids are positions and may arrive in any order or with gaps. If the first upstream has id 3,
    // the table grows to four slots and 0 to 2 stay null until filled, which by_ref reports just
    // like an id past the end.
    if (next.slots.size() <= upstream.id) next.slots.resize(std::size_t{upstream.id} + 1);
    // Copied here because the next line moves the pointer away.
    next.slots[upstream.id] = state;
    next.named.insert_or_assign(upstream.name, std::move(state));
  }
  return next;
}

UpstreamStatePtr UpstreamTable::by_ref(morv_ir::UpstreamRef ref) const {
  return ref.id < slots.size() ? slots[ref.id] : nullptr;
}

UpstreamStatePtr UpstreamTable::by_name(std::string_view name) const {
  const auto it = named.find(name);
  return it == named.end() ? nullptr : it->second;
}

namespace {

std::shared_ptr<Routing> assemble(ConfigPtr config, const UpstreamTable& previous,
                                  std::uint64_t version) {
  auto routing = std::make_shared<Routing>();
  // This and the next line read `config`, so they must come before it is moved into the routing.
  routing->upstreams = previous.reconcile(config->upstreams);
  routing->scoped_logs = has_scoped_logs(*config);
  routing->config = std::move(config);
  routing->version = version;
  return routing;
}

}  // namespace

RoutingPtr Routing::build(ConfigPtr config, const UpstreamTable& previous, std::uint64_t version) {
  return assemble(std::move(config), previous, version);
}

RoutingPtr Routing::initial(ConfigPtr config) {
  // There is no earlier table to match against, so each upstream starts with fresh state.
  return build(std::move(config), UpstreamTable::empty(), 1);
}

namespace {

// Renewed TLS material stays with its listener across live changes, which may move listeners to
// other positions: a listener on the same address with the same TLS settings keeps it; a new or
// changed one starts from the material it was started with.
std::vector<std::shared_ptr<const tls::Acceptor>> carried_acceptors(
    const morv_ir::IrConfig& before, const morv_ir::IrConfig& after,
    const std::vector<std::shared_ptr<const tls::Acceptor>>& renewed) {
  // Nothing was renewed yet. An empty result makes acceptor_for answer null for every index, and
  // the servers then use the material they were started with.
  if (renewed.empty()) return {};
  std::vector<std::shared_ptr<const tls::Acceptor>> out(after.listeners.size());
  // `renewed` reaches only as far as the highest position renewed so far, so it can be shorter
  // than the listener list; the smaller size keeps both lookups below in range.
  const std::size_t known = std::min(renewed.size(), before.listeners.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    const morv_ir::Listener& listener = after.listeners[i];
    for (std::size_t j = 0; j < known; ++j) {
      const morv_ir::Listener& earlier = before.listeners[j];
      // For example, with listeners A and B before, `renewed` holding null and X, and only B left
      // afterwards, B moves from position 1 to 0 and the result is X at 0. Had B's TLS settings
      // changed too, its entry would stay null.
      if (renewed[j] && earlier.addr == listener.addr && earlier.tls == listener.tls) {
        out[i] = renewed[j];
        break;
      }
    }
  }
  return out;
}

// Where the listener of connections on `addr` is in `config`; `hint` is tried first. A UDP
// listener on the same address is another listener, which takes no connections.
std::optional<std::size_t> listener_position(const morv_ir::IrConfig& config,
                                             const morv_ir::SocketAddr& addr, std::size_t hint) {
  const auto& listeners = config.listeners;
  const auto at = [&](std::size_t i) {
    return listeners[i].addr == addr && !listeners[i].protocols.udp;
  };
  // The hint may come from an older configuration, so it is checked for range and address before
  // it is believed.
  if (hint < listeners.size() && at(hint)) return hint;
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    if (at(i)) return i;
  }
  return std::nullopt;
}

}  // namespace

RoutingPtr Routing::rebound(ConfigPtr next, std::uint64_t next_version) const {
  auto routing = assemble(std::move(next), upstreams, next_version);
  // Reads the configuration through the new routing, because `next` was moved from in the line
  // above.
  routing->acceptors = carried_acceptors(*config, *routing->config, acceptors);
  return routing;
}

std::shared_ptr<const tls::Acceptor> Routing::acceptor_for(std::size_t index) const {
  return index < acceptors.size() ? acceptors[index] : nullptr;
}

UpstreamStatePtr Routing::pool_of(const morv_ir::Upstream& upstream) const {
  return upstreams.by_ref(morv_ir::UpstreamRef{upstream.id});
}

// The returned pointer leads into this routing's configuration, so it is valid only while that
// configuration is kept alive.
std::optional<std::pair<const morv_ir::Upstream*, UpstreamStatePtr>> Routing::upstream_named(
    std::string_view name) const {
  const auto it = std::ranges::find_if(config->upstreams,
                                       [&](const morv_ir::Upstream& u) { return u.name == name; });
  if (it == config->upstreams.end()) return std::nullopt;
  UpstreamStatePtr state = pool_of(*it);
  if (!state) return std::nullopt;
  return std::pair{&*it, std::move(state)};
}

std::string_view debug_name(Tier tier) noexcept {
  return tier == Tier::Endpoints ? "Endpoints" : "Routing";
}

std::ostream& operator<<(std::ostream& os, Tier tier) { return os << debug_name(tier); }

// What `text` holds depends on the kind: the validator's message, the setting that changed, or the
// upstream's name, which is quoted here.
std::string Rejected::display() const {
  switch (kind) {
    case Kind::Invalid:
      return "configuration is invalid: " + text;
    case Kind::Generational:
      return text + " changed, which needs a new worker generation";
    case Kind::UnknownUpstream:
      return "no upstream named " + morv_ir::quoted(text);
  }
  // Reached only if `kind` holds a value outside the cases above.
  return text;
}

std::ostream& operator<<(std::ostream& os, const Rejected& r) { return os << r.display(); }

namespace {

// What a generation loads once when it starts: the password lists and log paths its locations
// name.
std::set<std::pair<std::string, std::string>> password_lists(const morv_ir::IrConfig& config) {
  // A set, so moving a rule to another location or repeating it is no change. File names and
  // inline users are compared, not what the files contain.
  std::set<std::pair<std::string, std::string>> out;
  for (const morv_ir::Server& server : config.servers) {
    for (const morv_ir::Location& location : server.locations) {
      for (const morv_ir::phase::AccessOp& op : location.access) {
        if (const auto* basic = op.get_if<morv_ir::phase::AccessOp::BasicAuth>()) {
          out.emplace(basic->user_file, basic->users);
        }
      }
    }
  }
  return out;
}

std::set<std::string> access_log_paths(const morv_ir::IrConfig& config) {
  std::set<std::string> out;
  const auto add = [&out](const std::vector<morv_ir::AccessLog>& logs) {
    // Only the path is kept; a difference in a log's other settings does not count as a change of
    // files.
    for (const morv_ir::AccessLog& log : logs) out.insert(log.path);
  };
  add(config.globals.access_logs);
  for (const morv_ir::Server& server : config.servers) {
    add(server.access_logs);
    for (const morv_ir::Location& location : server.locations) add(location.access_logs);
  }
  return out;
}

}  // namespace

// Names the first difference found, worded to fit Rejected::display: "worker_processes" becomes
// "worker_processes changed, which needs a new worker generation". Nothing means that these checks
// do not stand in the way of a live change.
std::optional<std::string> generational_change(const morv_ir::IrConfig& running,
                                               const morv_ir::IrConfig& next) {
  if (password_lists(running) != password_lists(next)) return "the password lists";
  if (access_log_paths(running) != access_log_paths(next)) return "the access log files";
  const morv_ir::Globals& a = running.globals;
  const morv_ir::Globals& b = next.globals;
  if (a.worker_processes != b.worker_processes) return "worker_processes";
  if (a.worker_cpu_affinity != b.worker_cpu_affinity) return "worker_cpu_affinity";
  if (a.run_as != b.run_as) return "user";
  return std::nullopt;
}

// Folds the zones into the bounds of one cache: sizes add up and the shortest inactive time wins.
// Zones of 10 and 20 bytes, the second with a maximum of 100, and inactive times of 600 and 60
// seconds give 30, 100 and 60. The sums saturate, because a wrapped one would turn a huge request
// into a tiny bound.
CacheLimits cache_limits(std::span<const morv_ir::CacheZone> zones) {
  if (zones.empty()) return CacheLimits::defaults();
  std::uint64_t keys = 0;
  // Stays empty when no zone sets a maximum, which keeps "not given" apart from a maximum of zero.
  std::optional<std::uint64_t> requested;
  std::uint64_t inactive = std::numeric_limits<std::uint64_t>::max();
  for (const morv_ir::CacheZone& zone : zones) {
    keys = morv_ir::saturating_add(keys, zone.size_bytes);
    if (zone.max_size_bytes)
      requested = morv_ir::saturating_add(requested.value_or(0), *zone.max_size_bytes);
    inactive = std::min(inactive, zone.inactive_secs);
  }
  return CacheLimits::from_zone(keys, requested, inactive);
}

std::shared_ptr<CacheStore> build_cache(std::span<const morv_ir::CacheZone> zones) {
  const CacheLimits limits = cache_limits(zones);
  if (limits.clamped) {
    server_events().warn(
        "proxy_cache_path max_size exceeds what an in-memory cache may hold; clamped",
        kv("granted", limits.bytes));
  }
  return std::make_shared<CacheStore>(limits);
}

// `limits_of_cache` must be the bounds `cache` was built with: reconciled compares them with the
// next configuration's to decide whether the cache can be kept.
RuntimeState::RuntimeState(std::shared_ptr<SharedLimits> limits, std::shared_ptr<CacheStore> cache,
                           CacheLimits limits_of_cache)
    : limits_(std::move(limits)), cache_(std::move(cache)), cache_limits_(limits_of_cache) {}

StatePtr RuntimeState::reconciled(const morv_ir::IrConfig& next) const {
  // Changes the shared limits in place, so the old state and requests still using it see the new
  // zones as well.
  limits_->reconcile(next.limit_req_zones);

  const CacheLimits next_limits = server::cache_limits(next.cache_zones);
  std::shared_ptr<CacheStore> cache = cache_;
  // Compares the folded bounds and not the zones, so splitting or renaming zones keeps the cache
  // warm as long as the resulting bounds are equal.
  if (next_limits != cache_limits_) {
    server_events().warn(
        "proxy_cache_path bounds changed; the in-memory cache is rebuilt and starts cold");
    cache = build_cache(next.cache_zones);
  }

  auto state = std::make_shared<RuntimeState>(limits_, std::move(cache), next_limits);
  // The lambda returns the list by value, so the new state gets its own copy of the resolvers
  // known so far.
  state->resolvers_ = with_resolvers([](const ResolverList& list) { return list; });
  return state;
}

// `routing` must not be null, as its version is read here. It is copied and not moved because both
// arguments of `routing_` use it.
Runtime::Runtime(StatePtr state, RoutingPtr routing)
    : state_(std::move(state)), routing_(routing, routing->version) {}

StatePtr Runtime::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

// Both are read under one lock, so they belong to the same change. Calling state() and reading the
// routing separately could pair one configuration's routing with another's state.
std::pair<RoutingPtr, StatePtr> Runtime::current() const {
  std::lock_guard lock(mu_);
  return {routing_.load(), state_};
}

std::expected<Applied, Rejected> Runtime::apply(ConfigPtr next) {
  auto valid = morv_ir::validate::validated(std::move(next));
  // An invalid configuration is turned away before the lock is taken and leaves the running one
  // untouched.
  if (!valid) return std::unexpected(Rejected{Rejected::Kind::Invalid, valid.error().display()});
  return apply(*valid);
}

std::expected<Applied, Rejected> Runtime::apply(const ValidConfig& next) {
  // Held from reading the current routing to storing the next; otherwise two changes could start
  // from the same routing and the later store would lose the earlier one.
  std::lock_guard lock(mu_);
  const RoutingPtr current = routing_.load();
  // Has to come before anything is reconciled, since reconciling alters limits and upstream health
  // that running requests share, and a rejected change must leave those alone.
  if (auto what = generational_change(*current->config, *next)) {
    return std::unexpected(Rejected{Rejected::Kind::Generational, std::move(*what)});
  }
  StatePtr state = state_->reconciled(*next);
  // fetch_add returns the value before the addition, so a counter at 4 gives version 5.
  // renew_acceptors draws from the same counter, which keeps versions distinct and rising across
  // both kinds of change.
  const std::uint64_t version = version_.fetch_add(1, std::memory_order_acq_rel) + 1;
  RoutingPtr routing = current->rebound(next.shared(), version);
  state_ = std::move(state);
  // Readers poll the version without the lock. One that sees the new version and then calls
  // current() waits for this lock, and so gets the new state together with the new routing.
  routing_.store(std::move(routing), version);
  return Applied{version, Tier::Routing};
}

// Works on the upstream's shared state, so requests see the new endpoints through the routing they
// already hold. That is why the version returned is the current one and no snapshot has to be
// rebuilt. An unknown name is rejected before anything changes.
std::expected<Applied, Rejected> Runtime::apply_endpoints(std::string_view name,
                                                          std::span<const EndpointSpec> endpoints) {
  const RoutingPtr current = routing_.load();
  const UpstreamStatePtr upstream = current->upstreams.by_name(name);
  if (!upstream) {
    return std::unexpected(Rejected{Rejected::Kind::UnknownUpstream, std::string(name)});
  }
  const auto change = upstream->health.apply_endpoints(endpoints);
  if (!change.is_noop()) {
    server_events().debug("endpoint membership updated", kv("upstream", name),
                          kv("added", change.added), kv("removed", change.removed),
                          kv("retained", change.retained));
  }
  return Applied{current->version, Tier::Endpoints};
}

std::uint64_t Runtime::renew_acceptors(
    std::span<const std::pair<std::size_t, std::shared_ptr<const tls::Acceptor>>> renewed) {
  std::lock_guard lock(mu_);
  const RoutingPtr current = routing_.load();
  const std::uint64_t version = version_.fetch_add(1, std::memory_order_acq_rel) + 1;
  // Changes a copy, since requests may be reading the published routing. The copy shares
  // configuration and upstream state with it and differs only in version and acceptors.
  auto routing = std::make_shared<Routing>(*current);
  routing->version = version;
  for (const auto& [index, acceptor] : renewed) {
    // Growing leaves null entries for listeners that were not renewed: renewing only index 2 on an
    // empty list gives three entries, the first two null.
    if (routing->acceptors.size() <= index) routing->acceptors.resize(index + 1);
    routing->acceptors[index] = acceptor;
  }
  routing_.store(std::move(routing), version);
  return version;
}

// Only a weak reference is kept here, so listeners share one pool while at least one of them uses
// it, and the threads go with the last user. A later call then creates a new pool. Its separate
// mutex keeps this from waiting on a configuration change.
std::shared_ptr<fileio::BlockingPool> Runtime::file_pool() {
  std::lock_guard lock(file_pool_mu_);
  if (auto pool = file_pool_.lock()) return pool;
  auto pool = std::make_shared<fileio::BlockingPool>(fileio::FileIo::kMaxPoolThreads);
  file_pool_ = pool;
  return pool;
}

morv_core::IoResult<ProxyServer::Ptr> ProxyServer::create(std::size_t index,
                                                          std::shared_ptr<Runtime> runtime,
                                                          const Prepared& prepared) {
  auto [routing, state] = runtime->current();
  set_signature(routing->config->globals.publish_version);
  if (index >= prepared.listeners.size()) {
    return std::unexpected(morv_core::IoError(morv_core::ErrorKind::InvalidInput,
                                              "no prepared material for this listener"));
  }
  const PreparedListener& listener = prepared.listeners[index];
  auto renewed = routing->acceptor_for(index);
  const morv_ir::Globals& globals = routing->config->globals;
  // A timeout of zero means no pool: file_pool() is not even called, so no pool is created on this
  // listener's account.
  fileio::FileIo file_io(globals.file_io_concurrency, globals.file_io_timeout_secs,
                         globals.file_io_timeout_secs != 0 ? runtime->file_pool() : nullptr);
  // Taken out before `state` is moved into the new server below; the same holds for the cache.
  auto limits = state->limits();
  auto cache = state->cache();
  std::optional<morv_ir::SocketAddr> addr;
  // If the routing has no listener at this index, the address stays empty and later snapshots keep
  // using the index as it is.
  if (const morv_ir::Listener* configured = routing->config->find_listener(index)) {
    addr = configured->addr;
  }
  return std::make_shared<const ProxyServer>(ProxyServer{
      .index = index,
      .tls = renewed ? std::move(renewed) : listener.tls,
      .client_trust = listener.client_trust,
      .runtime = std::move(runtime),
      .routing = std::move(routing),
      .access_logs = prepared.access_logs,
      .error_logs = prepared.error_logs,
      .credentials = prepared.credentials,
      .limits = std::move(limits),
      .cache = std::move(cache),
      .state = std::move(state),
      .in_flight = std::make_shared<std::atomic<std::size_t>>(0),
      .file_io = std::move(file_io),
      .addr = addr,
      .drain = nullptr,
  });
}

// Like create, but finds the position by address, since live changes may have moved listeners, and
// takes the TLS material separately from the logs and credentials in `shared`. Returns null,
// without an error, when the current configuration has no connection listener on `addr`.
ProxyServer::Ptr ProxyServer::create_at(const morv_ir::SocketAddr& addr,
                                        std::shared_ptr<Runtime> runtime,
                                        const PreparedListener& material, const Prepared& shared,
                                        std::shared_ptr<Drain> drain) {
  auto [routing, state] = runtime->current();
  const std::optional<std::size_t> index = listener_position(*routing->config, addr, 0);
  if (!index) return nullptr;
  set_signature(routing->config->globals.publish_version);
  auto renewed = routing->acceptor_for(*index);
  const morv_ir::Globals& globals = routing->config->globals;
  fileio::FileIo file_io(globals.file_io_concurrency, globals.file_io_timeout_secs,
                         globals.file_io_timeout_secs != 0 ? runtime->file_pool() : nullptr);
  auto limits = state->limits();
  auto cache = state->cache();
  // A renewed acceptor is used only if the listener was loaded with TLS, so a plain listener
  // cannot become a TLS one here.
  return std::make_shared<const ProxyServer>(ProxyServer{
      .index = *index,
      .tls = material.tls && renewed ? std::move(renewed) : material.tls,
      .client_trust = material.client_trust,
      .runtime = std::move(runtime),
      .routing = std::move(routing),
      .access_logs = shared.access_logs,
      .error_logs = shared.error_logs,
      .credentials = shared.credentials,
      .limits = std::move(limits),
      .cache = std::move(cache),
      .state = std::move(state),
      .in_flight = std::make_shared<std::atomic<std::size_t>>(0),
      .file_io = std::move(file_io),
      .addr = addr,
      .drain = std::move(drain),
  });
}

// The copy keeps neither a configuration nor its state alive, however long it is held.
// bound_to_live_snapshot accepts such a listener and builds its snapshot from the runtime.
ProxyServer::Ptr ProxyServer::without_routing(const ProxyServer& listener) {
  ProxyServer copy = listener;
  copy.routing.reset();
  copy.state.reset();
  return std::make_shared<const ProxyServer>(std::move(copy));
}

// Returns the listener itself while its routing is current, else a snapshot of the live routing
// kept in `slot`, which the caller passes again so that one snapshot serves many requests. The
// result can be null: a listener without routing has nothing to fall back on once its address is
// gone from the configuration.
ProxyServer::Ptr ProxyServer::bound_to_live_snapshot(const Ptr& listener, Ptr& slot) {
  const Runtime& runtime = *listener->runtime;
  // The common case costs one atomic load: nothing was applied since.
  const std::uint64_t live_version = runtime.routing_version();
  if (listener->routing && live_version == listener->routing->version) return listener;
  if (slot && slot->routing->version == live_version) return slot;

  auto [live, state] = runtime.current();
  // Checked again because the routing may have been replaced between the version load and
  // current(); the version that came with the pair is the one that counts.
  if (listener->routing && live->version == listener->routing->version) return listener;
  if (slot && slot->routing->version == live->version) return slot;
  std::size_t index = listener->index;
  if (listener->addr) {
    // A listener the change removed keeps the routing it has while its connections drain.
    const auto position = listener_position(*live->config, *listener->addr, listener->index);
    if (!position) return listener->routing ? listener : nullptr;
    // The position may differ from the one the listener started with, and the acceptor lookup
    // below must use the new one.
    index = *position;
  }
  set_signature(live->config->globals.publish_version);
  auto limits = state->limits();
  auto cache = state->cache();
  auto renewed = listener->tls ? live->acceptor_for(index) : nullptr;
  // Replacing the slot leaves earlier snapshots valid for whoever still holds them. The in-flight
  // counter and the drain are carried over as shared pointers, so requests count towards the same
  // listener whichever snapshot serves them.
  slot = std::make_shared<const ProxyServer>(ProxyServer{
      .index = index,
      .tls = renewed ? std::move(renewed) : listener->tls,
      .client_trust = listener->client_trust,
      .runtime = listener->runtime,
      .routing = std::move(live),
      .access_logs = listener->access_logs,
      .error_logs = listener->error_logs,
      .credentials = listener->credentials,
      .limits = std::move(limits),
      .cache = std::move(cache),
      .state = std::move(state),
      .in_flight = listener->in_flight,
      .file_io = listener->file_io,
      .addr = listener->addr,
      .drain = listener->drain,
  });
  return slot;
}

}  // namespace morv_proxy::server
