#pragma once
// Objects from manifests as users write them (YAML or JSON, several documents in one text, `kind:
// List` wrappers), decoded by the records' own decoders into a snapshot, as the controller's
// caches would hold them: what an offline translation and the translation's checked-in cases
// start from.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "morv_k8s/api/decode.hpp"
#include "morv_k8s/world.hpp"

namespace morv_k8s::manifests {

// One object of a manifest text: its kind and the object as JSON text.
struct Document {
  std::string kind;
  std::string json;
  // Where it stands: the document's number in the text, from 1, and for an item of a `kind:
  // List`, the item's number in it, from 1 (else 0).
  std::size_t document = 0;
  std::size_t item = 0;
};

// Why a text is not a list of objects: the fault and where it lies.
struct TextError {
  std::size_t document = 0;  // from 1
  std::size_t line = 0;      // of the whole text, from 1; 0 when unknown
  std::string message;
};

// The objects of a YAML text (a JSON text is one YAML document): documents separated by lines
// that start with `---`, empty documents skipped, the items of a `kind: List` in its place. An
// object without metadata.namespace takes `default_namespace` unless it is empty or the kind is
// cluster-scoped. A plain scalar is a number, a boolean or null when it reads as one; a quoted
// one is always a string.
std::expected<std::vector<Document>, TextError> documents(std::string_view text,
                                                          std::string_view default_namespace = {});

// The objects of a snapshot by kind, each decoded by its record's decoder.
struct Objects {
  std::vector<api::GatewayClass> gateway_classes;
  std::vector<api::Gateway> gateways;
  std::vector<api::HttpRoute> http_routes;
  std::vector<api::ReferenceGrant> reference_grants;
  std::vector<api::Service> services;
  std::vector<api::EndpointSlice> endpoint_slices;
  std::vector<api::Secret> secrets;
  std::vector<api::Namespace> namespaces;
  std::vector<api::TlsRoute> tls_routes;
  std::vector<api::GrpcRoute> grpc_routes;
  std::vector<api::TrafficPolicy> traffic_policies;
  std::vector<api::AuthPolicy> auth_policies;
  std::vector<api::BackendTlsPolicy> backend_tls_policies;
  std::vector<api::ConfigMap> config_maps;
  std::vector<api::ListenerSet> listener_sets;
  std::vector<api::TcpRoute> tcp_routes;
  std::vector<api::UdpRoute> udp_routes;

  // Decodes `json` as an object of `kind` and keeps it: false for a kind the snapshot has no
  // place for, the decoder's error when it is not one.
  std::expected<bool, api::DecodeError> add(std::string_view kind, std::string_view json);
  // The snapshot of these objects, each list in the order the objects were added.
  world::World world() const;
};

}  // namespace morv_k8s::manifests
