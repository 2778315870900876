#pragma once
// The snapshot a reconcile pass works on: every object of the watched kinds, taken out of the
// caches one kind after the other. The routes are shared with the caches, the other Gateway API
// objects copied whole; of Services, EndpointSlices, Secrets and Namespaces only the facts the
// translation reads are kept.

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "morv_k8s/api/api_gateway.hpp"
#include "morv_k8s/api/api_httproute.hpp"
#include "morv_k8s/api/api_l4route.hpp"
#include "morv_k8s/api/api_referencegrant.hpp"
#include "morv_k8s/api/api_tlsroute.hpp"
#include "morv_k8s/kube/cache.hpp"
#include "morv_k8s/kube/records.hpp"
#include "morv_k8s/lower/lower.hpp"
#include "morv_k8s/world.hpp"

namespace morv_k8s::controller {

using world::cert_of;
using world::key_of;
using world::service_info;
using world::slice_endpoints;

// The readers of the object caches, in the order the watches are started.
struct Readers {
  kube::Reader<api::GatewayClass> gateway_classes;
  kube::Reader<api::Gateway> gateways;
  kube::Reader<api::HttpRoute> http_routes;
  kube::Reader<api::ReferenceGrant> reference_grants;
  kube::Reader<kube::Service> services;
  kube::Reader<kube::EndpointSlice> endpoint_slices;
  kube::Reader<kube::Secret> secrets;
  kube::Reader<kube::Namespace> namespaces;
  kube::Reader<api::TlsRoute> tls_routes;
  kube::Reader<api::GrpcRoute> grpc_routes;
  kube::Reader<api::TrafficPolicy> traffic_policies;
  kube::Reader<api::AuthPolicy> auth_policies;
  kube::Reader<api::BackendTlsPolicy> backend_tls_policies;
  kube::Reader<kube::ConfigMap> config_maps;
  kube::Reader<api::ListenerSet> listener_sets;
  kube::Reader<api::TcpRoute> tcp_routes;
  kube::Reader<api::UdpRoute> udp_routes;
};

// How many times the content of each cache has changed, status echoes apart, in the order of the
// fields of Readers: equal counts, the same translation.
using CacheChanges = std::array<std::uint64_t, 17>;
// A kind added to Readers must be counted too: a change that no count shows would be skipped.
static_assert(sizeof(Readers) ==
              std::tuple_size_v<CacheChanges> * sizeof(kube::Reader<kube::Secret>));
CacheChanges cache_changes(const Readers& readers);
// How many updates the caches have taken in all, status echoes included.
std::uint64_t cache_updates(const Readers& readers);
// Whether, between the two counts, nothing but the EndpointSlices changed.
bool only_slices_changed(const CacheChanges& before, const CacheChanges& now);
// Whether, between the two counts, nothing but routes (of any kind) and EndpointSlices changed.
bool only_routes_changed(const CacheChanges& before, const CacheChanges& now);
// The same, except that routes (of every kind) and the endpoints of Services may differ too:
// the translation of `now` differs from that of `before` only where those routes attach.
bool same_apart_from_routes(const world::World& before, const world::World& now,
                            const std::map<world::ObjectKey, lower::AddressList>& assigned);
// The Gateways that the routes differing between the two snapshots (in anything but resource
// versions and statuses) name in a parentRef, before or after the change: those whose
// translation the change can alter.
std::set<world::ObjectKey> gateways_of_changed_routes(const world::World& before,
                                                      const world::World& now);

// A new snapshot of what the caches hold now. Each kind is consistent in itself; kinds are read
// at slightly different instants.
world::World snapshot(const Readers& readers);

// Whether a pass over `now` would translate what a pass over `before` did: the two agree in
// everything but resource versions and statuses, which the controller's own status writes
// move. The addresses in the status of a Gateway without an entry in `assigned` still count:
// they choose its address.
bool same_apart_from_statuses(const world::World& before, const world::World& now,
                              const std::map<world::ObjectKey, lower::AddressList>& assigned);
// The same, except that the endpoints of Services may differ too: the translation of `now` is
// that of `before` but for the endpoint lists of upstreams.
bool same_apart_from_endpoints(const world::World& before, const world::World& now,
                               const std::map<world::ObjectKey, lower::AddressList>& assigned);

}  // namespace morv_k8s::controller
