/*
 * Reads a GRPCRoute from JSON with one `decode` overload per record. Each overload holds a
 * compile-time table pairing a member with its JSON key and a presence rule, and passes it to the
 * shared `decode_record`, or to `decode_envelope` for the resource itself. Filters, header
 * matches, parent references and status go through the HTTPRoute overloads.
 */
#include "morv_k8s/api/api_grpcroute.hpp"

#include <array>

namespace morv_k8s::api {

void decode(Source& s, GrpcMethodMatch& v) {
  // All three are optional, so an absent member stays distinguishable from one sent as empty text.
  static constexpr std::array kFields = {optional<&GrpcMethodMatch::type>("type"),
                                         optional<&GrpcMethodMatch::service>("service"),
                                         optional<&GrpcMethodMatch::method>("method")};
  decode_record(s, "GrpcMethodMatch", kFields, v);
}

void decode(Source& s, GrpcRouteMatch& v) {
  static constexpr std::array kFields = {optional<&GrpcRouteMatch::method>("method"),
                                         defaulted<&GrpcRouteMatch::headers>("headers")};
  decode_record(s, "GrpcRouteMatch", kFields, v);
}

void decode(Source& s, GrpcRouteRule& v) {
  static constexpr std::array kFields = {optional<&GrpcRouteRule::name>("name"),
                                         defaulted<&GrpcRouteRule::matches>("matches"),
                                         defaulted<&GrpcRouteRule::filters>("filters"),
                                         defaulted<&GrpcRouteRule::backendRefs>("backendRefs")};
  decode_record(s, "GrpcRouteRule", kFields, v);
}

void decode(Source& s, GrpcRouteSpec& v) {
  static constexpr std::array kFields = {defaulted<&GrpcRouteSpec::parentRefs>("parentRefs"),
                                         defaulted<&GrpcRouteSpec::hostnames>("hostnames"),
                                         defaulted<&GrpcRouteSpec::rules>("rules")};
  decode_record(s, "GrpcRouteSpec", kFields, v);
}

void decode(Source& s, GrpcRoute& v) {
  static constexpr std::array kFields = {defaulted<&GrpcRoute::metadata>("metadata"),
                                         required<&GrpcRoute::spec>("spec"),
                                         optional<&GrpcRoute::status>("status")};
  // `type_header` has no row in the table, so it is passed separately.
  decode_envelope(s, "GrpcRoute", kFields, v, v.type_header);
}

}  // namespace morv_k8s::api
