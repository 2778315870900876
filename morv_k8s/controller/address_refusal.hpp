#pragma once
// How the address assignments of both modes word and gather a Gateway's refusals.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "morv_ir/text.hpp"
#include "morv_k8s/lower/lower.hpp"
#include "morv_k8s/world.hpp"

namespace morv_k8s::controller {

// `"a"`, `"a", "b"`: the addresses a refusal names.
inline std::string quoted_list(const std::vector<std::string>& addresses) {
  std::string out;
  for (const std::string& a : addresses) {
    if (!out.empty()) out += ", ";
    out += morv_ir::quoted(a);
  }
  return out;
}

// Adds a refusal of the Gateway `key`: the first one gives the reason, and the message names
// every fault.
inline void refuse(std::map<world::ObjectKey, lower::AddressRefusal>& refusals,
                   const world::ObjectKey& key, lower::AddressRefusal refusal) {
  auto [it, fresh] = refusals.try_emplace(key, std::move(refusal));
  if (!fresh) it->second.message += "; " + refusal.message;
}

// The refusal of a Gateway whose spec.addresses has an entry of a type other than IPAddress.
inline lower::AddressRefusal unsupported_address_type(const std::string& type) {
  return {std::string(lower::kUnsupportedAddress),
          "spec.addresses type " + morv_ir::quoted(type) + " is not supported; only IPAddress is"};
}

}  // namespace morv_k8s::controller
