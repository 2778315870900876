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
      if (!stream_parent_takes(ref, route_key.namespace_, gateway, listener, port)) continue;
      auto& parents = routes[route_key];
      ++attached;

      const BackendSet set = stream_backends(route, route_key.namespace_, kind);
      if (!served) {
        served = true;
        streams.push_back(stream_route_to(set));
      }
      record_parent(parents, ref, options.controller_name,
                    stream_route_conditions(set, generation));
    }
  }
  return attached;
}

}  // namespace morv_k8s::lower
