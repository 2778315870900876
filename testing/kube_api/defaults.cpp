#include "testing/kube_api/defaults.hpp"

#include <fmt/format.h>

namespace morv_testing::kube_api {

namespace {

void default_key(json::object& o, std::string_view key, json::value v) {
  if (!o.contains(key)) o[key] = std::move(v);
}

json::object path_prefix_match() {
  return json::object{{"path", json::object{{"type", "PathPrefix"}, {"value", "/"}}}};
}

json::object waiting_condition(std::string_view type) {
  return json::object{{"lastTransitionTime", "1970-01-01T00:00:00Z"},
                      {"message", "Waiting for controller"},
                      {"reason", "Pending"},
                      {"status", "Unknown"},
                      {"type", type}};
}

template <class F>
void each_object(json::object& o, std::string_view key, F f) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_array()) return;
  for (auto& item : it->value().as_array()) {
    if (item.is_object()) f(item.as_object());
  }
}

// The defaults of a route's parent references, alike for every route kind.
void default_parent_refs(json::object& spec) {
  each_object(spec, "parentRefs", [](json::object& ref) {
    default_key(ref, "group", json::string(kGatewayGroup));
    default_key(ref, "kind", "Gateway");
  });
}

// The defaults of a route rule's backend references, alike for every route kind.
void default_backend_refs(json::object& rule) {
  each_object(rule, "backendRefs", [](json::object& ref) {
    default_key(ref, "group", "");
    default_key(ref, "kind", "Service");
    default_key(ref, "weight", 1);
  });
}

}  // namespace

// The defaults the Gateway API CRDs declare, applied as a real API server
// applies them whenever it stores an object.
void apply_defaults(const ResourceDef& def, json::object& obj, bool creating) {
  auto& meta = child_object(obj, "metadata");
  if (def.plural == "namespaces") {
    child_object(meta, "labels")["kubernetes.io/metadata.name"] = text_of(meta, "name");
  }
  if (def.plural == "httproutes") {
    auto& spec = child_object(obj, "spec");
    default_parent_refs(spec);
    default_key(spec, "rules",
                json::array{json::object{{"matches", json::array{path_prefix_match()}}}});
    each_object(spec, "rules", [](json::object& rule) {
      default_key(rule, "matches", json::array{path_prefix_match()});
      each_object(rule, "matches", [](json::object& match) {
        default_key(match, "path", json::object{{"type", "PathPrefix"}, {"value", "/"}});
        if (auto it = match.find("path"); it != match.end() && it->value().is_object()) {
          auto& path = it->value().as_object();
          default_key(path, "type", "PathPrefix");
          default_key(path, "value", "/");
        }
        each_object(match, "headers", [](json::object& h) { default_key(h, "type", "Exact"); });
        each_object(match, "queryParams", [](json::object& q) { default_key(q, "type", "Exact"); });
      });
      default_backend_refs(rule);
    });
  }
  if (def.plural == "tlsroutes" || def.plural == "tcproutes" || def.plural == "udproutes") {
    auto& spec = child_object(obj, "spec");
    default_parent_refs(spec);
    each_object(spec, "rules", [](json::object& rule) { default_backend_refs(rule); });
  }
  if (def.plural == "grpcroutes") {
    auto& spec = child_object(obj, "spec");
    default_parent_refs(spec);
    each_object(spec, "rules", [](json::object& rule) {
      each_object(rule, "matches", [](json::object& match) {
        if (auto it = match.find("method"); it != match.end() && it->value().is_object()) {
          default_key(it->value().as_object(), "type", "Exact");
        }
        each_object(match, "headers", [](json::object& h) { default_key(h, "type", "Exact"); });
      });
      default_backend_refs(rule);
    });
  }
  if (def.plural == "gateways") {
    auto& spec = child_object(obj, "spec");
    each_object(spec, "listeners", [](json::object& listener) {
      default_key(listener, "allowedRoutes",
                  json::object{{"namespaces", json::object{{"from", "Same"}}}});
      if (auto it = listener.find("allowedRoutes");
          it != listener.end() && it->value().is_object()) {
        auto& allowed = it->value().as_object();
        default_key(allowed, "namespaces", json::object{{"from", "Same"}});
        if (auto ns = allowed.find("namespaces"); ns != allowed.end() && ns->value().is_object()) {
          default_key(ns->value().as_object(), "from", "Same");
        }
      }
      if (auto it = listener.find("tls"); it != listener.end() && it->value().is_object()) {
        default_key(it->value().as_object(), "mode", "Terminate");
      }
    });
    if (creating) {
      default_key(obj, "status",
                  json::object{{"conditions", json::array{waiting_condition("Accepted"),
                                                          waiting_condition("Programmed")}}});
    }
  }
  if (def.plural == "gatewayclasses" && creating) {
    default_key(obj, "status",
                json::object{{"conditions", json::array{waiting_condition("Accepted")}}});
  }
}

void allocate_service(json::object& obj, const json::object* old, std::uint32_t& next) {
  auto& spec = child_object(obj, "spec");
  const json::object* old_spec = nullptr;
  if (old != nullptr) {
    if (const auto* s = old->if_contains("spec"); s && s->is_object()) old_spec = &s->as_object();
  }
  default_key(spec, "type", "ClusterIP");
  if (old_spec != nullptr && !spec.contains("clusterIP") && old_spec->contains("clusterIP")) {
    spec["clusterIP"] = old_spec->at("clusterIP");
  }
  if (!spec.contains("clusterIP")) {
    const std::uint32_t n = next++;
    spec["clusterIP"] = fmt::format("10.96.{}.{}", (n >> 8) & 0xff, n & 0xff);
  }
  const std::string type = text_of(spec, "type");
  if (type != "NodePort" && type != "LoadBalancer") return;
  each_object(spec, "ports", [&](json::object& port) {
    if (port.contains("nodePort")) return;
    if (old_spec != nullptr) {
      if (const auto* ports = old_spec->if_contains("ports"); ports && ports->is_array()) {
        for (const auto& had : ports->as_array()) {
          if (had.is_object() && had.as_object().contains("nodePort") &&
              had.as_object().if_contains("port") != nullptr &&
              had.as_object().at("port") == port["port"]) {
            port["nodePort"] = had.as_object().at("nodePort");
            return;
          }
        }
      }
    }
    port["nodePort"] = 30000 + (next++ % 2768);
  });
}

std::expected<FieldSelector, std::string> parse_field_selector(std::string_view text) {
  FieldSelector out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const auto term = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (term.empty()) continue;
    const auto eq = term.find('=');
    if (eq == std::string_view::npos || (eq > 0 && term[eq - 1] == '!')) {
      return std::unexpected(fmt::format("unsupported field selector \"{}\"", term));
    }
    auto field = term.substr(0, eq);
    auto value = term.substr(eq + 1);
    if (value.starts_with('=')) value.remove_prefix(1);
    if (field == "metadata.name") {
      out.name = std::string(value);
    } else if (field == "metadata.namespace") {
      out.ns = std::string(value);
    } else {
      return std::unexpected(fmt::format("field label not supported: {}", field));
    }
  }
  return out;
}

}  // namespace morv_testing::kube_api
