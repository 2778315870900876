// Translations compared with checked-in files: the whole translation of one fixture cluster, and
// one case per feature, `testdata/<case>.in.yaml` (manifests as users write them) beside
// `<case>.out.json` (the configuration) and `<case>.status.json` (the statuses). A new case is a
// new .in.yaml. After a change that is meant to alter the output, regenerate the files with
//   MORV_UPDATE_GOLDEN=1 build/sanitize/morv_k8s/morv_k8s_tests --gtest_filter='Golden*'
// and read the difference before committing it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>
#include <yaml-cpp/yaml.h>

#include "morv_ir/json.hpp"
#include "morv_ir/validate.hpp"
#include "testing/support/testing_lower.hpp"

namespace morv_k8s::lower {
namespace {

using namespace testing;

// Two Gateways (HTTP and HTTPS listeners, a TCP one, certificates in two namespaces), three
// HTTPRoutes in two namespaces with matches, filters and weighted backends, a ReferenceGrant
// for a Service and one for a Secret, EndpointSlices.
World fixture_world() {
  World w;
  w.gateway_classes.push_back(claimed_class("morv"));
  w.gateway_classes.back().metadata.generation = 1;
  w.gateway_classes.push_back(parse<api::GatewayClass>(
      R"({"metadata":{"name":"other"},"spec":{"controllerName":"example.com/other"}})"));

  w.gateways.push_back(gateway("edge", "public", R"([
      {"name":"http","port":80,"protocol":"HTTP",
       "allowedRoutes":{"namespaces":{"from":"All"}}},
      {"name":"https","port":443,"protocol":"HTTPS","hostname":"*.shop.example",
       "tls":{"certificateRefs":[{"name":"shop-tls"}]},
       "allowedRoutes":{"namespaces":{"from":"Selector","selector":{"matchLabels":{"team":"shop"}}}}},
      {"name":"https-api","port":443,"protocol":"HTTPS","hostname":"api.shop.example",
       "tls":{"mode":"Terminate","certificateRefs":[{"namespace":"certs","name":"api-tls"}]},
       "allowedRoutes":{"namespaces":{"from":"All"}}}])"));
  w.gateways.push_back(gateway("edge", "internal", R"([
      {"name":"admin","port":8080,"protocol":"HTTP","hostname":"admin.internal",
       "allowedRoutes":{"namespaces":{"from":"All"}}},
      {"name":"raw","port":9000,"protocol":"SCTP"}])"));
  w.gateways.push_back(gateway("edge", "foreign", R"([{"name":"x","port":81,"protocol":"HTTP"}])"));
  w.gateways.back().second.spec.gatewayClassName = "other";

  w.http_routes.push_back(route("shop", "storefront", R"({
      "parentRefs":[{"name":"public","namespace":"edge"}],
      "hostnames":["www.shop.example","*.shop.example"],
      "rules":[
        {"matches":[{"path":{"type":"PathPrefix","value":"/"}}],
         "backendRefs":[{"name":"web","port":80,"weight":3},{"name":"api","port":8080,"weight":1}],
         "filters":[{"type":"ResponseHeaderModifier",
                     "responseHeaderModifier":{"add":[{"name":"X-Shop","value":"1"}]}}]},
        {"matches":[{"path":{"type":"Exact","value":"/checkout"},"method":"POST",
                     "headers":[{"type":"RegularExpression","name":"X-Session","value":"^[a-f0-9]+$"}]}],
         "backendRefs":[{"name":"web","port":80}],
         "filters":[{"type":"RequestHeaderModifier",
                     "requestHeaderModifier":{"set":[{"name":"X-Forwarded-Prefix","value":"/shop"}]}}]},
        {"matches":[{"path":{"type":"PathPrefix","value":"/old"}}],
         "filters":[{"type":"RequestRedirect","requestRedirect":{"scheme":"https","statusCode":301}}]}]})",
                                R"("creationTimestamp":"2024-01-01T00:00:00Z")"));
  w.http_routes.push_back(route("shop", "api", R"({
      "parentRefs":[{"name":"public","namespace":"edge","sectionName":"https-api"}],
      "rules":[
        {"matches":[{"path":{"type":"PathPrefix","value":"/v1"},
                     "queryParams":[{"name":"debug","value":"1"}]}],
         "filters":[{"type":"URLRewrite","urlRewrite":{"hostname":"api.internal",
                     "path":{"type":"ReplacePrefixMatch","replacePrefixMatch":"/"}}}],
         "backendRefs":[{"name":"api","port":8080},
                        {"name":"invoices","namespace":"billing","port":80,"weight":2}]},
        {"retry":{"attempts":3,"backoff":"soon"}}]})",
                                R"("creationTimestamp":"2024-02-01T10:00:00.5Z")"));
  w.http_routes.push_back(route("billing", "admin", R"({
      "parentRefs":[{"name":"internal","namespace":"edge"},
                    {"name":"public","namespace":"edge","sectionName":"https"},
                    {"name":"internal","namespace":"edge","sectionName":"nope"}],
      "rules":[
        {"backendRefs":[{"name":"invoices","port":80},{"name":"legacy","port":80}]},
        {"matches":[{"path":{"type":"RegularExpression","value":"^/reports/[0-9]+$"}}],
         "backendRefs":[{"name":"invoices","port":80}]}]})"));

  w.reference_grants.emplace_back(ObjectKey{"billing", "allow-shop"},
                                  parse<api::ReferenceGrant>(R"({"metadata":{},"spec":{
      "from":[{"group":"gateway.networking.k8s.io","kind":"HTTPRoute","namespace":"shop"}],
      "to":[{"group":"","kind":"Service","name":"invoices"}]}})"));
  w.reference_grants.emplace_back(ObjectKey{"certs", "allow-edge"},
                                  parse<api::ReferenceGrant>(R"({"metadata":{},"spec":{
      "from":[{"group":"gateway.networking.k8s.io","kind":"Gateway","namespace":"edge"}],
      "to":[{"group":"","kind":"Secret"}]}})"));

  w.services[{"shop", "web"}] = {{{"http", 80, std::nullopt}}, "ClusterIP", ""};
  w.services[{"shop", "api"}] = {{{std::nullopt, 8080, std::nullopt}}, "ClusterIP", ""};
  w.services[{"billing", "invoices"}] = {{{std::nullopt, 80, std::nullopt}}, "ClusterIP", ""};
  w.services[{"billing", "legacy"}] = {{{std::nullopt, 80, std::nullopt}}, "ExternalName", ""};
  auto ip = [](std::string_view text) { return *morv_ir::IpAddr::parse(text); };
  w.endpoints[{"shop", "web"}] = {{"http", 8080, ip("10.1.0.1")}, {"http", 8080, ip("10.1.0.2")}};
  w.endpoints[{"shop", "api"}] = {{std::nullopt, 9000, ip("fd00::10")}};
  w.endpoints[{"billing", "invoices"}] = {{std::nullopt, 8000, ip("10.2.0.1")},
                                          {std::nullopt, 8000, ip("10.2.0.2")},
                                          {std::nullopt, 8000, ip("10.2.0.3")}};
  w.secrets[{"edge", "shop-tls"}] = good_pem();
  w.secrets[{"certs", "api-tls"}] = good_pem();
  w.namespace_labels["shop"] = {{"team", "shop"}};
  w.namespace_labels["billing"] = {{"team", "billing"}};
  w.namespace_labels["edge"] = {};
  return w;
}

