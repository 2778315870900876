#include "morv_k8s/lower/ctx.hpp"

namespace morv_k8s::lower {

std::int32_t Ctx::attach_l4_routes(std::string_view kind, const ObjectKey& gateway,
                                   const api::Listener& listener, std::uint16_t port,
                                   std::vector<ir::StreamRoute>& streams) {
  RouteStatusMap& routes = l4_route_statuses(kind);
  // A TCP or UDP listener has nothing to tell its routes' connections apart by: the oldest route
  // serves it, and the others are accepted and counted but take no traffic while it stays.
  bool served = false;
  std::int32_t attached = 0;
  for (const RouteEntry* entry : l4_routes_naming(kind, gateway)) {
    const auto& route_key = entry->first;
    const api::HttpRoute& route = *entry->second;
    const std::int64_t generation = route.metadata.generation.value_or(0);
    for (const api::ParentReference& ref : route.spec.parentRefs) {
      if (!parent_selects(ref, route_key.namespace_, gateway, listener, port, parent_kind)) {
        continue;
      }
      // Refusals wait until every listener of the Gateway has had its say.
      if (!namespace_allowed(listener, route_key.namespace_, gateway.namespace_)) {
        listener_refusals.push_back(
            {&ref, listener.name, AttachStage::Namespace,
             namespace_refusal(listener, route_key.namespace_, gateway.namespace_)});
        continue;
      }
      auto& parents = routes[route_key];
      ++attached;

      // The API allows one rule; the references of every rule are taken all the same.
      std::vector<api::HttpBackendRef> refs;
      for (const api::HttpRouteRule& rule : route.spec.rules) {
        refs.insert(refs.end(), rule.backendRefs.begin(), rule.backendRefs.end());
      }
      const BackendSet set = lower_backends(refs, route_key.namespace_, kind);
      if (!served) {
        served = true;
        ir::StreamRoute stream;
        std::uint64_t usable_weight = 0;
        for (const Backend& b : set.usable) usable_weight += b.weight;
        if (!set.usable.empty()) stream.upstream = upstream_for(set.usable);
        // Connections (or datagrams) meant for references that cannot be used are refused in
        // their share; without any usable reference, all of them.
        const std::uint64_t total = usable_weight + set.refused_weight;
        stream.refused_share =
            total == 0 || usable_weight == 0
                ? ir::matcher::kShareScale
                : static_cast<std::uint32_t>(set.refused_weight * ir::matcher::kShareScale /
                                             total);
        streams.push_back(std::move(stream));
      }

      std::vector<kube::Condition> c;
      c.push_back(condition("Accepted", true, "Accepted", "Route accepted", generation));
      if (set.problem) {
        c.push_back(condition("ResolvedRefs", false, set.problem->reason, set.problem->message,
                              generation));
      } else {
        c.push_back(condition("ResolvedRefs", true, "ResolvedRefs", "", generation));
      }
      record_parent(parents, ref, options.controller_name, std::move(c));
    }
  }
  return attached;
}

}  // namespace morv_k8s::lower
