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
    for (const api::ParentReference& ref : entry->second.spec.parentRefs) {
      const ParentNames n = parent_names(ref, entry->first.namespace_);
      auto& named = by_parent[ObjectKey::create(n.namespace_, n.name)];
      // A route naming the same Gateway twice is listed once.
      if (named.empty() || named.back() != entry) named.push_back(entry);
    }
  }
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
    grpc_origins.emplace(&form.second, &route);
    sorted_routes.push_back(&form);
  }
  std::ranges::stable_sort(sorted_routes, {},
                           [](const RouteEntry* e) -> const ObjectKey& { return e->first; });
  index_by_parent(sorted_routes, routes_by_parent);
  tls_routes.reserve(world.tls_routes.size());
  for (const auto& [key, route] : world.tls_routes) {
    tls_routes.emplace_back(key, api::HttpRoute{route.type_header, route.metadata, route.spec, {}});
  }
  std::vector<const RouteEntry*> sorted_tls_routes;
  sorted_tls_routes.reserve(tls_routes.size());
  for (const RouteEntry& entry : tls_routes) sorted_tls_routes.push_back(&entry);
  std::ranges::stable_sort(sorted_tls_routes, {},
                           [](const RouteEntry* e) -> const ObjectKey& { return e->first; });
  index_by_parent(sorted_tls_routes, tls_routes_by_parent);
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
  Lowered out;
  Ctx ctx(world, options, clock);
  ctx.policies = PolicyIndex(world, options.controller_name,
                             [&ctx](std::string type, bool status, std::string reason,
                                    std::string message, std::int64_t generation) {
                               return ctx.condition(std::move(type), status, std::move(reason),
                                                    std::move(message), generation);
                             });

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
  RouteStatusMap routes;
  RouteStatusMap tls_routes;
  for (const auto* gateway : chosen_gateways(world, accepted)) {
    out.gateway_statuses.emplace_back(
        gateway->first,
        ctx.lower_gateway(gateway->first, gateway->second, servers, listeners, routes, tls_routes));
  }

  out.policy_statuses = ctx.backend_tls_policy_statuses(routes);
  out.route_statuses.reserve(routes.size());
  for (auto& [key, parents] : routes) {
    out.route_statuses.emplace_back(key, api::RouteStatus{std::move(parents)});
  }
  for (auto& [key, parents] : tls_routes) {
    out.tls_route_statuses.emplace_back(key, api::RouteStatus{std::move(parents)});
  }
  for (auto& [key, parents] : ctx.grpc_route_statuses) {
    out.grpc_route_statuses.emplace_back(key, api::RouteStatus{std::move(parents)});
  }

  std::vector<ir::Upstream> upstreams;
  upstreams.reserve(ctx.upstreams.size());
  for (auto& [name, upstream] : ctx.upstreams) upstreams.push_back(std::move(upstream));
  std::ranges::stable_sort(upstreams, {}, &ir::Upstream::id);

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
