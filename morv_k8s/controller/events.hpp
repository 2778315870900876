#pragma once
// The one log target of the controller's events, the watches' included.
#include "morv_core/event.hpp"

namespace morv_k8s::controller {

const morv_core::event::Target& events();

}  // namespace morv_k8s::controller
