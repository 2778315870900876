/*
 * Builds a snapshot of the watched objects from the caches and judges how far two moments differ.
 * It does so at two depths: per-cache change counts are compared position by position without
 * looking at an object, while two built snapshots are compared field by field. Each depth has a
 * form that tolerates changed endpoints and one that tolerates changed routes as well; for the
 * latter, a further function collects the parents named by the routes that differ. Nothing is
 * remembered here, so the caller supplies both the earlier and the later counts or snapshots.
 */
#include "morv_k8s/controller/snapshot.hpp"

#include <algorithm>
#include <initializer_list>
#include <numeric>
#include <span>
#include <unordered_map>

namespace morv_k8s::controller {

world::World snapshot(const Readers& readers) {
  return world::fill_world(world::Caches{
      readers.gateway_classes, readers.gateways, readers.http_routes, readers.reference_grants,
      readers.services, readers.endpoint_slices, readers.secrets, readers.namespaces,
      &readers.tls_routes, &readers.grpc_routes, &readers.traffic_policies, &readers.auth_policies,
      &readers.backend_tls_policies, &readers.config_maps, &readers.listener_sets,
      &readers.tcp_routes, &readers.udp_routes});
}

namespace {

// One count of each cache, in the order of the fields of Readers.
template <class Count>
CacheChanges each_cache(const Readers& readers, Count count) {
  // The order here is what gives each position in CacheChanges its meaning, and the Counted
  // positions rely on it. The static_assert in the header checks only the array's size: an entry
  // left out here would still compile, shift the later counts down by one and leave a zero at the
  // end.
  return {count(readers.gateway_classes),
          count(readers.gateways),
          count(readers.http_routes),
          count(readers.reference_grants),
          count(readers.services),
          count(readers.endpoint_slices),
          count(readers.secrets),
          count(readers.namespaces),
          count(readers.tls_routes),
          count(readers.grpc_routes),
          count(readers.traffic_policies),
          count(readers.auth_policies),
          count(readers.backend_tls_policies),
          count(readers.config_maps),
          count(readers.listener_sets),
          count(readers.tcp_routes),
          count(readers.udp_routes)};
}

}  // namespace

CacheChanges cache_changes(const Readers& readers) {
  return each_cache(readers, [](const auto& reader) { return reader.content_changes(); });
}

std::uint64_t cache_updates(const Readers& readers) {
  // This takes changes() where cache_changes takes content_changes(), so the total also moves on a
  // status echo.
  const CacheChanges all = each_cache(readers, [](const auto& reader) { return reader.changes(); });
  // The 64-bit start value sets the type of the sum; a plain 0 would add up in int and cut large
  // counts.
  return std::accumulate(all.begin(), all.end(), std::uint64_t{0});
}

namespace {

// Positions in CacheChanges, the order of the fields of Readers.
enum Counted : std::size_t {
  // Positions count from zero: http_routes is the third entry of each_cache, hence 2, and
  // udp_routes the seventeenth, hence 16. Moving an entry there means changing the number here.
  kHttpRoutes = 2,
  kSlices = 5,
  kTlsRoutes = 8,
  kGrpcRoutes = 9,
  kTcpRoutes = 15,
  kUdpRoutes = 16,
};

// Whether no count changed between the two but those at the positions `may`.
bool only_changed(const CacheChanges& before, const CacheChanges& now,
                  std::initializer_list<Counted> may) {
  // Counts are tested for inequality only, not for growth. With `may` holding just kSlices, a
  // count going from 7 to 9 at position 5 is passed over, while any difference at position 6 ends
  // the loop with false.
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (before[i] != now[i] && std::ranges::find(may, static_cast<Counted>(i)) == may.end()) {
      return false;
    }
  }
  // Equal counts throughout also end here, so true does not mean that something changed.
  return true;
}

}  // namespace

bool only_slices_changed(const CacheChanges& before, const CacheChanges& now) {
  return only_changed(before, now, {kSlices});
}

