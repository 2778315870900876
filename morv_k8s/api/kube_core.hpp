#pragma once
// Core Kubernetes records (Service, EndpointSlice, Secret, Namespace) as the
// cluster snapshot reads them. Only the fields the snapshot needs are kept;
// every other key of the API server's JSON is skipped.

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "morv_k8s/api/decode.hpp"
#include "morv_k8s/api/kube_meta.hpp"

namespace morv_k8s::api {

// Raw bytes, as a Secret's `data` values carry them once Base64 is undone.
using Bytes = std::vector<std::uint8_t>;

// Strict standard-alphabet Base64 with padding, as the API server writes it.
// Line breaks (CR, LF) are skipped like the API's own clients do; any other
// stray byte, a missing or misplaced pad, or non-zero bits left over in the
// last group refuse the text.
std::optional<Bytes> decode_base64(std::string_view text);

// Service (core/v1)

struct ServicePort {
  std::optional<std::string> name;
  std::int32_t port = 0;
  // How to speak to the port: "http" or none for HTTP/1.1; "https" and "kubernetes.io/tls" for
  // TLS; "kubernetes.io/h2c", "kubernetes.io/ws" and "kubernetes.io/wss" as named.
  std::optional<std::string> app_protocol;
  // A number or a container port's name; kept as written.
  std::optional<api::JsonValue> target_port{};
  std::optional<std::int32_t> node_port{};
  // "TCP" (also when absent), "UDP" or "SCTP".
  std::optional<std::string> protocol{};
  bool operator==(const ServicePort&) const = default;
};

struct ServiceSpec {
  std::optional<std::vector<ServicePort>> ports;
  std::optional<std::string> type;
  std::optional<std::string> cluster_ip{};
  std::optional<std::map<std::string, std::string>> selector{};
  std::optional<std::string> load_balancer_ip{};
  // With type ExternalName: the DNS name the Service stands for.
  std::optional<std::string> external_name{};
  bool operator==(const ServiceSpec&) const = default;
};

// One address a load balancer gave the Service.
struct LoadBalancerIngress {
  std::optional<std::string> ip;
  std::optional<std::string> hostname;
  bool operator==(const LoadBalancerIngress&) const = default;
};

struct LoadBalancerStatus {
  std::optional<std::vector<LoadBalancerIngress>> ingress;
  bool operator==(const LoadBalancerStatus&) const = default;
};

struct ServiceStatus {
  std::optional<LoadBalancerStatus> load_balancer;
  bool operator==(const ServiceStatus&) const = default;
};

struct Service {
  ObjectMeta metadata;
  std::optional<ServiceSpec> spec;
  std::optional<ServiceStatus> status{};
  bool operator==(const Service&) const = default;
};

// EndpointSlice (discovery.k8s.io/v1). The API server writes empty lists of
// a slice as null, so every list here is optional.

struct EndpointConditions {
  std::optional<bool> ready;
  bool operator==(const EndpointConditions&) const = default;
};

struct Endpoint {
  std::optional<std::vector<std::string>> addresses;
  std::optional<EndpointConditions> conditions;
  bool operator==(const Endpoint&) const = default;
};

struct EndpointPort {
  std::optional<std::string> name;
  std::optional<std::int32_t> port;
  bool operator==(const EndpointPort&) const = default;
};

struct EndpointSlice {
  ObjectMeta metadata;
  std::optional<std::vector<Endpoint>> endpoints;
  std::optional<std::vector<EndpointPort>> ports;
  bool operator==(const EndpointSlice&) const = default;
};

// Secret (core/v1). `data` values arrive as Base64 text and are kept as the
// decoded bytes. Secret material is never given a text form: printing a
// Secret shows its keys and sizes only.

struct Secret {
  ObjectMeta metadata;
  std::optional<std::map<std::string, Bytes>> data;
  bool operator==(const Secret&) const = default;
};
void PrintTo(const Secret& v, std::ostream* os);

// ConfigMap (core/v1): its metadata and text `data` (CA bundles under "ca.crt").

struct ConfigMap {
  ObjectMeta metadata;
  std::optional<std::map<std::string, std::string>> data;
  bool operator==(const ConfigMap&) const = default;
};

// Namespace (core/v1): only its metadata (name, generateName, labels) is read.

struct Namespace {
  ObjectMeta metadata;
  bool operator==(const Namespace&) const = default;
};

// Decoding from the API server's JSON (both input forms, see decode.hpp);
// keys that name no field are skipped. The four objects take the object form
// only; a `data` value that is not strict Base64 fails the Secret with a
// message that does not quote the value.
void decode(Source& s, ServicePort& v);
void decode(Source& s, ServiceSpec& v);
void decode(Source& s, LoadBalancerIngress& v);
void decode(Source& s, LoadBalancerStatus& v);
void decode(Source& s, ServiceStatus& v);
void decode(Source& s, Service& v);
void decode(Source& s, EndpointConditions& v);
void decode(Source& s, Endpoint& v);
void decode(Source& s, EndpointPort& v);
void decode(Source& s, EndpointSlice& v);
void decode(Source& s, Secret& v);
void decode(Source& s, ConfigMap& v);
void decode(Source& s, Namespace& v);

}  // namespace morv_k8s::api
