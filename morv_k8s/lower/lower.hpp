#pragma once
// The translation of one cluster snapshot into the data plane's configuration, with the status
// of every GatewayClass, Gateway and HTTPRoute parent concerned, the certificate material the
// listeners use and the Services behind each upstream. Pure apart from the injected clock: no
// I/O, no logging, no state between calls; problems in the objects become conditions.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morv_ir/ir.hpp"
#include "morv_k8s/api/api_backendtlspolicy.hpp"
#include "morv_k8s/api/api_gateway.hpp"
#include "morv_k8s/api/api_grpcroute.hpp"
#include "morv_k8s/api/api_httproute.hpp"
#include "morv_k8s/api/api_policy.hpp"
#include "morv_k8s/kube/records.hpp"
#include "morv_k8s/lower/status.hpp"
#include "morv_k8s/world.hpp"

namespace morv_k8s::lower {

using world::CertPem;
using world::ObjectKey;
using world::World;

// The reason of an address refusal that makes the Gateway Accepted False instead.
inline constexpr std::string_view kUnsupportedAddress = "UnsupportedAddress";

// Why a Gateway has not every address it asks for: the reason and message of its Programmed
// condition, or of its Accepted condition for `kUnsupportedAddress`.
struct AddressRefusal {
  std::string reason;
  std::string message;
  bool operator==(const AddressRefusal&) const = default;
};

// The bind addresses of one Gateway, in the order its status lists them. Most Gateways have one,
// so an address text converts to the list of that one.
struct AddressList {
  std::vector<std::string> items;

  AddressList() = default;
  AddressList(std::vector<std::string> all) : items(std::move(all)) {}
  AddressList(std::string one) : items{std::move(one)} {}
  AddressList(const char* one) : AddressList(std::string(one)) {}
  bool operator==(const AddressList&) const = default;
};

// The translation settings; the controller replaces `addresses` and `unassigned` before every
// pass.
struct Options {
  // GatewayClasses whose spec.controllerName equals it are claimed.
  std::string controller_name = "morv.dev/gateway-controller";
  // Gateway key -> assigned bind address texts; every listener of the Gateway binds on each.
  std::map<ObjectKey, AddressList> addresses;
  // Gateway key -> why the Gateway has not every address it asks for in `addresses` (or none).
  std::map<ObjectKey, AddressRefusal> unassigned;
  // Gateway key -> listener port -> the port its listeners of that port bind instead: a Gateway
  // reached through a Service of its own is served on ports of the pod that no other takes.
  std::map<ObjectKey, std::map<std::uint16_t, std::uint16_t>> internal_ports;
  // Gateway key -> the addresses its status reports instead of those it binds (its Service's).
  std::map<ObjectKey, std::vector<api::GatewayAddress>> reported_addresses;
  // Bind address of a Gateway without an assigned one.
  std::string default_address = "0.0.0.0";
  // Directory under which the certificate files are named.
  std::string cert_dir = "/tmp/morv-gateway-certs";
  // The access-log format of the Gateways where no TrafficPolicy sets one: Text or JSON.
  std::string access_log_format = "Text";
  // Certificate file base path -> why its files could not be written: the listeners that need
  // them are not programmed.
  std::map<std::string, std::string, std::less<>> unwritable_certs;
  // The name servers that resolve the names of ExternalName Services at request time; none:
  // their requests answer 502.
  std::vector<morv_ir::SocketAddr> dns_servers;
};

// One backend of an upstream: the Service port whose endpoints it takes and its weight.
struct UpstreamBackend {
  ObjectKey service;
  std::uint16_t port = 0;
  std::uint32_t weight = 0;
  bool operator==(const UpstreamBackend&) const = default;
};

// Upstream name -> its backends, in reference order.
using UpstreamBackends = std::map<std::string, std::vector<UpstreamBackend>, std::less<>>;

// One ListenerSet of the snapshot with its key.
using ListenerSetEntry = std::pair<ObjectKey, api::ListenerSet>;

// The ListenerSets of the snapshot by the Gateway their parentRef names, each list in the order
// the sets' listeners join the Gateway: the oldest set first, then by "namespace/name".
using ListenerSetIndex = std::map<ObjectKey, std::vector<const ListenerSetEntry*>>;
ListenerSetIndex listener_sets_by_gateway(const World& world);
// Whether the Gateway's spec.allowedListeners admits ListenerSets of namespace `ns` (none when it
// is left out).
bool listeners_allowed(const World& world, const ObjectKey& gateway_key,
                       const api::Gateway& gateway, std::string_view ns);

// The result of one translation.
struct Lowered {
  morv_ir::IrConfig config = morv_ir::IrConfig::empty();
  // One entry per claimed class, keyed by (empty namespace, class name).
  std::vector<std::pair<ObjectKey, std::vector<kube::Condition>>> class_statuses;
  // One entry per lowered Gateway, in lowering order.
  std::vector<std::pair<ObjectKey, api::GatewayStatus>> gateway_statuses;
  // One entry per HTTPRoute with a recorded parent status, in key order.
  std::vector<std::pair<ObjectKey, api::RouteStatus>> route_statuses;
  // The same for TLSRoutes.
  std::vector<std::pair<ObjectKey, api::RouteStatus>> tls_route_statuses;
  // The same for each GRPCRoute.
  std::vector<std::pair<ObjectKey, api::RouteStatus>> grpc_route_statuses;
  // One entry per ListenerSet that names a lowered Gateway, in key order.
  std::vector<std::pair<ObjectKey, api::ListenerSetStatus>> listener_set_statuses;
  // The same for TCPRoutes and UDPRoutes.
  std::vector<std::pair<ObjectKey, api::RouteStatus>> tcp_route_statuses;
  std::vector<std::pair<ObjectKey, api::RouteStatus>> udp_route_statuses;
  // (file base path, PEM pair) of each certificate reference a listener resolved.
  std::vector<std::pair<std::string, CertPem>> certs;
  // Gateway -> (listener name, address it is programmed on), for every programmed listener and
  // each of its Gateway's addresses: where to ask the data plane whether the listener is served.
  std::map<ObjectKey, std::vector<std::pair<std::string, morv_ir::SocketAddr>>> listener_addrs;
  // One entry per TrafficPolicy and per AuthPolicy, in snapshot order.
  std::vector<std::pair<ObjectKey, api::PolicyStatus>> traffic_policy_statuses;
  std::vector<std::pair<ObjectKey, api::PolicyStatus>> auth_policy_statuses;
  // (upstream name, Service key) of each backend that fed a new upstream with endpoints.
  std::vector<std::pair<std::string, ObjectKey>> upstream_services;
  // One entry per BackendTLSPolicy: this controller's ancestor entries.
  std::vector<std::pair<ObjectKey, api::PolicyStatus>> policy_statuses;
  // (file path, PEM bundle) of the CA certificates the policies verify backends with.
  std::vector<std::pair<std::string, std::string>> ca_files;
  // The backends of every upstream, from which an endpoint change alone is worked out without a
  // translation (upstream_endpoints).
  UpstreamBackends upstream_backends;
};

// What one translation kept of each Gateway it lowered, so that the next one, when only routes
// changed, lowers again just the Gateways those routes name (before or after the change) and
// takes the others as they were. Held by the caller between translations; `config` is set by
// the caller to the configuration the translation gave once the data plane took it whole.
struct LoweringMemo {
  // What lowering one Gateway added to the translation: its servers and listeners as positions
  // in `config`, and the rest as it was.
  struct Piece {
    api::GatewayStatus status;
    std::size_t first_server = 0;
    std::size_t servers = 0;
    std::size_t first_listener = 0;
    std::size_t listeners = 0;
    // Route key -> the parent statuses the Gateway recorded, by route kind.
    std::map<ObjectKey, std::vector<api::RouteParentStatus>> http_routes;
    std::map<ObjectKey, std::vector<api::RouteParentStatus>> tls_routes;
    std::map<ObjectKey, std::vector<api::RouteParentStatus>> grpc_routes;
    // The statuses of the ListenerSets that name the Gateway.
    std::vector<std::pair<ObjectKey, api::ListenerSetStatus>> listener_sets;
    std::map<ObjectKey, std::vector<api::RouteParentStatus>> tcp_routes;
    std::map<ObjectKey, std::vector<api::RouteParentStatus>> udp_routes;
    std::vector<std::pair<std::string, CertPem>> certs;
    std::vector<std::pair<std::string, morv_ir::SocketAddr>> listener_addrs;
    // The names of the upstreams its locations use.
    std::set<std::string, std::less<>> upstreams;
    // The TLSRoutes that its own listeners terminate.
    std::set<ObjectKey> terminated_tls_routes;
  };

