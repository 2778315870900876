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

#include "morv_ir/json.hpp"
#include "morv_ir/validate.hpp"
#include "morv_k8s/manifests.hpp"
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
Options case_options(const manifests::Objects& objects) {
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
    manifests::Objects objects;
    std::ifstream in(testdata_dir() / (name + ".in.yaml"), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const auto docs = manifests::documents(text.str());
    ASSERT_TRUE(docs) << "document " << docs.error().document << ": " << docs.error().message;
    for (const manifests::Document& doc : *docs) {
      const auto added = objects.add(doc.kind, doc.json);
      ASSERT_TRUE(added) << "document " << doc.document << ": " << added.error().message;
      EXPECT_TRUE(*added) << "a kind no cache holds: " << doc.kind;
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
