#pragma once
// Status conditions as the translation builds them, and the two list operations the status
// writer applies before it writes: carrying transition times over, and comparing lists.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "morv_k8s/kube/records.hpp"

namespace morv_k8s::lower::status {

// The clock that stamps new conditions; tests pin it.
using Clock = std::function<kube::Time()>;

// The UTC wall clock at full precision.
Clock system_clock();

// One condition: status "True" or "False", observedGeneration always set, lastTransitionTime
// read from the clock once per call.
kube::Condition condition(const Clock& clock, std::string type, bool status, std::string reason,
                          std::string message, std::int64_t observed_generation);

// The desired list, where a condition whose status equals that of the first stored condition
// of its type takes over the stored transition time.
std::vector<kube::Condition> merge(std::span<const kube::Condition> previous,
                                   std::vector<kube::Condition> desired);

// Same length and, position by position, equal type, status, reason, message and
// observedGeneration; transition times are ignored.
bool conditions_equal(std::span<const kube::Condition> a, std::span<const kube::Condition> b);

}  // namespace morv_k8s::lower::status
