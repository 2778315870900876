#include "testing/kube_api/resources.hpp"

#include <fmt/format.h>

namespace morv_testing::kube_api {

const std::vector<ResourceDef>& resource_defs() {
  static const std::vector<ResourceDef> defs = {
      {"gatewayclasses", kGatewayGroup, {"v1"}, "GatewayClass", false, {"gc"}, true},
      {"gateways", kGatewayGroup, {"v1"}, "Gateway", true, {"gtw"}, true},
      {"httproutes", kGatewayGroup, {"v1"}, "HTTPRoute", true, {}, true},
      {"tlsroutes", kGatewayGroup, {"v1"}, "TLSRoute", true, {}, true},
      {"grpcroutes", kGatewayGroup, {"v1"}, "GRPCRoute", true, {}, true},
      {"tcproutes", kGatewayGroup, {"v1"}, "TCPRoute", true, {}, true},
      {"udproutes", kGatewayGroup, {"v1"}, "UDPRoute", true, {}, true},
      {"referencegrants",
       kGatewayGroup,
       {"v1", "v1beta1"},
       "ReferenceGrant",
       true,
       {"refgrant"},
       false},
      {"services", "", {"v1"}, "Service", true, {"svc"}, true},
      {"endpointslices", "discovery.k8s.io", {"v1"}, "EndpointSlice", true, {}, false},
      {"secrets", "", {"v1"}, "Secret", true, {}, false},
      {"namespaces", "", {"v1"}, "Namespace", false, {"ns"}, true},
      {"trafficpolicies", "gateway.morv.dev", {"v1alpha1"}, "TrafficPolicy", true, {}, true},
      {"authpolicies", "gateway.morv.dev", {"v1alpha1"}, "AuthPolicy", true, {}, true},
      {"backendtlspolicies", kGatewayGroup, {"v1"}, "BackendTLSPolicy", true, {"btlspolicy"}, true},
      {"listenersets", kGatewayGroup, {"v1"}, "ListenerSet", true, {"lset"}, true},
      {"configmaps", "", {"v1"}, "ConfigMap", true, {"cm"}, false},
      // Leader election.
      {"leases", "coordination.k8s.io", {"v1"}, "Lease", true, {}, false},
      // What the controller tells of the objects it serves.
      {"events", "events.k8s.io", {"v1"}, "Event", true, {"ev"}, false},
  };
  return defs;
}

std::string api_version(const ResourceDef& def, std::string_view version) {
  return def.group.empty() ? std::string(version) : fmt::format("{}/{}", def.group, version);
}

// "gateways.gateway.networking.k8s.io", or "services" in the core group.
std::string qualified(const ResourceDef& def) {
  return def.group.empty() ? std::string(def.plural) : fmt::format("{}.{}", def.plural, def.group);
}

json::object& child_object(json::object& parent, std::string_view key) {
  auto& v = parent[key];
  if (!v.is_object()) v = json::object();
  return v.as_object();
}

std::string text_of(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return {};
  return std::string(it->value().as_string());
}

}  // namespace morv_testing::kube_api
