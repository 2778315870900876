#pragma once
// Where each object type lives on the Kubernetes API, and the request paths of
// its collections and objects.

#include <string>
#include <string_view>

#include "morv_k8s/api/api_backendtlspolicy.hpp"
#include "morv_k8s/api/api_gateway.hpp"
#include "morv_k8s/api/api_grpcroute.hpp"
#include "morv_k8s/api/api_httproute.hpp"
#include "morv_k8s/api/api_listenerset.hpp"
#include "morv_k8s/api/api_policy.hpp"
#include "morv_k8s/api/api_referencegrant.hpp"
#include "morv_k8s/kube/records.hpp"

namespace morv_k8s::kube {

using api::ResourceIdentity;
using api::Scope;

// Identities of the core records, which carry none of their own.
template <class T>
struct ResourceOf;
template <>
struct ResourceOf<Service> {
  static constexpr ResourceIdentity identity{"v1", "Service", "services", Scope::Namespaced};
};
template <>
struct ResourceOf<EndpointSlice> {
  static constexpr ResourceIdentity identity{"discovery.k8s.io/v1", "EndpointSlice",
                                             "endpointslices", Scope::Namespaced};
};
template <>
struct ResourceOf<Secret> {
  static constexpr ResourceIdentity identity{"v1", "Secret", "secrets", Scope::Namespaced};
};
template <>
struct ResourceOf<ConfigMap> {
  static constexpr ResourceIdentity identity{"v1", "ConfigMap", "configmaps", Scope::Namespaced};
};
template <>
struct ResourceOf<Namespace> {
  static constexpr ResourceIdentity identity{"v1", "Namespace", "namespaces", Scope::Cluster};
};

template <class T>
constexpr const ResourceIdentity& resource_of() {
  if constexpr (requires { T::identity; }) {
    return T::identity;
  } else {
    return ResourceOf<T>::identity;
  }
}

// "/api/v1/<plural>" for the core group, "/apis/<group>/<version>/<plural>"
// otherwise; with a namespace (namespaced kinds only) the collection of that
// namespace. Without one, the collection across all namespaces.
std::string collection_path(const ResourceIdentity& id, std::string_view ns = {});
// The collection path, a slash and the name, percent-encoded so that no name
// can reach another path or add a query.
std::string object_path(const ResourceIdentity& id, std::string_view ns, std::string_view name);

// Percent-encodes everything but the unreserved characters of RFC 3986.
std::string percent_encode(std::string_view text);

}  // namespace morv_k8s::kube
