#include "morv_k8s/bin/refusal_metrics.hpp"

#include <prometheus/counter.h>
#include <prometheus/registry.h>

#include <string>

#include "morv_proxy/refusals.hpp"

namespace morv_gateway {

void add_refusal_metrics(prometheus::Registry& registry) {
  auto& refusals = prometheus::BuildCounter()
                       .Name("morv_gateway_refusals_total")
                       .Help(
                           "Connections and requests the data plane refused or cut short, by "
                           "reason")
                       .Register(registry);
  const auto counts = morv_proxy::refusals::totals();
  for (std::size_t i = 0; i < counts.size(); ++i) {
    const auto reason = static_cast<morv_proxy::refusals::Reason>(i);
    refusals.Add({{"reason", std::string(morv_proxy::refusals::label(reason))}})
        .Increment(static_cast<double>(counts[i]));
  }
}

}  // namespace morv_gateway
