/*
 * Builds one log target on the first call and returns that same object afterwards.
 */
#include "morv_k8s/kube/events.hpp"

namespace morv_k8s::kube {

const morv_core::event::Target& events() {
  static const morv_core::event::Target target("morv_k8s::controller");
  return target;
}

}  // namespace morv_k8s::kube
