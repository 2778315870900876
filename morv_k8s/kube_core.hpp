#pragma once
// Core Kubernetes records (Service, EndpointSlice, Secret, Namespace) as the
// cluster snapshot reads them. Only the fields the snapshot needs are kept;
// every other key of the API server's JSON is skipped.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morv_k8s::kube {

// Raw bytes, as a Secret's `data` values carry them once Base64 is undone.
using Bytes = std::vector<std::uint8_t>;

// Strict standard-alphabet Base64 with padding, as the API server writes it.
// Line breaks (CR, LF) are skipped like the API's own clients do; any other
// stray byte, a missing or misplaced pad, or non-zero bits left over in the
// last group refuse the text.
std::optional<Bytes> decode_base64(std::string_view text);

}  // namespace morv_k8s::kube
