#pragma once
// GRPCRoute records. Filters, header matches, parent references and the route status have the
// shapes of HTTPRoute's and reuse its records; what is gRPC's own is the method match and the
// rule. Decoding judges no value and fills in no default; the translation does both.

#include <optional>
#include <string>
#include <vector>

#include "morv_k8s/api/api_httproute.hpp"

namespace morv_k8s::api {

// The service and method a request names in its path "/service/method".
struct GrpcMethodMatch {
  std::optional<std::string> type;  // "Exact" (the default) or "RegularExpression"
  std::optional<std::string> service;
  std::optional<std::string> method;
  bool operator==(const GrpcMethodMatch&) const = default;
};

struct GrpcRouteMatch {
  std::optional<GrpcMethodMatch> method;
  std::vector<HttpHeaderMatch> headers;
  bool operator==(const GrpcRouteMatch&) const = default;
};

struct GrpcRouteRule {
  std::optional<std::string> name;
  std::vector<GrpcRouteMatch> matches;  // empty: every gRPC request
  std::vector<HttpRouteFilter> filters;
  std::vector<HttpBackendRef> backendRefs;
  bool operator==(const GrpcRouteRule&) const = default;
};

struct GrpcRouteSpec {
  std::vector<ParentReference> parentRefs;
  std::vector<std::string> hostnames;
  std::vector<GrpcRouteRule> rules;
  bool operator==(const GrpcRouteSpec&) const = default;
};

// One GRPCRoute object (kind "GRPCRoute" of gateway.networking.k8s.io/v1).
struct GrpcRoute {
  static constexpr ResourceIdentity identity{"gateway.networking.k8s.io/v1", "GRPCRoute",
                                             "grpcroutes", Scope::Namespaced};
  std::optional<TypeMeta> type_header;
  ObjectMeta metadata;
  GrpcRouteSpec spec;
  std::optional<RouteStatus> status;
  bool operator==(const GrpcRoute&) const = default;
};

void decode(Source& s, GrpcMethodMatch& v);
void decode(Source& s, GrpcRouteMatch& v);
void decode(Source& s, GrpcRouteRule& v);
void decode(Source& s, GrpcRouteSpec& v);
// The resource: object form only, `spec` required.
void decode(Source& s, GrpcRoute& v);

}  // namespace morv_k8s::api
