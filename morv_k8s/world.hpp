#pragma once
// Object keys and the per-pass snapshot of every watched cluster object.

#include <fmt/format.h>

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morv_ir/net.hpp"
#include "morv_k8s/api/api_backendtlspolicy.hpp"
#include "morv_k8s/api/api_gateway.hpp"
#include "morv_k8s/api/api_grpcroute.hpp"
#include "morv_k8s/api/api_httproute.hpp"
#include "morv_k8s/api/api_listenerset.hpp"
#include "morv_k8s/api/api_l4route.hpp"
#include "morv_k8s/api/api_policy.hpp"
#include "morv_k8s/api/api_referencegrant.hpp"
#include "morv_k8s/api/api_tlsroute.hpp"
#include "morv_k8s/api/kube_core.hpp"

namespace morv_k8s::world {

// Identity of a Kubernetes object: namespace (empty for cluster-scoped
// objects) and name. Ordered by namespace, then name, byte by byte as
// unsigned bytes (std::string's ordering is exactly that).
struct ObjectKey {
  std::string namespace_;
  std::string name;

  static ObjectKey create(std::string_view ns, std::string_view name) {
    return ObjectKey{std::string(ns), std::string(name)};
  }

  friend bool operator==(const ObjectKey&, const ObjectKey&) = default;
  friend std::strong_ordering operator<=>(const ObjectKey&, const ObjectKey&) = default;
};

// "namespace/name", or the bare name when the namespace is empty.
std::string to_string(const ObjectKey& key);
std::ostream& operator<<(std::ostream& os, const ObjectKey& key);

// A Service port as the snapshot keeps it: the decoded record, its number cut to the low 16
// bits that a backend reference's port can name.
using ServicePort = api::ServicePort;

// The port numbers and type of a Service.
struct ServiceInfo {
  std::vector<ServicePort> ports;          // in the Service's order
  std::string service_type = "ClusterIP";  // spec.type as written
  std::string external_name;               // spec.externalName as written, with ExternalName
  bool operator==(const ServiceInfo&) const = default;
};

// One ready endpoint address of a Service, under one EndpointSlice port.
struct EndpointAddr {
  std::optional<std::string> port_name;
  std::uint16_t port = 0;  // low 16 bits of the slice port's number
  morv_ir::IpAddr ip;
  bool operator==(const EndpointAddr&) const = default;
};

// The certificate chain and private key of a TLS Secret, as raw bytes. The
// key is never given a text form; PrintTo (for test output) shows sizes only.
struct CertPem {
  api::Bytes cert;  // data "tls.crt"
  api::Bytes key;   // data "tls.key"
  bool operator==(const CertPem&) const = default;
};
void PrintTo(const CertPem& v, std::ostream* os);

// An object of a snapshot, shared with the cache it came from and with earlier snapshots: it is
// immutable, so a snapshot costs a reference per object, not a copy. It reads as the object;
// fixtures make one from a value.
template <class T>
class Shared {
 public:
  Shared(T value) : object_(std::make_shared<const T>(std::move(value))) {}  // NOLINT
  explicit Shared(std::shared_ptr<const T> object) : object_(std::move(object)) {}

  const T& operator*() const { return *object_; }
  const T* operator->() const { return object_.get(); }
  operator const T&() const { return *object_; }  // NOLINT
  // Whether both are the same object, which is then equal without a look at it.
  bool same(const Shared& other) const { return object_ == other.object_; }

  friend bool operator==(const Shared& a, const Shared& b) {
    return a.same(b) || *a.object_ == *b.object_;
  }

