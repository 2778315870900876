#pragma once
// The resources the double serves, and the small reads and writes of stored objects that the
// store, the defaults and the HTTP front share.

#include <boost/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace morv_testing::kube_api {

namespace json = boost::json;

inline constexpr std::string_view kGatewayGroup = "gateway.networking.k8s.io";

struct ResourceDef {
  std::string_view plural;
  std::string_view group;                  // empty: the core group
  std::vector<std::string_view> versions;  // the preferred one first
  std::string_view kind;
  bool namespaced;
  // What discovery tells clients such as kubectl.
  std::vector<std::string_view> short_names;
  bool has_status;
};

// Every resource served, in the order discovery lists them.
const std::vector<ResourceDef>& resource_defs();

// The version in the core group, else "<group>/<version>".
std::string api_version(const ResourceDef& def, std::string_view version);

// "gateways.gateway.networking.k8s.io", or "services" in the core group.
std::string qualified(const ResourceDef& def);

// The object under `key`, made one when it is anything else.
json::object& child_object(json::object& parent, std::string_view key);

// The string under `key`; empty when there is none.
std::string text_of(const json::object& o, std::string_view key);

}  // namespace morv_testing::kube_api