  std::shared_ptr<const morv_ir::IrConfig> config;
  std::map<ObjectKey, Piece> gateways;
  // Of the translation that gave `config`: what the upstreams were made of, with the Services
  // that fed each, and how many upstreams the last whole translation had. Upstreams keep their
  // ids from one translation to the next, so that the locations of a Gateway taken as it was
  // still name the right ones; those no longer used go, and their ids stay free until the next
  // whole translation.
  UpstreamBackends upstream_backends;
  std::vector<std::pair<std::string, ObjectKey>> upstream_services;
  std::size_t whole_upstreams = 0;
};

// The process-wide settings of every translated configuration: the model's defaults without
// its per-listener connection limit, since the process's connection budget, which closes idle
// and slow connections before it refuses any, bounds the connections of all listeners.
morv_ir::Globals gateway_globals();

// The endpoints the translation gives an upstream of `backends` in `world`: each ready address
// of each backend's Service port, the backend's weight shared among its addresses.
std::vector<morv_ir::Endpoint> upstream_endpoints(const World& world,
                                                  std::span<const UpstreamBackend> backends);

// Translates the snapshot. Never fails.
Lowered lower(const World& world, const Options& options,
              const status::Clock& clock = status::system_clock());
// The same, keeping in `memo` what the next call needs to reuse. With `changed` set (and
// `memo.config` set by the caller), only the Gateways in `changed` and those `memo` does not
// know are lowered again; the caller vouches that nothing but routes and endpoints changed
// since the translation `memo` holds. Without it, or when the upstreams kept from earlier
// translations have come to outnumber those in use, every Gateway is lowered.
Lowered lower(const World& world, const Options& options, LoweringMemo& memo,
              const std::set<ObjectKey>* changed,
              const status::Clock& clock = status::system_clock());

}  // namespace morv_k8s::lower
