#pragma once
// Status conditions as the translation builds them, and the two list operations the status
// writer applies before it writes: carrying transition times over, and comparing lists.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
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

// Whether a condition type is this controller's to set and to clear on an object it owns. The
// types the Gateway API defines carry no domain prefix; a type of another controller or tool
// carries its own domain ("example.com/Foreign"), and is left where it stands.
bool owned_type(std::string_view type);

// The stored list with this controller's conditions put in: a stored condition of a desired type
// is replaced where it stands (taking over the stored transition time when its status is the
// same), an owned type no longer desired is dropped, any other stored condition stays where it
// is, and desired types not stored follow in their order. Positions that do not move keep a
// second writer of the list from rewriting it back and forth.
std::vector<kube::Condition> merge_kept(std::span<const kube::Condition> previous,
                                        std::vector<kube::Condition> desired);

// Same length and, position by position, equal type, status, reason, message and
// observedGeneration; transition times are ignored.
bool conditions_equal(std::span<const kube::Condition> a, std::span<const kube::Condition> b);

}  // namespace morv_k8s::lower::status
