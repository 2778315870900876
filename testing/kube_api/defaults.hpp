#pragma once
// What a real API server does to objects by itself: the defaults that the Gateway API CRDs
// declare, applied whenever an object is stored, and the field selectors that narrow lists and
// watches.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "testing/kube_api/resources.hpp"

namespace morv_testing::kube_api {

// The defaults the Gateway API CRDs declare, applied as a real API server
// applies them whenever it stores an object.
void apply_defaults(const ResourceDef& def, json::object& obj, bool creating);

// What a real API server gives a Service it stores: the type ClusterIP when none is written, a
// cluster IP (10.96.0.0/16), and a node port (30000-32767) for every port of a NodePort or
// LoadBalancer Service; an update that leaves them out keeps those it had (node ports by port
// number). `next` counts the allocations.
void allocate_service(json::object& obj, const json::object* old, std::uint32_t& next);

// The fields a list or watch may be narrowed to; nothing else is a supported field label.
struct FieldSelector {
  std::optional<std::string> name;
  std::optional<std::string> ns;

  bool admits(const std::pair<std::string, std::string>& key) const {
    return (!name || *name == key.second) && (!ns || *ns == key.first);
  }
};

std::expected<FieldSelector, std::string> parse_field_selector(std::string_view text);

}  // namespace morv_testing::kube_api