Options fixture_options() {
  Options o;
  o.addresses[{"edge", "public"}] = "192.0.2.10";
  o.addresses[{"edge", "internal"}] = "192.0.2.11";
  return o;
}

// `,"name":[...]` with `item` writing each entry of `list`; nothing for an empty list, so that
// the statuses of a case show the kinds it has and the files of the others stay as they were.
template <class List, class Item>
void append_section(std::string& s, std::string_view name, const List& list, Item item) {
  if (list.empty()) return;
  s += ',';
  api::append_json_string(s, name);
  s += ":[";
  bool first = true;
  for (const auto& entry : list) {
    if (!first) s += ',';
    first = false;
    item(entry);
  }
  s += ']';
}

// Everything of a result but the configuration, as one JSON text.
std::string statuses_json(const Lowered& out) {
  std::string s = "{\"classes\":[";
  for (std::size_t i = 0; i < out.class_statuses.size(); ++i) {
    if (i) s += ',';
    s += "{\"key\":";
    api::append_json_string(s, world::to_string(out.class_statuses[i].first));
    s += ",\"conditions\":";
    kube::serialize(out.class_statuses[i].second, s);
    s += '}';
  }
  s += "],\"gateways\":[";
  for (std::size_t i = 0; i < out.gateway_statuses.size(); ++i) {
    if (i) s += ',';
    s += "{\"key\":";
    api::append_json_string(s, world::to_string(out.gateway_statuses[i].first));
    s += ",\"status\":" + api::serialize(out.gateway_statuses[i].second) + '}';
  }
  s += "],\"routes\":[";
  for (std::size_t i = 0; i < out.route_statuses.size(); ++i) {
    if (i) s += ',';
    s += "{\"key\":";
    api::append_json_string(s, world::to_string(out.route_statuses[i].first));
    s += ",\"parents\":[";
    const auto& parents = out.route_statuses[i].second.parents;
    for (std::size_t j = 0; j < parents.size(); ++j) {
      if (j) s += ',';
      api::serialize(parents[j], s);
    }
    s += "]}";
  }
  s += "],\"certs\":[";
  for (std::size_t i = 0; i < out.certs.size(); ++i) {
    if (i) s += ',';
    api::append_json_string(s, out.certs[i].first);  // the PEM bytes are the fixture's
  }
  s += "],\"upstream_services\":[";
  for (std::size_t i = 0; i < out.upstream_services.size(); ++i) {
    if (i) s += ',';
    s += '[';
    api::append_json_string(s, out.upstream_services[i].first);
    s += ',';
    api::append_json_string(s, world::to_string(out.upstream_services[i].second));
    s += ']';
  }
  s += ']';
  const auto keyed = [&s](const ObjectKey& key) {
    s += "{\"key\":";
    api::append_json_string(s, world::to_string(key));
  };
  // {"key":…,"<field>":[…]}: an object's key and the list of its status that a case shows.
  const auto keyed_list = [&](const ObjectKey& key, std::string_view field, const auto& items) {
    keyed(key);
    s += ",\"";
    s += field;
    s += "\":[";
    for (std::size_t j = 0; j < items.size(); ++j) {
      if (j) s += ',';
      api::serialize(items[j], s);
    }
    s += "]}";
  };
  const auto route = [&](const std::pair<ObjectKey, api::RouteStatus>& entry) {
    keyed_list(entry.first, "parents", entry.second.parents);
  };
  const auto policy = [&](const std::pair<ObjectKey, api::PolicyStatus>& entry) {
    keyed_list(entry.first, "ancestors", entry.second.ancestors);
  };
  append_section(s, "grpc_routes", out.grpc_route_statuses, route);
  append_section(s, "tls_routes", out.tls_route_statuses, route);
  append_section(s, "tcp_routes", out.tcp_route_statuses, route);
  append_section(s, "udp_routes", out.udp_route_statuses, route);
  append_section(s, "listener_sets", out.listener_set_statuses,
                 [&](const std::pair<ObjectKey, api::ListenerSetStatus>& entry) {
                   keyed(entry.first);
                   s += ",\"status\":";
                   api::serialize(entry.second, s);
                   s += '}';
                 });
  append_section(s, "traffic_policies", out.traffic_policy_statuses, policy);
  append_section(s, "auth_policies", out.auth_policy_statuses, policy);
  append_section(s, "backend_tls_policies", out.policy_statuses, policy);
  // The PEM bytes are the case's.
  append_section(s, "ca_files", out.ca_files,
                 [&](const auto& entry) { api::append_json_string(s, entry.first); });
  return s + '}';
}

