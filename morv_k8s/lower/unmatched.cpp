#include <algorithm>

#include "morv_k8s/lower/ctx.hpp"

namespace morv_k8s::lower {

void Ctx::report_unmatched_parents(const ObjectKey& gateway_key, const api::Gateway& gateway,
                                   RouteStatusMap& routes,
                                   std::span<const RouteEntry* const> entries,
                                   std::string_view kind) {
  for (const RouteEntry* entry : entries) {
    const auto& route_key = entry->first;
    const api::HttpRoute& route = *entry->second;
    const std::int64_t generation = route.metadata.generation.value_or(0);
    for (const api::ParentReference& ref : route.spec.parentRefs) {
      const ParentNames n = parent_names(ref, route_key.namespace_);
      if (n.group != api::kGatewayGroup || n.kind != "Gateway" ||
          n.namespace_ != gateway_key.namespace_ || n.name != gateway_key.name) {
        continue;
      }
      auto& parents = statuses_of(route, routes)[route_key];
      if (std::ranges::find(parents, ref, &api::RouteParentStatus::parentRef) != parents.end()) {
        continue;  // route attachment has reported it
      }
      const bool selects_some =
          std::ranges::any_of(gateway.spec.listeners, [&](const api::Listener& l) {
            return (!ref.sectionName || *ref.sectionName == l.name) &&
                   (!ref.port || *ref.port == l.port);
          });
      std::vector<kube::Condition> c;
      if (selects_some) {
        c.push_back(condition("Accepted", false, "NotAllowedByListeners",
                              "every listener this parentRef selects refuses " +
                                  std::string(kind.empty() ? route_kind(route) : kind) +
                                  ": check the listener's protocol and allowedRoutes.kinds",
                              generation));
      } else {
        c.push_back(
            condition("Accepted", false, "NoMatchingParent",
                      "no listener on this Gateway matches the parentRef's sectionName and port",
                      generation));
      }
      c.push_back(condition("ResolvedRefs", true, "ResolvedRefs", "", generation));
      record_parent(parents, ref, options.controller_name, std::move(c));
    }
  }
}

}  // namespace morv_k8s::lower
