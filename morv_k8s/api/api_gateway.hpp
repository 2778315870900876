#pragma once

// Gateway API records of GatewayClass and Gateway: identities on the Kubernetes API,
// the resource envelopes, specs, listeners and statuses, with their JSON decoding
// (decode.hpp) and the encodings the controller sends.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morv_k8s/api/decode.hpp"
#include "morv_k8s/api/kube_meta.hpp"

namespace morv_k8s::api {

inline constexpr std::string_view kGatewayGroup = "gateway.networking.k8s.io";

enum class Scope : std::uint8_t { Cluster, Namespaced };

// Where a resource type lives on the Kubernetes API.
struct ResourceIdentity {
  std::string_view api_version;  // group/version
  std::string_view kind;
  std::string_view plural;
  Scope scope;
};

// Identity of a resource record type R (R::identity).
template <class R>
constexpr std::string_view api_version() {
  return R::identity.api_version;
}
template <class R>
constexpr std::string_view kind() {
  return R::identity.kind;
}
template <class R>
constexpr std::string_view plural() {
  return R::identity.plural;
}
template <class R>
constexpr Scope scope() {
  return R::identity.scope;
}
template <class R>
TypeMeta type_meta() {
  return {std::string(R::identity.api_version), std::string(R::identity.kind)};
}

// "/apis/<apiVersion>/<plural>", or for a namespaced resource addressed in one namespace
// "/apis/<apiVersion>/namespaces/<ns>/<plural>".
std::string resource_path(const ResourceIdentity& id, std::string_view ns = {});
template <class R>
std::string resource_path(std::string_view ns = {}) {
  return resource_path(R::identity, ns);
}

// GatewayClass

// A reference to a resource holding implementation parameters, of a GatewayClass (which may
// name a namespace) or of a Gateway's infrastructure (which may not). Every field may be
// missing: a reference that says too little is still a reference, and refused as one.
struct ParametersReference {
  std::string group;
  std::string kind;
  std::string name;
  std::optional<std::string> namespace_;  // JSON key `namespace`
  bool operator==(const ParametersReference&) const = default;
};

struct GatewayClassSpec {
  std::string controllerName;
  std::optional<ParametersReference> parametersRef;
  bool operator==(const GatewayClassSpec&) const = default;
};

struct GatewayClassStatus {
  std::vector<Condition> conditions;
  bool operator==(const GatewayClassStatus&) const = default;
};

struct GatewayClass {
  static constexpr ResourceIdentity identity{"gateway.networking.k8s.io/v1", "GatewayClass",
                                             "gatewayclasses", Scope::Cluster};
  std::optional<TypeMeta> type_header;
  ObjectMeta metadata;
  GatewayClassSpec spec;
  std::optional<GatewayClassStatus> status;
  bool operator==(const GatewayClass&) const = default;
};

// Listeners

// A route kind with an optional group: what a listener admits, and what it supports.
struct RouteGroupKind {
  std::optional<std::string> group;
  std::string kind;
  bool operator==(const RouteGroupKind&) const = default;
};

// A reference to the Secret holding a listener's certificate.
struct SecretObjectReference {
  std::optional<std::string> group;
  std::optional<std::string> kind;
  std::string name;
  std::optional<std::string> namespace_;  // JSON key `namespace`
  bool operator==(const SecretObjectReference&) const = default;
};

struct ListenerTls {
  std::optional<std::string> mode;
  std::vector<SecretObjectReference> certificateRefs;
  bool operator==(const ListenerTls&) const = default;
};

struct RouteNamespaces {
  std::optional<std::string> from;
  std::optional<LabelSelector> selector;
  bool operator==(const RouteNamespaces&) const = default;
};

struct AllowedRoutes {
  std::optional<RouteNamespaces> namespaces;
  // None (absent or null) differs from an empty list.
  std::optional<std::vector<RouteGroupKind>> kinds;
  bool operator==(const AllowedRoutes&) const = default;
};

struct Listener {
  std::string name;
  std::optional<std::string> hostname;
  std::uint16_t port = 0;
  std::string protocol;  // free text, stored as sent
  std::optional<ListenerTls> tls;
  std::optional<AllowedRoutes> allowedRoutes;
  // Pre-routing request filters (external authentication and the like). Not served: only their
  // presence is read, so that a listener that asks for them is refused rather than served
  // without them.
  std::optional<JsonValue> filters{};
  bool operator==(const Listener&) const = default;
};

// Addresses and status

struct GatewayAddress {
  std::optional<std::string> type;
  std::string value;
  bool operator==(const GatewayAddress&) const = default;
};

struct ListenerStatus {
  std::string name;
  std::vector<RouteGroupKind> supportedKinds;
  std::int32_t attachedRoutes = 0;
  std::vector<Condition> conditions;
  bool operator==(const ListenerStatus&) const = default;
};

struct GatewayStatus {
  std::vector<GatewayAddress> addresses;
  std::vector<Condition> conditions;
  std::vector<ListenerStatus> listeners;
  // How many ListenerSets joined the Gateway; left out for a Gateway that admits none and that
  // none names.
  std::optional<std::int32_t> attachedListenerSets{};
  bool operator==(const GatewayStatus&) const = default;
};

// Gateway

// An address a Gateway asks for: unlike a reported address, its value may be left out, which
// asks for any address of the requested type.
struct GatewaySpecAddress {
  std::optional<std::string> type;
  std::string value;  // empty when absent
  bool operator==(const GatewaySpecAddress&) const = default;
};

// Of the Gateway's infrastructure, only the parameters reference is read.
struct GatewayInfrastructure {
  // Carried to the objects the gateway makes for the Gateway.
  std::optional<std::map<std::string, std::string>> labels;
  std::optional<std::map<std::string, std::string>> annotations;
  std::optional<ParametersReference> parametersRef;
  bool operator==(const GatewayInfrastructure&) const = default;
};

// An object of any namespace (the Gateway's own when left out). The empty group is the core
// group.
struct ObjectReference {
  std::string group;
  std::string kind;
  std::string name;
  std::optional<std::string> namespace_;  // JSON key `namespace`
  bool operator==(const ObjectReference&) const = default;
};

// How client certificates are checked; `mode` AllowValidOnly when left out.
struct FrontendTlsValidation {
  std::vector<ObjectReference> caCertificateRefs;
  std::optional<std::string> mode;
  bool operator==(const FrontendTlsValidation&) const = default;
};

struct FrontendTlsConfig {
  std::optional<FrontendTlsValidation> validation;
  bool operator==(const FrontendTlsConfig&) const = default;
};

struct FrontendTlsPortConfig {
  std::int32_t port = 0;
  FrontendTlsConfig tls;
  bool operator==(const FrontendTlsPortConfig&) const = default;
};

struct FrontendTls {
  std::optional<FrontendTlsConfig> default_;  // JSON key `default`
  std::vector<FrontendTlsPortConfig> perPort;
  bool operator==(const FrontendTls&) const = default;
};

struct GatewayBackendTls {
  std::optional<SecretObjectReference> clientCertificateRef;
  bool operator==(const GatewayBackendTls&) const = default;
};

// The Gateway's TLS towards its clients (their certificates) and towards its backends.
struct GatewayTls {
  std::optional<GatewayBackendTls> backend;
  std::optional<FrontendTls> frontend;
  bool operator==(const GatewayTls&) const = default;
};

// Which ListenerSets may join a Gateway, by their namespace (`from` None when left out); the
// record of allowedRoutes.namespaces, whose selector it shares.
struct AllowedListeners {
  std::optional<RouteNamespaces> namespaces;
  bool operator==(const AllowedListeners&) const = default;
};

struct GatewaySpec {
  std::string gatewayClassName;
  std::vector<Listener> listeners;
  std::vector<GatewaySpecAddress> addresses;
  std::optional<GatewayInfrastructure> infrastructure;
  std::optional<GatewayTls> tls{};
  std::optional<AllowedListeners> allowedListeners{};
  bool operator==(const GatewaySpec&) const = default;
};

struct Gateway {
  static constexpr ResourceIdentity identity{"gateway.networking.k8s.io/v1", "Gateway", "gateways",
                                             Scope::Namespaced};
  std::optional<TypeMeta> type_header;
  ObjectMeta metadata;
  GatewaySpec spec;
  std::optional<GatewayStatus> status;
  bool operator==(const Gateway&) const = default;
};

// Decoding by the field tables (see decode.hpp for the entry points `deserialize`).
void decode(Source& s, ParametersReference& v);
void decode(Source& s, GatewayClassSpec& v);
void decode(Source& s, ObjectReference& v);
void decode(Source& s, FrontendTlsValidation& v);
void decode(Source& s, FrontendTlsConfig& v);
void decode(Source& s, FrontendTlsPortConfig& v);
void decode(Source& s, FrontendTls& v);
void decode(Source& s, GatewayBackendTls& v);
void decode(Source& s, GatewayTls& v);
void decode(Source& s, GatewayClassStatus& v);
void decode(Source& s, GatewayClass& v);
void decode(Source& s, RouteGroupKind& v);
void decode(Source& s, SecretObjectReference& v);
void decode(Source& s, ListenerTls& v);
void decode(Source& s, RouteNamespaces& v);
void decode(Source& s, AllowedRoutes& v);
void decode(Source& s, Listener& v);
void decode(Source& s, GatewayAddress& v);
void decode(Source& s, GatewaySpecAddress& v);
void decode(Source& s, ListenerStatus& v);
void decode(Source& s, GatewayStatus& v);
void decode(Source& s, GatewayInfrastructure& v);
void decode(Source& s, AllowedListeners& v);
void decode(Source& s, GatewaySpec& v);
void decode(Source& s, Gateway& v);

// Encoding as compact JSON text, appended to `out`.
// GatewayClass records: keys in declaration order; a GatewayClass writes apiVersion and
// kind first when it has a type header, and leaves out an absent status.
void serialize(const GatewayClass& v, std::string& out);
void serialize(const GatewayClassSpec& v, std::string& out);
void serialize(const GatewayClassStatus& v, std::string& out);
// Status records: keys in ascending byte order, absent optional values left out, lists
// always written ("[]" when empty).
void serialize(const RouteGroupKind& v, std::string& out);
void serialize(const GatewayAddress& v, std::string& out);
void serialize(const ListenerStatus& v, std::string& out);
void serialize(const GatewayStatus& v, std::string& out);

// The encoding of any record above as a new string.
template <class T>
std::string serialize(const T& v) {
  std::string out;
  serialize(v, out);
  return out;
}

}  // namespace morv_k8s::api
