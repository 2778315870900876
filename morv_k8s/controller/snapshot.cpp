#include "morv_k8s/controller/snapshot.hpp"

namespace morv_k8s::controller {

world::World snapshot(const Readers& readers) {
  return world::fill_world(world::Caches{
      readers.gateway_classes, readers.gateways, readers.http_routes, readers.reference_grants,
      readers.services, readers.endpoint_slices, readers.secrets, readers.namespaces});
}

}  // namespace morv_k8s::controller
