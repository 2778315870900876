#pragma once
// The data plane's refusals on the metrics endpoint: morv_gateway_refusals_total{reason}.
namespace prometheus {
class Registry;
}

namespace morv_gateway {

// Adds the counter, with every reason (those not seen yet at 0), to `registry`.
void add_refusal_metrics(prometheus::Registry& registry);

}  // namespace morv_gateway