namespace {

bool same_meta(const kube::ObjectMeta& a, const kube::ObjectMeta& b) {
  return kube::same_meta_apart_from_version(a, b);
}

bool same_class(const api::GatewayClass& a, const api::GatewayClass& b) {
  return a.spec == b.spec && same_meta(a.metadata, b.metadata);
}

// The addresses in the status of a Gateway without an entry in `assigned` choose its address.
bool same_gateway(const std::map<world::ObjectKey, lower::AddressList>& assigned,
                  const world::ObjectKey& key, const api::Gateway& a, const api::Gateway& b) {
  if (a.spec != b.spec || !same_meta(a.metadata, b.metadata)) return false;
  // Once `assigned` has an entry for the Gateway, differing status addresses no longer matter;
  // without one, they make the two Gateways differ.
  return assigned.contains(key) || kube::same_status_addresses(a, b);
}

// Whether the two agree in everything but resource versions and statuses.
template <class T>
bool same_object(const T& a, const T& b) {
  return a.spec == b.spec && same_meta(a.metadata, b.metadata);
}
// Objects that a snapshot shares with the one before are the same without a look at them.
template <class T>
bool same_object(const world::Shared<T>& a, const world::Shared<T>& b) {
  // The cheap identity test comes first, and the objects are compared in depth only when the two
  // handles do not share one.
  return a.same(b) || same_object(*a, *b);
}

bool same_apart_from(const world::World& before, const world::World& now,
                     const std::map<world::ObjectKey, lower::AddressList>& assigned,
                     bool endpoints_count, bool routes_count = true) {
  // The pairs are matched by position, so the keys must agree as well: an added, removed or
  // reordered object makes the lists unequal.
  const auto same_gateways = [&assigned](const auto& a, const auto& b) {
    return a.first == b.first && same_gateway(assigned, a.first, a.second, b.second);
  };
  const auto same_route = [](const auto& a, const auto& b) {
    return a.first == b.first && same_object(a.second, b.second);
  };
  // Kinds that carry a status go through the predicates above, which skip it; the remaining fields
  // are compared whole with ==. A field added to World needs a line here, or its changes would go
  // unnoticed.
  return std::ranges::equal(before.gateway_classes, now.gateway_classes, same_class) &&
         std::ranges::equal(before.gateways, now.gateways, same_gateways) &&
         (!routes_count || std::ranges::equal(before.http_routes, now.http_routes, same_route)) &&
         before.reference_grants == now.reference_grants && before.services == now.services &&
         (!endpoints_count || before.endpoints == now.endpoints) && before.secrets == now.secrets &&
         before.namespace_labels == now.namespace_labels &&
         before.gateway_services == now.gateway_services &&
         (!routes_count || (std::ranges::equal(before.tls_routes, now.tls_routes, same_route) &&
                            std::ranges::equal(before.grpc_routes, now.grpc_routes, same_route) &&
                            std::ranges::equal(before.tcp_routes, now.tcp_routes, same_route) &&
                            std::ranges::equal(before.udp_routes, now.udp_routes, same_route))) &&
         std::ranges::equal(before.traffic_policies, now.traffic_policies, same_route) &&
         std::ranges::equal(before.auth_policies, now.auth_policies, same_route) &&
         before.htpasswd == now.htpasswd &&
         std::ranges::equal(before.backend_tls_policies, now.backend_tls_policies, same_route) &&
         before.config_map_cas == now.config_map_cas && before.secret_cas == now.secret_cas &&
         std::ranges::equal(before.listener_sets, now.listener_sets, same_route);
}

// Adds the Gateways named by the routes of one kind that differ between `before` and `now`.
template <class Route>
void note_changed_routes(
    const std::vector<std::pair<world::ObjectKey, world::Shared<Route>>>& before,
    const std::vector<std::pair<world::ObjectKey, world::Shared<Route>>>& now,
    std::set<world::ObjectKey>& gateways) {
  const auto name_parents = [&gateways](const world::ObjectKey& key, const Route& route) {
    for (const api::ParentReference& ref : route.spec.parentRefs) {
      // A parentRef without a namespace means the route's own: a route in "a" naming "gw" yields
      // a/gw. The kind of the parent is not looked at, so the key of a ListenerSet can enter the
      // set too.
      gateways.insert(world::ObjectKey::create(ref.namespace_.value_or(key.namespace_), ref.name));
    }
  };
  // The map points into `before` instead of copying handles, which holds because `before` outlives
  // the call.
  std::unordered_map<world::ObjectKey, const world::Shared<Route>*, kube::ObjectKeyHash> earlier;
  earlier.reserve(before.size());
  for (const auto& [key, route] : before) earlier.emplace(key, &route);
  for (const auto& [key, route] : now) {
    const auto old = earlier.find(key);
    if (old == earlier.end()) {
      name_parents(key, *route);
      continue;
    }
    if (!same_object(*old->second, route)) {
      // Both versions count: a route moved from one Gateway to another alters the one it left and
      // the one it joined.
      name_parents(key, **old->second);
      name_parents(key, *route);
    }
    // Matched routes are dropped, changed or not, so that only routes missing from `now` remain
    // for the last loop.
    earlier.erase(old);
  }
  for (const auto& [key, route] : earlier) name_parents(key, **route);
}

}  // namespace

bool only_routes_changed(const CacheChanges& before, const CacheChanges& now) {
  // The slices are tolerated along with the routes, in line with same_apart_from_routes, which
  // ignores endpoints as well.
  return only_changed(before, now,
                      {kHttpRoutes, kSlices, kTlsRoutes, kGrpcRoutes, kTcpRoutes, kUdpRoutes});
}

std::set<world::ObjectKey> gateways_of_changed_routes(const world::World& before,
                                                      const world::World& now) {
  std::set<world::ObjectKey> gateways;
  note_changed_routes(before.http_routes, now.http_routes, gateways);
  note_changed_routes(before.grpc_routes, now.grpc_routes, gateways);
  note_changed_routes(before.tls_routes, now.tls_routes, gateways);
  note_changed_routes(before.tcp_routes, now.tcp_routes, gateways);
  note_changed_routes(before.udp_routes, now.udp_routes, gateways);
  // A route that names a ListenerSet changes what the set's Gateway serves.
  for (const world::World* w : {&before, &now}) {
    // Both snapshots are searched because a set may have been removed or given another parent in
    // between. The set's own key stays in the result beside that of its parent.
    for (const auto& [key, set] : w->listener_sets) {
      if (!gateways.contains(key)) continue;
      const api::ParentGatewayReference& parent = set.spec.parentRef;
      gateways.insert(
          world::ObjectKey::create(parent.namespace_.value_or(key.namespace_), parent.name));
    }
  }
  return gateways;
}

bool same_apart_from_statuses(const world::World& before, const world::World& now,
                              const std::map<world::ObjectKey, lower::AddressList>& assigned) {
  return same_apart_from(before, now, assigned, true);
}

bool same_apart_from_endpoints(const world::World& before, const world::World& now,
                               const std::map<world::ObjectKey, lower::AddressList>& assigned) {
  return same_apart_from(before, now, assigned, false);
}

bool same_apart_from_routes(const world::World& before, const world::World& now,
                            const std::map<world::ObjectKey, lower::AddressList>& assigned) {
  return same_apart_from(before, now, assigned, false, false);
}

}  // namespace morv_k8s::controller
