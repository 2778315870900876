#pragma once
// TCPRoute and UDPRoute records. Their spec is an HTTPRoute's without host names, matches,
// filters and timeouts: parent references and one rule of backend references; it decodes into
// the same records, as a TLSRoute's does.

#include <optional>

#include "morv_k8s/api/api_httproute.hpp"
#include "morv_k8s/api/decode.hpp"
#include "morv_k8s/api/kube_meta.hpp"

namespace morv_k8s::api {

// One TCPRoute object (kind "TCPRoute" of gateway.networking.k8s.io/v1).
struct TcpRoute {
  static constexpr ResourceIdentity identity{"gateway.networking.k8s.io/v1", "TCPRoute",
                                             "tcproutes", Scope::Namespaced};
  std::optional<TypeMeta> type_header;
  ObjectMeta metadata;
  HttpRouteSpec spec;
  std::optional<RouteStatus> status;
  bool operator==(const TcpRoute&) const = default;
};

// One UDPRoute object (kind "UDPRoute" of gateway.networking.k8s.io/v1).
struct UdpRoute {
  static constexpr ResourceIdentity identity{"gateway.networking.k8s.io/v1", "UDPRoute",
                                             "udproutes", Scope::Namespaced};
  std::optional<TypeMeta> type_header;
  ObjectMeta metadata;
  HttpRouteSpec spec;
  std::optional<RouteStatus> status;
  bool operator==(const UdpRoute&) const = default;
};

// The resources: object form only, `spec` required, as for HTTPRoute.
void decode(Source& s, TcpRoute& v);
void decode(Source& s, UdpRoute& v);

}  // namespace morv_k8s::api
