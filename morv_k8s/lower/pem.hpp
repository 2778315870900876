#pragma once

// The content check of a TLS Secret's PEM texts, apart from the rest of the translation so that
// what checks a Secret alone needs nothing else of it.

#include <expected>
#include <string>

#include "morv_k8s/world.hpp"

namespace morv_k8s::lower {

// Whether a Secret's material holds a readable certificate block and a private key block; the
// failure text otherwise.
std::expected<void, std::string> check_pem(const world::CertPem& pem);

}  // namespace morv_k8s::lower
