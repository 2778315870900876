#pragma once
// Object keys and the per-pass snapshot of every watched cluster object.

#include <fmt/format.h>

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace morv_k8s::world {

// Identity of a Kubernetes object: namespace (empty for cluster-scoped
// objects) and name. Ordered by namespace, then name, byte by byte as
// unsigned bytes (std::string's ordering is exactly that).
struct ObjectKey {
  std::string namespace_;
  std::string name;

  static ObjectKey create(std::string_view ns, std::string_view name) {
    return ObjectKey{std::string(ns), std::string(name)};
  }

  friend bool operator==(const ObjectKey&, const ObjectKey&) = default;
  friend std::strong_ordering operator<=>(const ObjectKey&, const ObjectKey&) = default;
};

// "namespace/name", or the bare name when the namespace is empty.
std::string to_string(const ObjectKey& key);
std::ostream& operator<<(std::ostream& os, const ObjectKey& key);

}  // namespace morv_k8s::world

template <>
struct fmt::formatter<morv_k8s::world::ObjectKey> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const morv_k8s::world::ObjectKey& key, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(morv_k8s::world::to_string(key), ctx);
  }
};
