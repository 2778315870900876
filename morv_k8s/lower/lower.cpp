#include <algorithm>
#include <set>

#include "morv_k8s/lower/ctx.hpp"

namespace morv_k8s::lower {
namespace {

constexpr std::string_view kClassAccepted = "GatewayClass accepted by morv";
constexpr std::string_view kClassSupported =
    "Supported by the gateway.networking.k8s.io/v1 standard channel";

// A claimed class is accepted unless it names parameters, and always reported as supported.
std::vector<kube::Condition> class_conditions(const Ctx& ctx, const api::GatewayClass& c,
                                              const std::optional<Refusal>& refused) {
  const std::int64_t generation = c.metadata.generation.value_or(0);
  std::vector<kube::Condition> out;
  if (refused) {
    out.push_back(ctx.condition("Accepted", false, refused->reason, refused->message, generation));
  } else {
    out.push_back(
        ctx.condition("Accepted", true, "Accepted", std::string(kClassAccepted), generation));
  }
  out.push_back(ctx.condition("SupportedVersion", true, "SupportedVersion",
                              std::string(kClassSupported), generation));
  return out;
}

// The Gateways of accepted classes, in key order (the snapshot's list has none).
std::vector<const std::pair<ObjectKey, api::Gateway>*> chosen_gateways(
    const World& world, const std::set<std::string, std::less<>>& accepted) {
  std::vector<const std::pair<ObjectKey, api::Gateway>*> out;
  for (const auto& entry : world.gateways) {
    if (accepted.contains(entry.second.spec.gatewayClassName)) out.push_back(&entry);
  }
  std::ranges::stable_sort(out, {}, [](const auto* e) -> const ObjectKey& { return e->first; });
  return out;
}

// Each route under every Gateway it names in a parentRef (of any group and kind), in the order
// of `sorted`.
void index_by_parent(std::span<const RouteEntry* const> sorted,
                     std::map<ObjectKey, std::vector<const RouteEntry*>>& by_parent) {
  for (const RouteEntry* entry : sorted) {
    for (const api::ParentReference& ref : entry->second->spec.parentRefs) {
      const ParentNames n = parent_names(ref, entry->first.namespace_);
      auto& named = by_parent[ObjectKey::create(n.namespace_, n.name)];
      // A route naming the same Gateway twice is listed once.
      if (named.empty() || named.back() != entry) named.push_back(entry);
    }
  }
}

// Copies the servers and listeners of a Gateway taken as it was out of the configuration they
// were in, each numbered by its new position.
void take_kept(LoweringMemo::Piece& piece, const ir::IrConfig& from,
               std::vector<ir::Server>& servers, std::vector<ir::Listener>& listeners) {
  const std::size_t first_server = servers.size();
  const std::size_t first_listener = listeners.size();
  for (std::size_t i = 0; i < piece.listeners; ++i) {
    ir::Listener& l = listeners.emplace_back(from.listeners[piece.first_listener + i]);
    if (l.default_server) {
      l.default_server->id =
          static_cast<std::uint32_t>(l.default_server->id - piece.first_server + first_server);
    }
  }
  for (std::size_t i = 0; i < piece.servers; ++i) {
    ir::Server& s = servers.emplace_back(from.servers[piece.first_server + i]);
    s.id = static_cast<std::uint32_t>(first_server + i);
    for (std::uint64_t& l : s.listeners) l = l - piece.first_listener + first_listener;
  }
  piece.first_server = first_server;
  piece.first_listener = first_listener;
}

// The parent statuses the Gateways recorded for each route of one kind, in route key order and,
// for each route, in the order of the Gateways.
std::vector<std::pair<ObjectKey, api::RouteStatus>> gather_parents(
    const std::map<ObjectKey, LoweringMemo::Piece>& pieces,
    RouteStatusMap LoweringMemo::Piece::*of) {
  std::vector<std::pair<const ObjectKey*, const std::vector<api::RouteParentStatus>*>> all;
  for (const auto& [gateway, piece] : pieces) {
    for (const auto& [key, parents] : piece.*of) all.emplace_back(&key, &parents);
  }
  std::ranges::stable_sort(all, {}, [](const auto& e) -> const ObjectKey& { return *e.first; });
  std::vector<std::pair<ObjectKey, api::RouteStatus>> out;
  for (const auto& [key, parents] : all) {
    if (out.empty() || out.back().first != *key) out.emplace_back(*key, api::RouteStatus{});
    auto& into = out.back().second.parents;
    into.insert(into.end(), parents->begin(), parents->end());
  }
  return out;
}

// Lists with no entries the routes that still carry an entry of this controller but have no
// parent it serves now (the Gateway or ListenerSet was deleted, or its class is no longer this
// controller's): the writer then takes those entries off, since a parent entry stands for a
// parent the controller is responsible for. `statuses` stays in route key order.
template <class Route>
void release_orphans(const std::vector<std::pair<ObjectKey, world::Shared<Route>>>& routes,
                     std::string_view controller_name,
                     std::vector<std::pair<ObjectKey, api::RouteStatus>>& statuses) {
  const std::size_t listed = statuses.size();
  for (const auto& [key, route] : routes) {
    if (!route->status) continue;
    if (std::ranges::none_of(route->status->parents, [&](const api::RouteParentStatus& p) {
          return p.controllerName == controller_name;
        })) {
      continue;
    }
    const auto first = statuses.begin();
    const auto end = first + static_cast<std::ptrdiff_t>(listed);
    const auto at = std::ranges::lower_bound(first, end, key, {}, [](const auto& e) -> const ObjectKey& {
      return e.first;
    });
    if (at == end || at->first != key) statuses.emplace_back(key, api::RouteStatus{});
  }
  if (statuses.size() != listed) {
    std::ranges::stable_sort(statuses, {}, [](const auto& e) -> const ObjectKey& { return e.first; });
  }
}

// Leaves out the upstreams, and what they were made of, that no Gateway uses any more: a whole
// translation would not have made them.
void drop_unused_upstreams(const std::map<ObjectKey, LoweringMemo::Piece>& pieces, Ctx& ctx) {
  std::set<std::string_view> used;
  for (const auto& [key, piece] : pieces)
    used.insert(piece.upstreams.begin(), piece.upstreams.end());
  std::erase_if(ctx.upstreams, [&used](const auto& u) { return !used.contains(u.first); });
  std::erase_if(ctx.upstream_backends, [&used](const auto& u) { return !used.contains(u.first); });
  std::erase_if(ctx.upstream_services, [&used](const auto& u) { return !used.contains(u.first); });
}

// The routes of one kind in their HTTPRoute form, indexed by the Gateways they name, the oldest
// first and then by key: of the routes on one listener that takes a single route, the oldest is
// the one served.
template <class Route>
void index_oldest_first(const std::vector<std::pair<ObjectKey, world::Shared<Route>>>& routes,
                        std::vector<RouteEntry>& forms,
                        std::map<ObjectKey, std::vector<const RouteEntry*>>& by_parent) {
  forms.reserve(routes.size());
  for (const auto& [key, route] : routes) {
    forms.emplace_back(key, api::HttpRoute{route->type_header, route->metadata, route->spec, {}});
  }
  std::vector<const RouteEntry*> sorted;
  sorted.reserve(forms.size());
  for (const RouteEntry& entry : forms) sorted.push_back(&entry);
  std::ranges::stable_sort(sorted, [](const RouteEntry* a, const RouteEntry* b) {
    const auto& ca = a->second->metadata.creationTimestamp;
    const auto& cb = b->second->metadata.creationTimestamp;
    if (ca != cb) {
      if (!ca || !cb) return ca.has_value();
      return *ca < *cb;
    }
    return a->first < b->first;
  });
  index_by_parent(sorted, by_parent);
}

RouteStatusMap status_map(std::vector<std::pair<ObjectKey, api::RouteStatus>> statuses) {
  RouteStatusMap out;
  for (auto& [key, status] : statuses) out.emplace_hint(out.end(), key, std::move(status.parents));
  return out;
}

}  // namespace

Ctx::Ctx(const World& world_, const Options& options_, const status::Clock& clock_)
    : world(world_), options(options_), clock(clock_) {
  sorted_routes.reserve(world.http_routes.size() + world.grpc_routes.size());
  for (const auto& entry : world.http_routes) sorted_routes.push_back(&entry);
  // Reserved whole first: the origins are keyed by where each form stays.
  grpc_forms.reserve(world.grpc_routes.size());
  for (const auto& [key, route] : world.grpc_routes) {
    const RouteEntry& form = grpc_forms.emplace_back(key, http_form(route));
    grpc_origins.emplace(&*form.second, &*route);
    sorted_routes.push_back(&form);
  }
  std::ranges::stable_sort(sorted_routes, {},
                           [](const RouteEntry* e) -> const ObjectKey& { return e->first; });
  index_by_parent(sorted_routes, routes_by_parent);
  tls_routes.reserve(world.tls_routes.size());
  for (const auto& [key, route] : world.tls_routes) {
    tls_routes.emplace_back(key,
                            api::HttpRoute{route->type_header, route->metadata, route->spec, {}});
  }
  std::vector<const RouteEntry*> sorted_tls_routes;
  sorted_tls_routes.reserve(tls_routes.size());
  for (const RouteEntry& entry : tls_routes) sorted_tls_routes.push_back(&entry);
  std::ranges::stable_sort(sorted_tls_routes, {},
                           [](const RouteEntry* e) -> const ObjectKey& { return e->first; });
  index_by_parent(sorted_tls_routes, tls_routes_by_parent);
  sets_by_gateway = listener_sets_by_gateway(world);
  index_oldest_first(world.tcp_routes, tcp_routes, tcp_routes_by_parent);
  index_oldest_first(world.udp_routes, udp_routes, udp_routes_by_parent);
}

std::span<const RouteEntry* const> Ctx::l4_routes_naming(std::string_view kind,
                                                         const ObjectKey& gateway) const {
  const auto& by_parent = kind == "UDPRoute" ? udp_routes_by_parent : tcp_routes_by_parent;
  const auto named = by_parent.find(gateway);
  if (named == by_parent.end()) return {};
  return named->second;
}

std::span<const RouteEntry* const> Ctx::routes_naming(const ObjectKey& gateway) const {
  const auto named = routes_by_parent.find(gateway);
  if (named == routes_by_parent.end()) return {};
  return named->second;
}

std::span<const RouteEntry* const> Ctx::tls_routes_naming(const ObjectKey& gateway) const {
  const auto named = tls_routes_by_parent.find(gateway);
  if (named == tls_routes_by_parent.end()) return {};
  return named->second;
}

kube::Condition Ctx::condition(std::string type, bool status, std::string reason,
                               std::string message, std::int64_t observed_generation) const {
  return status::condition(clock, std::move(type), status, std::move(reason), std::move(message),
                           observed_generation);
}

morv_ir::Globals gateway_globals() {
  morv_ir::Globals globals;
  globals.worker_connections = 0;
  return globals;
}

Lowered lower(const World& world, const Options& options, const status::Clock& clock) {
  LoweringMemo memo;
  return lower(world, options, memo, nullptr, clock);
}

Lowered lower(const World& world, const Options& options, LoweringMemo& memo,
              const std::set<ObjectKey>* changed, const status::Clock& clock) {
  Lowered out;
  Ctx ctx(world, options, clock);
  ctx.policies = PolicyIndex(world, options.controller_name,
                             [&ctx](std::string type, bool status, std::string reason,
                                    std::string message, std::int64_t generation) {
                               return ctx.condition(std::move(type), status, std::move(reason),
                                                    std::move(message), generation);
                             },
                             [&ctx](const api::HttpBackendRef& ref, std::string_view ns)
                                 -> std::optional<std::pair<std::string, std::string>> {
                               auto backend = ctx.auth_backend(ref, ns);
                               if (backend) return std::nullopt;
                               return std::pair(std::move(backend.error().reason),
                                                std::move(backend.error().message));
                             });
  ctx.policies.set_default_log_format(options.access_log_format);

  // The upstreams kept unused are bounded by those in use: past that, a whole translation
  // starts afresh.
  const auto next_id = [](const ir::IrConfig& config) {
    std::uint32_t next = 0;
    for (const ir::Upstream& u : config.upstreams) next = std::max(next, u.id + 1);
    return next;
  };
  const bool reuse = changed != nullptr && memo.config != nullptr &&
                     next_id(*memo.config) <= 2 * memo.whole_upstreams + 64;
  std::map<ObjectKey, LoweringMemo::Piece> kept;
  if (reuse) {
    // Variables and upstreams keep their slots and ids: the kept locations refer to them.
    ctx.vars = memo.config->vars;
    for (const ir::Upstream& u : memo.config->upstreams) ctx.upstreams.emplace(u.name, u);
    ctx.next_upstream_id = next_id(*memo.config);
    ctx.upstream_backends = std::move(memo.upstream_backends);
    ctx.upstream_services = std::move(memo.upstream_services);
    kept = std::move(memo.gateways);
  }

  std::set<std::string, std::less<>> accepted;
  for (const api::GatewayClass& c : world.gateway_classes) {
    if (c.spec.controllerName != options.controller_name) continue;
    std::string name = c.metadata.name.value_or("");
    std::optional<Refusal> refused;
    if (c.spec.parametersRef)
      refused = parameters_refusal("spec.parametersRef", *c.spec.parametersRef);
    // The Gateways of a refused class are still lowered, to say why they are not served.
    accepted.insert(name);
    if (refused) ctx.class_refusals.emplace(name, *refused);
    out.class_statuses.emplace_back(ObjectKey{"", std::move(name)},
                                    class_conditions(ctx, c, refused));
  }

  ctx.resolve_backend_tls_policies();
  std::vector<ir::Listener> listeners;
  std::vector<ir::Server> servers;
  std::map<ObjectKey, LoweringMemo::Piece> pieces;
  for (const auto* gateway : chosen_gateways(world, accepted)) {
    const ObjectKey& key = gateway->first;
    LoweringMemo::Piece piece;
    const auto old = kept.find(key);
    if (old != kept.end() && !changed->contains(key)) {
      piece = std::move(old->second);
      take_kept(piece, *memo.config, servers, listeners);
    } else {
      // Lowered into lists of its own, so that what it gave can be kept apart.
      piece.first_server = servers.size();
      piece.first_listener = listeners.size();
      const std::size_t first_cert = ctx.certs.size();
      RouteStatusMap grpc_routes;
      std::swap(grpc_routes, ctx.grpc_route_statuses);
      std::swap(piece.tcp_routes, ctx.tcp_route_statuses);
      std::swap(piece.udp_routes, ctx.udp_route_statuses);
      std::swap(piece.terminated_tls_routes, ctx.terminated_tls_routes);
      ctx.used_upstreams = &piece.upstreams;
      piece.status = ctx.lower_gateway(key, gateway->second, servers, listeners, piece.http_routes,
                                       piece.tls_routes);
      piece.listener_sets = std::move(ctx.listener_set_statuses);
      ctx.listener_set_statuses.clear();
      ctx.used_upstreams = nullptr;
      std::swap(grpc_routes, ctx.grpc_route_statuses);
      std::swap(piece.tcp_routes, ctx.tcp_route_statuses);
      std::swap(piece.udp_routes, ctx.udp_route_statuses);
      std::swap(piece.terminated_tls_routes, ctx.terminated_tls_routes);
      piece.grpc_routes = std::move(grpc_routes);
      piece.servers = servers.size() - piece.first_server;
      piece.listeners = listeners.size() - piece.first_listener;
      piece.certs.assign(ctx.certs.begin() + static_cast<std::ptrdiff_t>(first_cert),
                         ctx.certs.end());
      ctx.certs.resize(first_cert);
      if (auto addrs = ctx.listener_addrs.find(key); addrs != ctx.listener_addrs.end()) {
        piece.listener_addrs = std::move(addrs->second);
        ctx.listener_addrs.erase(addrs);
      }
    }
    ctx.certs.insert(ctx.certs.end(), piece.certs.begin(), piece.certs.end());
    if (!piece.listener_addrs.empty()) ctx.listener_addrs[key] = piece.listener_addrs;
    out.gateway_statuses.emplace_back(key, piece.status);
    pieces.emplace(key, std::move(piece));
  }

  out.route_statuses = gather_parents(pieces, &LoweringMemo::Piece::http_routes);
  out.tls_route_statuses = gather_parents(pieces, &LoweringMemo::Piece::tls_routes);
  out.grpc_route_statuses = gather_parents(pieces, &LoweringMemo::Piece::grpc_routes);
  for (const auto& [key, piece] : pieces) {
    out.listener_set_statuses.insert(out.listener_set_statuses.end(), piece.listener_sets.begin(),
                                     piece.listener_sets.end());
  }
  std::ranges::stable_sort(out.listener_set_statuses, {},
                           [](const auto& e) -> const ObjectKey& { return e.first; });
  out.tcp_route_statuses = gather_parents(pieces, &LoweringMemo::Piece::tcp_routes);
  out.udp_route_statuses = gather_parents(pieces, &LoweringMemo::Piece::udp_routes);
  release_orphans(world.http_routes, options.controller_name, out.route_statuses);
  release_orphans(world.tls_routes, options.controller_name, out.tls_route_statuses);
  release_orphans(world.grpc_routes, options.controller_name, out.grpc_route_statuses);
  release_orphans(world.tcp_routes, options.controller_name, out.tcp_route_statuses);
  release_orphans(world.udp_routes, options.controller_name, out.udp_route_statuses);
  if (!world.backend_tls_policies.empty()) {
    ctx.grpc_route_statuses = status_map(out.grpc_route_statuses);
    std::set<std::pair<ObjectKey, ObjectKey>> terminated;
    for (const auto& [gateway, piece] : pieces) {
      for (const ObjectKey& route : piece.terminated_tls_routes) terminated.emplace(gateway, route);
    }
    out.policy_statuses = ctx.backend_tls_policy_statuses(
        status_map(out.route_statuses), status_map(out.tls_route_statuses), terminated);
  }

  if (reuse) drop_unused_upstreams(pieces, ctx);
  std::vector<ir::Upstream> upstreams;
  upstreams.reserve(ctx.upstreams.size());
  for (auto& [name, upstream] : ctx.upstreams) upstreams.push_back(std::move(upstream));
  std::ranges::stable_sort(upstreams, {}, &ir::Upstream::id);
  if (reuse) {
    // A kept upstream's endpoints are those of the Services now.
    for (ir::Upstream& u : upstreams) {
      const auto fed = ctx.upstream_backends.find(u.name);
      if (fed != ctx.upstream_backends.end()) u.endpoints = upstream_endpoints(world, fed->second);
    }
  } else {
    memo.whole_upstreams = upstreams.size();
  }

  memo.config.reset();
  memo.gateways = std::move(pieces);
  memo.upstream_backends = ctx.upstream_backends;
  memo.upstream_services = ctx.upstream_services;

  out.certs = std::move(ctx.certs);
  out.listener_addrs = std::move(ctx.listener_addrs);
  out.upstream_services = std::move(ctx.upstream_services);
  out.ca_files = std::move(ctx.ca_files);
  out.upstream_backends = std::move(ctx.upstream_backends);
  out.config.listeners = std::move(listeners);
  out.config.servers = std::move(servers);
  out.config.upstreams = std::move(upstreams);
  out.config.limit_req_zones = ctx.policies.zones(ctx.vars);
  out.config.cache_zones = ctx.policies.cache_zones();
  out.traffic_policy_statuses = std::move(ctx.policies.traffic_statuses);
  out.auth_policy_statuses = std::move(ctx.policies.auth_statuses);
  out.config.vars = std::move(ctx.vars);
  out.config.globals = gateway_globals();
  return out;
}

}  // namespace morv_k8s::lower
