#pragma once
// Service mode: every Gateway is reached through a Service of its own in the gateway's
// namespace, whose ports lead to ports of the pod that only that Gateway's listeners bind, so
// that two Gateways can both serve port 80, each on its Service's address. The Services also
// record those internal ports: every instance reads them back and binds the same ones. Only the
// leader writes the Services; every instance reads the Gateways' addresses from them.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "morv_k8s/api/api_gateway.hpp"
#include "morv_k8s/kube/transport.hpp"
#include "morv_k8s/lower/lower.hpp"
#include "morv_k8s/world.hpp"

namespace morv_k8s::controller {

struct ServiceMode {
  // spec.type of the Services: LoadBalancer, NodePort or ClusterIP.
  std::string type = "LoadBalancer";
  // The gateway's own namespace, where the Services live.
  std::string ns;
  // The labels of the gateway's pods, which the Services select.
  std::map<std::string, std::string> selector;
  // Where the internal ports are bound in the pod.
  std::string bind_address = "0.0.0.0";
  // The internal ports the Gateways' listeners are given, lowest free first.
  std::uint16_t first_port = 20000;
  std::uint16_t last_port = 29999;
};

// The labels of a Gateway's Service that name the Gateway, and the annotation that names it
// whole ("namespace/name": label values are cut at 63 characters).
inline constexpr std::string_view kGatewayNamespaceLabel = "morv.dev/gateway-namespace";
inline constexpr std::string_view kGatewayNameLabel = "morv.dev/gateway-name";
inline constexpr std::string_view kGatewayAnnotation = "morv.dev/gateway";

// The name of the Service of `gateway`: "morv-", its namespace and name joined by "-" and cut
// to fit, and a hash of both, so that no two Gateways share one.
std::string service_name(const world::ObjectKey& gateway);

// What one pass decides for the Gateways of the classes `controller_name` claims.
struct ServicePlan {
  // Gateway -> the bind address of its listeners; Gateways without one are not served.
  std::map<world::ObjectKey, lower::AddressList> binds;
  // Gateway -> listener port -> internal port.
  std::map<world::ObjectKey, std::map<std::uint16_t, std::uint16_t>> ports;
  // Gateway -> the addresses its Service has, for its status.
  std::map<world::ObjectKey, std::vector<api::GatewayAddress>> addresses;
  // Gateway -> why it has no address (yet), or not the one it asks for.
  std::map<world::ObjectKey, lower::AddressRefusal> refusals;
  // Gateway -> the address its Service asks the load balancer for.
  std::map<world::ObjectKey, std::string> requested;
};

// Internal ports come first from the Services, then from `previous` (the last pass's), then the
// lowest free ones of the range, Gateways in key order.
ServicePlan plan_services(
    const world::World& world, const ServiceMode& mode, std::string_view controller_name,
    const std::map<world::ObjectKey, std::map<std::uint16_t, std::uint16_t>>& previous);

// A request that brings one Service to what the plan wants.
struct ServiceWrite {
  enum class Kind : std::uint8_t { Create, Patch, Delete };
  Kind kind = Kind::Create;
  std::string name;
  std::string body;  // the object (Create), the merge patch (Patch); empty for Delete
};

// The writes that make the Services of mode.ns what `plan` wants: one per Gateway with internal
// ports, none for a Service that already is so; the Services of Gateways that are gone (or no
// longer this controller's) are deleted.
std::vector<ServiceWrite> service_writes(const world::World& world, const ServiceMode& mode,
                                         const ServicePlan& plan);

// Sends the writes, blocking; the failures, each "what name: error". A Service already gone
// when deleted is no failure.
std::vector<std::string> send_service_writes(kube::Transport& transport, std::string_view ns,
                                             const std::vector<ServiceWrite>& writes);

}  // namespace morv_k8s::controller
