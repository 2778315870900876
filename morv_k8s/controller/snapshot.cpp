#include "morv_k8s/controller/snapshot.hpp"

#include <algorithm>
#include <span>

namespace morv_k8s::controller {

world::World snapshot(const Readers& readers) {
  return world::fill_world(world::Caches{
      readers.gateway_classes, readers.gateways, readers.http_routes, readers.reference_grants,
      readers.services, readers.endpoint_slices, readers.secrets, readers.namespaces,
      &readers.tls_routes, &readers.grpc_routes, &readers.traffic_policies, &readers.auth_policies,
      &readers.backend_tls_policies, &readers.config_maps});
}

CacheChanges cache_changes(const Readers& readers) {
  return {readers.gateway_classes.changes(),
          readers.gateways.changes(),
          readers.http_routes.changes(),
          readers.reference_grants.changes(),
          readers.services.changes(),
          readers.endpoint_slices.changes(),
          readers.secrets.changes(),
          readers.namespaces.changes(),
          readers.tls_routes.changes(),
          readers.grpc_routes.changes(),
          readers.traffic_policies.changes(),
          readers.auth_policies.changes(),
          readers.backend_tls_policies.changes(),
          readers.config_maps.changes()};
}

bool only_slices_changed(const CacheChanges& before, const CacheChanges& now) {
  constexpr std::size_t kSlices = 5;
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (i != kSlices && before[i] != now[i]) return false;
  }
  return true;
}

namespace {

bool same_meta(const kube::ObjectMeta& a, const kube::ObjectMeta& b) {
  if (a.resourceVersion == b.resourceVersion) return a == b;
  kube::ObjectMeta x = a;
  kube::ObjectMeta y = b;
  x.resourceVersion.reset();
  y.resourceVersion.reset();
  return x == y;
}

std::span<const api::GatewayAddress> status_addresses(const api::Gateway& g) {
  if (!g.status) return {};
  return g.status->addresses;
}

bool same_apart_from(const world::World& before, const world::World& now,
                     const std::map<world::ObjectKey, lower::AddressList>& assigned,
                     bool endpoints_count) {
  const auto same_class = [](const api::GatewayClass& a, const api::GatewayClass& b) {
    return a.spec == b.spec && same_meta(a.metadata, b.metadata);
  };
  const auto same_gateway = [&assigned](const auto& a, const auto& b) {
    if (a.first != b.first || a.second.spec != b.second.spec ||
        !same_meta(a.second.metadata, b.second.metadata)) {
      return false;
    }
    return assigned.contains(a.first) ||
           std::ranges::equal(status_addresses(a.second), status_addresses(b.second));
  };
  const auto same_route = [](const auto& a, const auto& b) {
    return a.first == b.first && a.second.spec == b.second.spec &&
           same_meta(a.second.metadata, b.second.metadata);
  };
  const auto same_policy = [](const auto& a, const auto& b) {
    return a.first == b.first && a.second.spec == b.second.spec &&
           same_meta(a.second.metadata, b.second.metadata);
  };
  return std::ranges::equal(before.gateway_classes, now.gateway_classes, same_class) &&
         std::ranges::equal(before.gateways, now.gateways, same_gateway) &&
         std::ranges::equal(before.http_routes, now.http_routes, same_route) &&
         before.reference_grants == now.reference_grants && before.services == now.services &&
         (!endpoints_count || before.endpoints == now.endpoints) && before.secrets == now.secrets &&
         before.namespace_labels == now.namespace_labels &&
         before.gateway_services == now.gateway_services &&
         std::ranges::equal(before.tls_routes, now.tls_routes, same_route) &&
         std::ranges::equal(before.grpc_routes, now.grpc_routes, same_route) &&
         std::ranges::equal(before.traffic_policies, now.traffic_policies, same_policy) &&
         std::ranges::equal(before.auth_policies, now.auth_policies, same_policy) &&
         before.htpasswd == now.htpasswd &&
         std::ranges::equal(before.backend_tls_policies, now.backend_tls_policies, same_route) &&
         before.config_map_cas == now.config_map_cas && before.secret_cas == now.secret_cas;
}

}  // namespace

bool same_apart_from_statuses(const world::World& before, const world::World& now,
                              const std::map<world::ObjectKey, lower::AddressList>& assigned) {
  return same_apart_from(before, now, assigned, true);
}

bool same_apart_from_endpoints(const world::World& before, const world::World& now,
                               const std::map<world::ObjectKey, lower::AddressList>& assigned) {
  return same_apart_from(before, now, assigned, false);
}

}  // namespace morv_k8s::controller