// Compact JSON laid out one value per line for reading; the texts of strings, numbers and
// literals are kept byte for byte, so removing the added white space gives the input back.
std::string indented(std::string_view json) {
  std::string out;
  int depth = 0;
  bool in_string = false;
  auto newline = [&] { out += '\n' + std::string(static_cast<std::size_t>(depth) * 2, ' '); };
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      out += c;
      if (c == '\\') {
        out += json[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        if (i + 1 < json.size() && (json[i + 1] == '}' || json[i + 1] == ']')) {
          out += json[++i];
        } else {
          ++depth;
          newline();
        }
        break;
      case '}':
      case ']':
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out + '\n';
}

std::filesystem::path testdata_dir() { return MORV_GOLDEN_DIR; }

void compare_with_file(const std::string& name, const std::string& text) {
  const auto path = testdata_dir() / name;
  if (const char* update = std::getenv("MORV_UPDATE_GOLDEN"); update && *update) {
    std::ofstream(path, std::ios::binary) << text;
    GTEST_SKIP() << "wrote " << path;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing " << path << "; run with MORV_UPDATE_GOLDEN=1";
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(text, expected.str()) << "differs from " << path;
}

// A YAML node as JSON text. A plain scalar that reads as a number, a boolean or null is one; a
// quoted scalar is always a string.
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
      if (node.Tag() == "?") {
        if (text == "true" || text == "false") {
          out += text;
          return;
        }
        if (text == "null" || text == "~") {
          out += "null";
          return;
        }
        const bool number = !text.empty() &&
                            text.find_first_not_of("-0123456789") == std::string::npos &&
                            text != "-";
        if (number) {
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

// The objects of a case by kind, as the controller's caches would hold them.
struct CaseObjects {
  std::vector<api::GatewayClass> gateway_classes;
  std::vector<api::Gateway> gateways;
  std::vector<api::HttpRoute> http_routes;
  std::vector<api::ReferenceGrant> reference_grants;
  std::vector<kube::Service> services;
  std::vector<kube::EndpointSlice> endpoint_slices;
  std::vector<kube::Secret> secrets;
  std::vector<kube::Namespace> namespaces;
  std::vector<api::TlsRoute> tls_routes;
  std::vector<api::GrpcRoute> grpc_routes;
  std::vector<api::TrafficPolicy> traffic_policies;
  std::vector<api::AuthPolicy> auth_policies;
  std::vector<api::BackendTlsPolicy> backend_tls_policies;
  std::vector<kube::ConfigMap> config_maps;
  std::vector<api::ListenerSet> listener_sets;
  std::vector<api::TcpRoute> tcp_routes;
  std::vector<api::UdpRoute> udp_routes;

  template <class T>
  void add(std::vector<T>& list, const std::string& json) {
    list.push_back(parse<T>(json));
  }

  // False for a kind no cache holds.
  bool add(const std::string& kind, const std::string& json) {
    if (kind == "GatewayClass") add(gateway_classes, json);
    else if (kind == "Gateway") add(gateways, json);
    else if (kind == "HTTPRoute") add(http_routes, json);
    else if (kind == "ReferenceGrant") add(reference_grants, json);
    else if (kind == "Service") add(services, json);
    else if (kind == "EndpointSlice") add(endpoint_slices, json);
    else if (kind == "Secret") add(secrets, json);
    else if (kind == "Namespace") add(namespaces, json);
    else if (kind == "TLSRoute") add(tls_routes, json);
    else if (kind == "GRPCRoute") add(grpc_routes, json);
    else if (kind == "TrafficPolicy") add(traffic_policies, json);
    else if (kind == "AuthPolicy") add(auth_policies, json);
    else if (kind == "BackendTLSPolicy") add(backend_tls_policies, json);
    else if (kind == "ConfigMap") add(config_maps, json);
    else if (kind == "ListenerSet") add(listener_sets, json);
    else if (kind == "TCPRoute") add(tcp_routes, json);
    else if (kind == "UDPRoute") add(udp_routes, json);
    else return false;
    return true;
  }

  World world() const {
    const world::FixedCache<api::GatewayClass> c0(gateway_classes);
    const world::FixedCache<api::Gateway> c1(gateways);
    const world::FixedCache<api::HttpRoute> c2(http_routes);
    const world::FixedCache<api::ReferenceGrant> c3(reference_grants);
    const world::FixedCache<kube::Service> c4(services);
    const world::FixedCache<kube::EndpointSlice> c5(endpoint_slices);
    const world::FixedCache<kube::Secret> c6(secrets);
    const world::FixedCache<kube::Namespace> c7(namespaces);
    const world::FixedCache<api::TlsRoute> c8(tls_routes);
    const world::FixedCache<api::GrpcRoute> c9(grpc_routes);
    const world::FixedCache<api::TrafficPolicy> c10(traffic_policies);
    const world::FixedCache<api::AuthPolicy> c11(auth_policies);
    const world::FixedCache<api::BackendTlsPolicy> c12(backend_tls_policies);
    const world::FixedCache<kube::ConfigMap> c13(config_maps);
    const world::FixedCache<api::ListenerSet> c14(listener_sets);
    const world::FixedCache<api::TcpRoute> c15(tcp_routes);
    const world::FixedCache<api::UdpRoute> c16(udp_routes);
    return world::fill_world(world::Caches{c0, c1, c2, c3, c4, c5, c6, c7, &c8, &c9, &c10, &c11,
                                           &c12, &c13, &c14, &c15, &c16});
  }
};

// The cases of testdata: every `<case>.in.yaml`, by name.
std::vector<std::string> case_names() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(testdata_dir())) {
    const std::string file = entry.path().filename().string();
    constexpr std::string_view kSuffix = ".in.yaml";
    if (file.size() > kSuffix.size() && file.ends_with(kSuffix)) {
      names.push_back(file.substr(0, file.size() - kSuffix.size()));
    }
  }
  std::ranges::sort(names);
  return names;
}

// Each Gateway of a case gets the next address of 192.0.2.0/24, in the order of the file.
Options case_options(const CaseObjects& objects) {
  Options o;
  int next = 10;
  for (const api::Gateway& gw : objects.gateways) {
    o.addresses[world::key_of(gw.metadata)] = "192.0.2." + std::to_string(next++);
  }
  return o;
}

TEST(Golden, TranslatesEachCaseAsCheckedIn) {
  const std::vector<std::string> names = case_names();
  ASSERT_FALSE(names.empty()) << "no cases in " << testdata_dir();
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    CaseObjects objects;
    const std::vector<YAML::Node> docs =
        YAML::LoadAllFromFile((testdata_dir() / (name + ".in.yaml")).string());
    for (const YAML::Node& doc : docs) {
      if (!doc.IsMap()) continue;
      std::string json;
      yaml_to_json(doc, json);
      const std::string kind = doc["kind"] ? doc["kind"].Scalar() : std::string();
      EXPECT_TRUE(objects.add(kind, json)) << "a kind no cache holds: " << kind;
    }
    PinnedClock pinned;
    const Lowered out = lower(objects.world(), case_options(objects), pinned.clock());
    const auto report = morv_ir::validate::validate(out.config);
    EXPECT_TRUE(report.is_ok()) << report.display();
    compare_with_file(name + ".out.json", indented(morv_ir::canonical_json(out.config)));
    compare_with_file(name + ".status.json", indented(statuses_json(out)));
  }
}

TEST(Golden, TranslatesTheFixtureClusterAsCheckedIn) {
  PinnedClock pinned;
  const Lowered out = lower(fixture_world(), fixture_options(), pinned.clock());
  const auto report = morv_ir::validate::validate(out.config);
  EXPECT_TRUE(report.is_ok()) << report.display();
  const std::string canonical = morv_ir::canonical_json(out.config);
  compare_with_file("golden.json", indented(canonical));
  compare_with_file("golden_status.json", indented(statuses_json(out)));
}

TEST(Golden, IsTheSameForTheSameWorldAndForShuffledLists) {
  PinnedClock pinned;
  const World world = fixture_world();
  const Lowered first = lower(world, fixture_options(), pinned.clock());
  const std::string canonical = morv_ir::canonical_json(first.config);
  const std::string statuses = statuses_json(first);
  EXPECT_EQ(morv_ir::canonical_json(lower(world, fixture_options(), pinned.clock()).config),
            canonical);

  std::mt19937 rng(20240501);
  for (int round = 0; round < 5; ++round) {
    World shuffled = world;
    std::ranges::shuffle(shuffled.gateway_classes, rng);
    std::ranges::shuffle(shuffled.gateways, rng);
    std::ranges::shuffle(shuffled.http_routes, rng);
    std::ranges::shuffle(shuffled.reference_grants, rng);
    const Lowered again = lower(shuffled, fixture_options(), pinned.clock());
    EXPECT_EQ(morv_ir::canonical_json(again.config), canonical) << "round " << round;
    EXPECT_EQ(statuses_json(again), statuses) << "round " << round;
  }
}

}  // namespace
}  // namespace morv_k8s::lower
