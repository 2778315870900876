#pragma once
// Service mode: every Gateway is reached through a Service of its own in the gateway's
// namespace, whose ports lead to ports of the pod that only that Gateway's listeners bind, so
// that two Gateways can both serve port 80, each on its Service's address. The Services also
// record those internal ports: every instance reads them back and binds the same ones. Only the
// leader writes the Services; every instance reads the Gateways' addresses from them. A Service
// is this controller's only when it carries its name (kControllerAnnotation) and names a Gateway
// of its classes: another controller's Services in the same namespace, and an operator's, are
// never changed or deleted.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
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
  // The ports of this process's own endpoints (probes, metrics), never given to a listener.
  std::set<std::uint16_t> own_ports;
};

// The labels of a Gateway's Service that name the Gateway, and the annotation that names it
// whole ("namespace/name": label values are cut at 63 characters).
inline constexpr std::string_view kGatewayNamespaceLabel = "morv.dev/gateway-namespace";
inline constexpr std::string_view kGatewayNameLabel = "morv.dev/gateway-name";
inline constexpr std::string_view kGatewayAnnotation = "morv.dev/gateway";

// The label that names the Gateway on the objects made for it, as the Gateway API gives it.
inline constexpr std::string_view kGatewayApiNameLabel = "gateway.networking.k8s.io/gateway-name";
// The keys of the Gateway's spec.infrastructure labels and annotations last carried to its
// Service, comma-separated, so that those the Gateway drops are taken off again and nobody
// else's are.
inline constexpr std::string_view kCarriedLabelsAnnotation = "morv.dev/infrastructure-labels";
inline constexpr std::string_view kCarriedAnnotationsAnnotation =
    "morv.dev/infrastructure-annotations";

// The name of the Service of `gateway`: "morv-", its namespace and name joined by "-" and cut
// to fit, and a hash of both, so that no two Gateways share one.
std::string service_name(const world::ObjectKey& gateway);

// What the leader's last write to a Gateway's Service left undone. Kept from pass to pass, so
// that the Gateway says its Service cannot be put right, and a write that cannot help is not
// sent again while neither the Service nor what is wanted of it changes.
struct ServiceFault {
  std::string body;              // the write
  std::string resource_version;  // of the Service as the write met or left it
  std::string message;           // what is wrong
  bool again = true;             // whether the same write to the same Service may still help
  bool operator==(const ServiceFault&) const = default;
};
using ServiceFaults = std::map<world::ObjectKey, ServiceFault>;

// The transport protocols of one port of a Gateway's Service: UDP for the port's UDP listeners,
// TCP for the others.
struct PortTransports {
  bool tcp = false;
  bool udp = false;
  bool operator==(const PortTransports&) const = default;
};

// What one pass decides for the Gateways of the classes `controller_name` claims.
struct ServicePlan {
  // Gateway -> the bind address of its listeners; Gateways without one are not served.
  std::map<world::ObjectKey, lower::AddressList> binds;
  // Gateway -> listener port -> internal port.
  std::map<world::ObjectKey, std::map<std::uint16_t, std::uint16_t>> ports;
  // Gateway -> listener port -> the protocols its Service port carries; one Service port per
  // protocol, both leading to the one internal port.
  std::map<world::ObjectKey, std::map<std::uint16_t, PortTransports>> transports;
  // Gateway -> the internal ports of `ports` that its Service already leads to: until they are
  // bound, this instance is not ready for the Service's traffic.
  std::map<world::ObjectKey, std::set<std::uint16_t>> recorded;
  // Gateway -> the addresses its Service has, for its status.
  std::map<world::ObjectKey, std::vector<api::GatewayAddress>> addresses;
  // Gateway -> why it has no address (yet), or not the one it asks for.
  std::map<world::ObjectKey, lower::AddressRefusal> refusals;
  // Gateway -> the address its Service asks the load balancer for.
  std::map<world::ObjectKey, std::string> requested;
  // The Gateways whose Service name a Service that is not this controller's holds.
  std::set<world::ObjectKey> name_taken;
  // Gateway -> its spec.infrastructure labels and annotations, for its Service.
  std::map<world::ObjectKey, api::GatewayInfrastructure> infrastructure;
};

// Internal ports come first from the Services, then from `previous` (the last pass's), then the
// lowest free ones of the range that are not `mode.own_ports`, Gateways in key order. The leader
// (`leading`) takes from the Services only the ports of its own range, so that a change of the
// range moves the Services to it; any other instance binds whatever the Services lead to.
// `faults` (the leader's last writes) are reported on their Gateways.
ServicePlan plan_services(
    const world::World& world, const ServiceMode& mode, std::string_view controller_name,
    const std::map<world::ObjectKey, std::map<std::uint16_t, std::uint16_t>>& previous,
    bool leading = true, const ServiceFaults& faults = {});

// A request that brings one Service to what the plan wants.
struct ServiceWrite {
  enum class Kind : std::uint8_t { Create, Patch, Delete };
  Kind kind = Kind::Create;
  std::string name;
  std::string body;  // the object (Create), the merge patch (Patch); empty for Delete
  // The Gateway the Service is for (Create, Patch), and the resource version the write met.
  world::ObjectKey gateway;
  std::string resource_version;
};

// The writes that make the Services of mode.ns what `plan` wants: one per Gateway with internal
// ports, none for a Service that already is so, nor for one whose last write (in `faults`)
// cannot help while it stays as it is; the Services this controller made for Gateways that are
// gone (or no longer its own) are deleted. The faults of Services that are now as wanted go.
std::vector<ServiceWrite> service_writes(const world::World& world, const ServiceMode& mode,
                                         std::string_view controller_name, const ServicePlan& plan,
                                         ServiceFaults& faults);

// How the API server answered one write.
struct ServiceAnswer {
  // "what name: error" when it refused the write or could not be reached.
  std::optional<std::string> failure;
  // Whether sending the same write again may succeed (not for a request the server found
  // invalid).
  bool again = true;
  // The Service as the server left it after a create or an update.
  std::optional<kube::Service> service;
};

// Sends the writes, blocking; an answer per write. A Service already gone when deleted is no
// failure.
std::vector<ServiceAnswer> send_service_writes(kube::Transport& transport, std::string_view ns,
                                               const std::vector<ServiceWrite>& writes);

// Records in `faults` what the answers left undone: a refused write, or one the server took
// while the Service stays unlike what the plan wants (something puts it back). True when a
// failed write may succeed if tried again.
bool note_service_answers(const ServiceMode& mode, std::string_view controller_name,
                          const ServicePlan& plan, const std::vector<ServiceWrite>& writes,
                          const std::vector<ServiceAnswer>& answers, ServiceFaults& faults);

}  // namespace morv_k8s::controller