 private:
  std::shared_ptr<const T> object_;
};

// The snapshot of every watched object for one reconciliation pass. Lists keep
// the order in which the caches yielded their objects; maps are ordered by key.
struct World {
  std::vector<api::GatewayClass> gateway_classes;
  std::vector<std::pair<ObjectKey, api::Gateway>> gateways;
  std::vector<std::pair<ObjectKey, Shared<api::HttpRoute>>> http_routes;
  std::vector<std::pair<ObjectKey, api::ReferenceGrant>> reference_grants;
  std::map<ObjectKey, ServiceInfo> services;
  std::map<ObjectKey, std::vector<EndpointAddr>> endpoints;  // by Service key
  std::map<ObjectKey, CertPem> secrets;
  std::map<std::string, std::map<std::string, std::string>> namespace_labels;
  // The Services a gateway controller may have made for Gateways (those labelled
  // kManagedByLabel: kManagedByValue, or annotated with kControllerAnnotation), whole, by Service
  // key. Which of them are this controller's, Service mode decides from their annotations.
  std::map<ObjectKey, api::Service> gateway_services;
  std::vector<std::pair<ObjectKey, Shared<api::TlsRoute>>> tls_routes;
  std::vector<std::pair<ObjectKey, Shared<api::GrpcRoute>>> grpc_routes;
  std::vector<std::pair<ObjectKey, api::TrafficPolicy>> traffic_policies;
  std::vector<std::pair<ObjectKey, api::AuthPolicy>> auth_policies;
  // The `htpasswd` entry of every Secret that has one, for basic authentication.
  std::map<ObjectKey, std::string> htpasswd;
  std::vector<std::pair<ObjectKey, api::BackendTlsPolicy>> backend_tls_policies;
  // Every ConfigMap, with its "ca.crt" entry when it has one.
  std::map<ObjectKey, std::optional<std::string>> config_map_cas;
  // The "ca.crt" entry of the Secrets that have one.
  std::map<ObjectKey, std::string> secret_cas;
  std::vector<std::pair<ObjectKey, api::ListenerSet>> listener_sets{};
  std::vector<std::pair<ObjectKey, Shared<api::TcpRoute>>> tcp_routes;
  std::vector<std::pair<ObjectKey, Shared<api::UdpRoute>>> udp_routes;
};

// The label, and its value, of the Services the controller makes for Gateways.
inline constexpr std::string_view kManagedByLabel = "app.kubernetes.io/managed-by";
inline constexpr std::string_view kManagedByValue = "morv-gateway";
// The annotation that names the controller (its --controller-name) that made a Gateway's
// Service: processes of other names leave the Service alone, however it is labelled.
inline constexpr std::string_view kControllerAnnotation = "morv.dev/controller";

// Read side of an object cache: the complete current contents as one
// consistent list, taken under the cache's read lock. The objects are shared
// and immutable; the snapshot copies them outside the lock.
template <class T>
class CacheReader {
 public:
  virtual ~CacheReader() = default;
  virtual std::vector<std::shared_ptr<const T>> list() const = 0;
};

// A cache reader over a fixed list of objects (fixtures, one-off snapshots).
template <class T>
class FixedCache final : public CacheReader<T> {
 public:
  FixedCache() = default;
  explicit FixedCache(std::vector<T> objects) {
    for (auto& o : objects) items.push_back(std::make_shared<const T>(std::move(o)));
  }
  std::vector<std::shared_ptr<const T>> list() const override { return items; }

 private:
  std::vector<std::shared_ptr<const T>> items;
};

// The caches a snapshot is filled from; those given by pointer may be left out.
struct Caches {
  const CacheReader<api::GatewayClass>& gateway_classes;
  const CacheReader<api::Gateway>& gateways;
  const CacheReader<api::HttpRoute>& http_routes;
  const CacheReader<api::ReferenceGrant>& reference_grants;
  const CacheReader<api::Service>& services;
  const CacheReader<api::EndpointSlice>& endpoint_slices;
  const CacheReader<api::Secret>& secrets;
  const CacheReader<api::Namespace>& namespaces;
  // None: the snapshot has no TLSRoutes.
  const CacheReader<api::TlsRoute>* tls_routes = nullptr;
  // None where GRPCRoutes are not watched.
  const CacheReader<api::GrpcRoute>* grpc_routes = nullptr;
  // The policy caches; a snapshot without them has no policies.
  const CacheReader<api::TrafficPolicy>* traffic_policies = nullptr;
  const CacheReader<api::AuthPolicy>* auth_policies = nullptr;
  const CacheReader<api::BackendTlsPolicy>* backend_tls_policies = nullptr;
  const CacheReader<api::ConfigMap>* config_maps = nullptr;
  // None where ListenerSets are not watched.
  const CacheReader<api::ListenerSet>* listener_sets = nullptr;
  // None: the snapshot has no TCPRoutes, or no UDPRoutes.
  const CacheReader<api::TcpRoute>* tcp_routes = nullptr;
  const CacheReader<api::UdpRoute>* udp_routes = nullptr;
};

// The `endpoints` of a snapshot: the ready addresses of the slices, by the Service they name.
std::map<ObjectKey, std::vector<EndpointAddr>> endpoints_of(
    const CacheReader<api::EndpointSlice>& slices);
// Fills a new snapshot from the caches, one cache after the other in field order.
World fill_world(const Caches& caches);

// The key of an object: its namespace and name, each empty when absent.
ObjectKey key_of(const api::ObjectMeta& meta);
// Port names and numbers and the type ("ClusterIP" when unset) of a Service.
ServiceInfo service_info(const api::Service& service);
// Ready addresses of a slice: port by port (ports without a number skipped),
// then endpoint by endpoint (ready false skipped), then address by address
// (texts that are no plain IPv4 or IPv6 address skipped).
std::vector<EndpointAddr> slice_endpoints(const api::EndpointSlice& slice);
// The pair of data entries "tls.crt" and "tls.key"; none unless both exist.
std::optional<CertPem> cert_of(const api::Secret& secret);
// The Secret's data entry "htpasswd" as text; none when it has none.
std::optional<std::string> htpasswd_of(const api::Secret& secret);

}  // namespace morv_k8s::world

template <>
struct fmt::formatter<morv_k8s::world::ObjectKey> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const morv_k8s::world::ObjectKey& key, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(morv_k8s::world::to_string(key), ctx);
  }
};
