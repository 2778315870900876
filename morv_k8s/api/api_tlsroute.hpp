#pragma once
// TLSRoute records. A TLSRoute's spec is an HTTPRoute's without matches, filters and timeouts:
// parent references, host names (matched against the TLS server name) and one rule of backend
// references; it decodes into the same records.

#include <optional>

#include "morv_k8s/api/api_httproute.hpp"
#include "morv_k8s/api/decode.hpp"
#include "morv_k8s/api/kube_meta.hpp"

namespace morv_k8s::api {

// One TLSRoute object (kind "TLSRoute" of gateway.networking.k8s.io/v1).
struct TlsRoute {
  static constexpr ResourceIdentity identity{"gateway.networking.k8s.io/v1", "TLSRoute",
                                             "tlsroutes", Scope::Namespaced};
  std::optional<TypeMeta> type_header;
  ObjectMeta metadata;
  HttpRouteSpec spec;
  std::optional<RouteStatus> status;
  bool operator==(const TlsRoute&) const = default;
};

// The resource: object form only, `spec` required, as for HTTPRoute.
void decode(Source& s, TlsRoute& v);

}  // namespace morv_k8s::api
