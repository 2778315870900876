#include "morv_k8s/manifests.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <utility>

#include "morv_k8s/api/api_gateway.hpp"

namespace morv_k8s::manifests {
namespace {

// A plain scalar that a JSON reader takes as a number: an optional minus and decimal digits.
bool is_integer(std::string_view text) {
  if (text.starts_with('-')) text.remove_prefix(1);
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

void yaml_to_json(const YAML::Node& node, std::string& out) {
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      out += '{';
      bool first = true;
      for (const auto& entry : node) {
        if (!first) out += ',';
        first = false;
        api::append_json_string(out, entry.first.Scalar());
        out += ':';
        yaml_to_json(entry.second, out);
      }
      out += '}';
      return;
    }
    case YAML::NodeType::Sequence: {
      out += '[';
      bool first = true;
      for (const auto& item : node) {
        if (!first) out += ',';
        first = false;
        yaml_to_json(item, out);
      }
      out += ']';
      return;
    }
    case YAML::NodeType::Scalar: {
      const std::string& text = node.Scalar();
      // "?" is the tag of a plain scalar: a quoted one is a string whatever it reads as.
      if (node.Tag() == "?") {
        if (text == "true" || text == "false") {
          out += text;
          return;
        }
        if (text == "null" || text == "~") {
          out += "null";
          return;
        }
        if (is_integer(text)) {
          out += text;
          return;
        }
      }
      api::append_json_string(out, text);
      return;
    }
    default:
      out += "null";
  }
}

std::string kind_of(const YAML::Node& object) {
  const YAML::Node kind = object["kind"];
  return kind && kind.IsScalar() ? kind.Scalar() : std::string();
}

// The kinds of this snapshot that no namespace holds.
bool cluster_scoped(std::string_view kind) { return kind == "GatewayClass" || kind == "Namespace"; }

// One object of a document: namespaced as the cluster would, and converted.
std::expected<Document, std::string> object_of(YAML::Node object, std::string_view default_ns,
                                               std::size_t document, std::size_t item) {
  if (!object.IsMap()) return std::unexpected(std::string("not an object"));
  std::string kind = kind_of(object);
  YAML::Node metadata = object["metadata"];
  if (!default_ns.empty() && !cluster_scoped(kind) && metadata && metadata.IsMap() &&
      !metadata["namespace"]) {
    metadata["namespace"] = std::string(default_ns);
  }
  Document out{std::move(kind), {}, document, item};
  yaml_to_json(object, out.json);
  return out;
}

// The documents of a text, each with the number of the line it starts on (from 0): the
// text between lines that start with `---`. What follows the marker on its line belongs to the
// document it opens.
std::vector<std::pair<std::string_view, std::size_t>> split(std::string_view text) {
  std::vector<std::pair<std::string_view, std::size_t>> out;
  std::size_t start = 0;
  std::size_t start_line = 0;
  std::size_t line = 0;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view row = text.substr(at, end - at);
    const bool marker = row.starts_with("---") &&
                        (row.size() == 3 || row[3] == ' ' || row[3] == '\t' || row[3] == '\r');
    if (marker) {
      out.emplace_back(text.substr(start, at - start), start_line);
      start = at + 3;
      start_line = line;
    }
    at = end + 1;
    ++line;
  }
  out.emplace_back(text.substr(std::min(start, text.size())), start_line);
  return out;
}

}  // namespace

