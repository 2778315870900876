#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <utility>
#include <vector>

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

// How one name ranks among the routes that serve the same name on a listener: by the route's own
// hostname it came from, exact before wildcard, longer before shorter. A name the route gave as
// it is ranks above all, since no hostname of another route gives that name more precisely.
using NameRank = std::pair<std::uint64_t, std::uint64_t>;
NameRank name_rank(const Hostname& h) {
  if (h.route_precise_len == h.precise_len() && h.route_len == h.len()) {
    return {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()};
  }
  return {h.route_precise_len, h.route_len};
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

std::optional<ir::UpstreamTls> Ctx::stream_backend_tls(BackendSet& set) const {
  if (set.usable.empty()) return std::nullopt;
  // A relayed stream carries whatever the port speaks: cleartext HTTP/2 is no reason to leave
  // out the policy that an HTTPRoute's requests to the port would skip.
  const auto tls_of = [this](Backend backend) {
    if (backend.protocol == BackendProtocol::H2c) backend.protocol = BackendProtocol::Http1;
    return backend_tls(backend);
  };
  std::optional<ir::UpstreamTls> tls = tls_of(set.usable.front());
  BackendSet kept;
  kept.refused_weight = set.refused_weight;
  kept.problem = std::move(set.problem);
  for (std::size_t i = 0; i < set.usable.size(); ++i) {
    const Backend& b = set.usable[i];
    if (i == 0 || tls_of(b) == tls) {
      kept.usable.push_back(b);
      kept.filters.push_back(std::move(set.filters[i]));
      continue;
    }
    kept.refused_weight += b.weight;
    if (!kept.problem) {
      const Backend& first = set.usable.front();
      kept.problem = Refusal{
          "UnsupportedValue",
          "backendRef " + world::to_string(b.service) + " port " + std::to_string(b.port) +
              " is reached with other TLS settings (BackendTLSPolicy or appProtocol) than " +
              world::to_string(first.service) + " port " + std::to_string(first.port) +
              "; the backends of a terminated TLSRoute must share them"};
    }
  }
  set = std::move(kept);
  return tls;
}

std::int32_t Ctx::attach_tls_routes(const ObjectKey& gateway, const api::Listener& listener,
                                    std::uint16_t port, std::vector<ir::StreamRoute>& streams,
                                    RouteStatusMap& routes) {
  std::int32_t attached = 0;
  // The data plane takes the first route of the closest name; routes come oldest first, and
  // each name's rank is put before that by ordering the entries by it.
  const std::size_t first = streams.size();
  std::vector<NameRank> ranks;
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

      BackendSet set = stream_backends(route, route_key.namespace_, "TLSRoute");
      // A passed-through connection stays the client's TLS session end to end; a terminated one
      // is re-encrypted towards the backends as a BackendTLSPolicy asks.
      const bool terminated = !tls_passthrough(listener);
      const std::optional<ir::UpstreamTls> tls =
          terminated ? stream_backend_tls(set) : std::nullopt;
      ir::StreamRoute stream = stream_route_to(set);
      stream.tls = tls;
      if (terminated && parent_kind == "Gateway") terminated_tls_routes.insert(route_key);
      // One entry per rank among the route's names: most routes have one.
      const std::size_t own = streams.size();
      for (const Hostname& h : hostnames) {
        const NameRank rank = name_rank(h);
        std::size_t at = own;
        while (at < streams.size() && ranks[at - first] != rank) ++at;
        if (at == streams.size()) {
          streams.push_back(stream);
          ranks.push_back(rank);
        }
        streams[at].names.push_back(stream_name(h));
      }
      record_parent(parents, ref, options.controller_name,
                    stream_route_conditions(set, generation));
    }
  }
  std::vector<std::size_t> order(ranks.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::ranges::stable_sort(order,
                           [&](std::size_t a, std::size_t b) { return ranks[a] > ranks[b]; });
  std::vector<ir::StreamRoute> ranked;
  ranked.reserve(order.size());
  for (const std::size_t i : order) ranked.push_back(std::move(streams[first + i]));
  std::ranges::move(ranked, streams.begin() + static_cast<std::ptrdiff_t>(first));
  return attached;
}

}  // namespace morv_k8s::lower
