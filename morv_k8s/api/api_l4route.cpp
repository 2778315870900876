#include "morv_k8s/api/api_l4route.hpp"

#include <array>

namespace morv_k8s::api {
namespace {

template <class Route>
void decode_route(Source& s, Route& v, std::string_view name) {
  static constexpr std::array kFields = {defaulted<&Route::metadata>("metadata"),
                                         required<&Route::spec>("spec"),
                                         optional<&Route::status>("status")};
  decode_envelope(s, name, kFields, v, v.type_header);
}

}  // namespace

void decode(Source& s, TcpRoute& v) { decode_route(s, v, "TcpRoute"); }
void decode(Source& s, UdpRoute& v) { decode_route(s, v, "UdpRoute"); }

}  // namespace morv_k8s::api
