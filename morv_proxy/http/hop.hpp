#pragma once
// The mark this process leaves on the requests it sends to backends named at request time (an
// ExternalName), so that one whose name leads back to the gateway itself is refused on its first
// return instead of going round until the connections run out.
#include <string_view>

#include "morv_engine/headers.hpp"

namespace morv_proxy::http {

// The Via value added to such requests: "1.1 morv-" and a random token of this process.
std::string_view hop_via();

// Whether one of the request's Via fields carries this process's own value.
bool came_back(const morv_engine::headers::HeaderMap& headers);

}  // namespace morv_proxy::http