std::expected<std::vector<Document>, TextError> documents(std::string_view text,
                                                          std::string_view default_namespace) {
  std::vector<Document> out;
  std::size_t number = 0;
  for (const auto& [piece, first_line] : split(text)) {
    ++number;
    YAML::Node root;
    try {
      root = YAML::Load(std::string(piece));
    } catch (const YAML::Exception& e) {
      const std::size_t line =
          e.mark.is_null() ? 0 : first_line + static_cast<std::size_t>(e.mark.line) + 1;
      return std::unexpected(TextError{number, line, e.msg});
    }
    if (!root || root.IsNull()) continue;
    const auto fail = [&](std::string message) {
      return std::unexpected(TextError{number, first_line + 1, std::move(message)});
    };
    if (root.IsMap() && kind_of(root) == "List") {
      const YAML::Node items = root["items"];
      if (items && !items.IsNull() && !items.IsSequence()) return fail("items is not a list");
      std::size_t item = 0;
      for (const YAML::Node& entry : items) {
        ++item;
        auto object = object_of(entry, default_namespace, number, item);
        if (!object) return fail("item " + std::to_string(item) + ": " + object.error());
        out.push_back(std::move(*object));
      }
      continue;
    }
    auto object = object_of(root, default_namespace, number, 0);
    if (!object) return fail(object.error());
    out.push_back(std::move(*object));
  }
  return out;
}

namespace {

template <class T>
std::expected<bool, api::DecodeError> keep(std::vector<T>& list, std::string_view json) {
  auto decoded = api::deserialize<T>(json);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  list.push_back(std::move(*decoded));
  return true;
}

}  // namespace

std::expected<bool, api::DecodeError> Objects::add(std::string_view kind, std::string_view json) {
  if (kind == "GatewayClass") return keep(gateway_classes, json);
  if (kind == "Gateway") return keep(gateways, json);
  if (kind == "HTTPRoute") return keep(http_routes, json);
  if (kind == "ReferenceGrant") return keep(reference_grants, json);
  if (kind == "Service") return keep(services, json);
  if (kind == "EndpointSlice") return keep(endpoint_slices, json);
  if (kind == "Secret") return keep(secrets, json);
  if (kind == "Namespace") return keep(namespaces, json);
  if (kind == "TLSRoute") return keep(tls_routes, json);
  if (kind == "GRPCRoute") return keep(grpc_routes, json);
  if (kind == "TrafficPolicy") return keep(traffic_policies, json);
  if (kind == "AuthPolicy") return keep(auth_policies, json);
  if (kind == "BackendTLSPolicy") return keep(backend_tls_policies, json);
  if (kind == "ConfigMap") return keep(config_maps, json);
  if (kind == "ListenerSet") return keep(listener_sets, json);
  if (kind == "TCPRoute") return keep(tcp_routes, json);
  if (kind == "UDPRoute") return keep(udp_routes, json);
  return false;
}

world::World Objects::world() const {
  const world::FixedCache<api::GatewayClass> c0(gateway_classes);
  const world::FixedCache<api::Gateway> c1(gateways);
  const world::FixedCache<api::HttpRoute> c2(http_routes);
  const world::FixedCache<api::ReferenceGrant> c3(reference_grants);
  const world::FixedCache<api::Service> c4(services);
  const world::FixedCache<api::EndpointSlice> c5(endpoint_slices);
  const world::FixedCache<api::Secret> c6(secrets);
  const world::FixedCache<api::Namespace> c7(namespaces);
  const world::FixedCache<api::TlsRoute> c8(tls_routes);
  const world::FixedCache<api::GrpcRoute> c9(grpc_routes);
  const world::FixedCache<api::TrafficPolicy> c10(traffic_policies);
  const world::FixedCache<api::AuthPolicy> c11(auth_policies);
  const world::FixedCache<api::BackendTlsPolicy> c12(backend_tls_policies);
  const world::FixedCache<api::ConfigMap> c13(config_maps);
  const world::FixedCache<api::ListenerSet> c14(listener_sets);
  const world::FixedCache<api::TcpRoute> c15(tcp_routes);
  const world::FixedCache<api::UdpRoute> c16(udp_routes);
  return world::fill_world(world::Caches{c0, c1, c2, c3, c4, c5, c6, c7, &c8, &c9, &c10, &c11,
                                         &c12, &c13, &c14, &c15, &c16});
}

}  // namespace morv_k8s::manifests
