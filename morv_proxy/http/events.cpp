/*
 * Constructs the target on the first call; later calls return that object.
 */
#include "morv_proxy/http/events.hpp"

namespace morv_proxy::http {

const morv_core::event::Target& server_events() {
  static const morv_core::event::Target target("morv_proxy::server");
  return target;
}

}  // namespace morv_proxy::http
