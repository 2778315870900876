#include "morv_k8s/world.hpp"

namespace morv_k8s::world {

std::string to_string(const ObjectKey& key) {
  if (key.namespace_.empty()) return key.name;
  std::string out;
  out.reserve(key.namespace_.size() + 1 + key.name.size());
  out.append(key.namespace_).append(1, '/').append(key.name);
  return out;
}

std::ostream& operator<<(std::ostream& os, const ObjectKey& key) { return os << to_string(key); }

}  // namespace morv_k8s::world
