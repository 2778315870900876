/*
 * Decodes a TLSRoute with a table for its top-level keys only; `spec` and `status` reuse the
 * record types shared with HTTPRoute.
 */
#include "morv_k8s/api/api_tlsroute.hpp"

#include <array>

namespace morv_k8s::api {

void decode(Source& s, TlsRoute& v) {
  static constexpr std::array kFields = {defaulted<&TlsRoute::metadata>("metadata"),
                                         required<&TlsRoute::spec>("spec"),
                                         optional<&TlsRoute::status>("status")};
  decode_envelope(s, "TlsRoute", kFields, v, v.type_header);
}

}  // namespace morv_k8s::api
