// Decodes arbitrary bytes as an HTTPRoute, a ReferenceGrant, a BackendTLSPolicy and the core
// records the snapshot reads, through both input forms. Besides crashes it stops on any
// disagreement between the forms, on a copy that differs from its source, and on a route parent
// or policy ancestor status whose encoding does not decode back to the same text.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/decode_both.hpp"
#include "morv_k8s/api/api_backendtlspolicy.hpp"
#include "morv_k8s/api/api_httproute.hpp"
#include "morv_k8s/api/api_referencegrant.hpp"
#include "morv_k8s/kube/records.hpp"
#include "morv_k8s/world.hpp"

namespace {

using namespace morv_k8s::api;
namespace kube = morv_k8s::kube;
namespace world = morv_k8s::world;

using fuzz::mismatch;

// Encodes `status`, decodes it back and encodes it again: the two texts must agree.
template <class Status>
void round_trip(const Status& status) {
  std::string once;
  serialize(status, once);
  auto back = deserialize<Status>(once);
  if (!back) mismatch("encoded status does not decode", once, back.error().message);
  std::string twice;
  serialize(*back, twice);
  if (twice != once) mismatch("status encoding is not stable", once, twice);
}

void touch_filters(const std::vector<HttpRouteFilter>& filters) {
  for (const auto& f : filters) {
    if (f.type_name().data() == nullptr) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_json_value(text);
  fuzz::check_both_forms<HttpRoute>(text, parsed);
  fuzz::check_both_forms<HttpRouteRule>(text, parsed);
  fuzz::check_both_forms<ReferenceGrant>(text, parsed);
  fuzz::check_both_forms<kube::Service>(text, parsed);
  fuzz::check_both_forms<kube::EndpointSlice>(text, parsed);
  fuzz::check_both_forms<kube::Secret>(text, parsed);
  fuzz::check_both_forms<BackendTlsPolicy>(text, parsed);
  fuzz::check_both_forms<kube::ConfigMap>(text, parsed);

  if (auto route = deserialize<HttpRoute>(text)) {
    for (const auto& rule : route->spec.rules) {
      touch_filters(rule.filters);
      for (const auto& b : rule.backendRefs) touch_filters(b.filters);
    }
    if (route->status) {
      for (const auto& parent : route->status->parents) {
        std::string once;
        serialize(parent, once);
        auto back = deserialize<RouteParentStatus>(once);
        if (!back) mismatch("encoded parent status does not decode", once, back.error().message);
        std::string twice;
        serialize(*back, twice);
        if (twice != once) mismatch("parent status encoding is not stable", once, twice);
        if (!(back->parentRef == parent.parentRef)) mismatch("parent reference changed", once, "");
      }
    }
  }
  if (auto policy = deserialize<BackendTlsPolicy>(text); policy && policy->status) {
    for (const auto& ancestor : policy->status->ancestors) round_trip(ancestor);
  }
  if (auto slice = deserialize<kube::EndpointSlice>(text)) (void)world::slice_endpoints(*slice);
  if (auto svc = deserialize<kube::Service>(text)) (void)world::service_info(*svc);
  if (auto secret = deserialize<kube::Secret>(text)) (void)world::cert_of(*secret);
  return 0;
}
