#include <algorithm>
#include <set>
#include <vector>

#include "morv_core/event.hpp"
#include "morv_k8s/controller/controller.hpp"
#include "morv_k8s/controller/events.hpp"

namespace morv_k8s::controller {

void Controller::assign_addresses(const world::World& world) {
  std::vector<const world::ObjectKey*> keys;
  keys.reserve(world.gateways.size());
  for (const auto& [key, gateway] : world.gateways) keys.push_back(&key);
  std::sort(keys.begin(), keys.end(), [](const auto* a, const auto* b) { return *a < *b; });

  for (const auto* key : keys) {
    if (assigned.contains(*key)) continue;
    // Collected anew for each key so that this walk's own assignments count.
    std::set<std::string_view> held;
    for (const auto& [gateway, address] : assigned) held.insert(address);
    auto free = std::find_if(address_pool.begin(), address_pool.end(),
                             [&](const std::string& a) { return !held.contains(a); });
    const auto gateway = world::to_string(*key);
    if (free == address_pool.end()) {
      events().warn("address pool exhausted", morv_core::event::kv("gateway", gateway));
      continue;
    }
    events().info("assigned address", morv_core::event::kv("gateway", gateway),
                  morv_core::event::kv("address", *free));
    assigned.emplace(*key, *free);
  }
}

}  // namespace morv_k8s::controller
