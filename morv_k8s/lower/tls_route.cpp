#include <algorithm>

#include "morv_k8s/lower/ctx.hpp"

namespace morv_k8s::lower {
namespace {

// The name test of one host name a TLSRoute serves on a listener, in the form the data plane
// matches the TLS server name with.
ir::ServerName stream_name(const Hostname& hostname) {
  switch (hostname.form) {
    case Hostname::Form::Any:
      return ir::ServerName::Any{};
    case Hostname::Form::Wildcard:
      return server_name_for(hostname.text);
    case Hostname::Form::Exact:
      break;
  }
  return ir::ServerName::Exact{hostname.text};
}

}  // namespace

std::vector<kube::Condition> Ctx::stream_route_conditions(const BackendSet& set,
                                                          std::int64_t generation) const {
  std::vector<kube::Condition> c;
  c.push_back(condition("Accepted", true, "Accepted", "Route accepted", generation));
  if (set.problem) {
    c.push_back(
        condition("ResolvedRefs", false, set.problem->reason, set.problem->message, generation));
  } else {
    c.push_back(condition("ResolvedRefs", true, "ResolvedRefs", "", generation));
  }
  return c;
}

BackendSet Ctx::stream_backends(const api::HttpRoute& route, std::string_view route_namespace,
                                std::string_view route_kind) const {
  std::vector<api::HttpBackendRef> refs;
  for (const api::HttpRouteRule& rule : route.spec.rules) {
    refs.insert(refs.end(), rule.backendRefs.begin(), rule.backendRefs.end());
  }
  return lower_backends(refs, route_namespace, route_kind);
}

ir::StreamRoute Ctx::stream_route_to(const BackendSet& set) {
  ir::StreamRoute stream;
  std::uint64_t usable_weight = 0;
  for (const Backend& b : set.usable) usable_weight += b.weight;
  if (!set.usable.empty()) stream.upstream = upstream_for(set.usable);
  // Connections (or datagrams) meant for references that cannot be used are refused in their
  // share; without any usable reference, all of them.
  const std::uint64_t total = usable_weight + set.refused_weight;
  stream.refused_share =
      total == 0 || usable_weight == 0
          ? ir::matcher::kShareScale
          : static_cast<std::uint32_t>(set.refused_weight * ir::matcher::kShareScale / total);
  return stream;
}

bool Ctx::stream_parent_takes(const api::ParentReference& ref, std::string_view route_namespace,
                              const ObjectKey& gateway, const api::Listener& listener,
                              std::uint16_t port) {
  if (!parent_selects(ref, route_namespace, gateway, listener, port, parent_kind)) return false;
  // Refusals wait until every listener of the Gateway has had its say.
  if (!namespace_allowed(listener, route_namespace, gateway.namespace_)) {
    listener_refusals.push_back({&ref, listener.name, AttachStage::Namespace,
                                 namespace_refusal(listener, route_namespace, gateway.namespace_)});
    return false;
  }
  if (!listener_conflict.empty()) {
    std::string why = listener_conflict == kFiltersRefused ? filters_refusal(listener)
                                                           : conflict_refusal(listener);
    listener_refusals.push_back({&ref, listener.name, AttachStage::Claimed, std::move(why)});
    return false;
  }
  return true;
}

std::int32_t Ctx::attach_tls_routes(const ObjectKey& gateway, const api::Listener& listener,
                                    std::uint16_t port, std::vector<ir::StreamRoute>& streams,
                                    RouteStatusMap& routes) {
  std::int32_t attached = 0;
  for (const RouteEntry* entry : tls_routes_naming(gateway)) {
    const auto& route_key = entry->first;
    const api::HttpRoute& route = *entry->second;
    const std::int64_t generation = route.metadata.generation.value_or(0);
    for (const api::ParentReference& ref : route.spec.parentRefs) {
      if (!stream_parent_takes(ref, route_key.namespace_, gateway, listener, port)) continue;
      const std::vector<Hostname> hostnames =
          intersect_hostnames(listener.hostname, route.spec.hostnames);
      if (hostnames.empty()) {
        listener_refusals.push_back(
            {&ref, listener.name, AttachStage::Hostname, hostname_refusal(listener)});
        continue;
      }
      auto& parents = routes[route_key];
      ++attached;

      const BackendSet set = stream_backends(route, route_key.namespace_, "TLSRoute");
      ir::StreamRoute stream = stream_route_to(set);
      for (const Hostname& h : hostnames) stream.names.push_back(stream_name(h));
      streams.push_back(std::move(stream));
      record_parent(parents, ref, options.controller_name,
                    stream_route_conditions(set, generation));
    }
  }
  return attached;
}

}  // namespace morv_k8s::lower
