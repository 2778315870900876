#pragma once
// The log target of the watches. They report under the controller's name, where an operator
// reads every event of the control loop, so the two share one logger.
#include "morv_core/event.hpp"

namespace morv_k8s::kube {

const morv_core::event::Target& events();

}  // namespace morv_k8s::kube
