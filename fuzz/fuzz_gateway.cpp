// Decodes arbitrary bytes as a Gateway, a GatewayClass and a ListenerSet through both input
// forms. Besides crashes it stops on any disagreement between the forms, and on a Gateway or
// ListenerSet status whose encoding does not decode back to the same encoding.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/decode_both.hpp"
#include "morv_k8s/api/api_gateway.hpp"
#include "morv_k8s/api/api_listenerset.hpp"

namespace {

using namespace morv_k8s::api;

using fuzz::mismatch;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_json_value(text);
  fuzz::check_both_forms<Gateway>(text, parsed);
  fuzz::check_both_forms<GatewayClass>(text, parsed);
  fuzz::check_both_forms<ListenerSet>(text, parsed);

  if (auto gw = deserialize<Gateway>(text); gw && gw->status) {
    std::string once = serialize(*gw->status);
    auto back = deserialize<GatewayStatus>(once);
    if (!back) mismatch("encoded status does not decode", once, back.error().message);
    if (serialize(*back) != once) mismatch("status encoding is not stable", once, serialize(*back));
  }
  if (auto set = deserialize<ListenerSet>(text); set && set->status) {
    std::string once;
    serialize(*set->status, once);
    auto back = deserialize<ListenerSetStatus>(once);
    if (!back) mismatch("encoded set status does not decode", once, back.error().message);
    std::string twice;
    serialize(*back, twice);
    if (twice != once) mismatch("set status encoding is not stable", once, twice);
  }
  return 0;
}
