// The gateway that watches some namespaces only (--watch-namespaces), against a real API server
// and with the permissions of deploy/components/watch-namespaces/: what it serves and reports in
// the namespaces it watches, what it never sees elsewhere, and that it asks nothing its account
// is not granted.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/pki.hpp"
#include "testing/process.hpp"
#include "testing/support/cluster_objects.hpp"
#include "testing/support/cluster_support.hpp"
#include "testing/support/gateway_process_support.hpp"
#include "testing/support/reserved_port.hpp"

namespace watch_namespaces_test {

namespace json = boost::json;
using morv_testing::Child;
using morv_testing::RunResult;
using morv_testing::SpawnOptions;
using morv_testing::TempDir;
using morv_testing::cluster::Cluster;
using morv_testing::cluster::condition;
using morv_testing::cluster::status_condition;
using morv_testing::gateway_process::eventually;
using namespace morv_testing::cluster::objects;
using namespace std::chrono_literals;

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The objects `kubectl kustomize` renders from `folder`, as JSON.
json::array rendered(const Cluster& cluster, const TempDir& dir, const std::string& folder) {
  const RunResult yaml = cluster.kubectl({"kustomize", folder});
  EXPECT_EQ(yaml.status, 0) << yaml.output;
  const auto file = dir.write("rendered.yaml", yaml.output);
  const RunResult converted =
      cluster.kubectl({"create", "--dry-run=client", "-o", "json", "-f", file.string()});
  EXPECT_EQ(converted.status, 0) << converted.output;
  if (converted.status != 0) return {};
  // One JSON document after the other.
  json::array out;
  std::string_view text = converted.output;
  while (text.find('{') != std::string_view::npos) {
    text.remove_prefix(text.find('{'));
    json::stream_parser parser;
    boost::system::error_code ec;
    const std::size_t used = parser.write_some(text.data(), text.size(), ec);
    EXPECT_FALSE(ec) << ec.message() << ": " << text;
    if (ec || !parser.done()) break;
    text.remove_prefix(used);
    json::value doc = parser.release();
    if (doc.at("kind") == "List") {
      for (auto& item : doc.at("items").as_array()) out.push_back(std::move(item));
    } else {
      out.push_back(std::move(doc));
    }
  }
  return out;
}

// The account's permissions as the component grants them, moved from the gateway's namespace
// (morv-system) to the test's own, their cluster-wide roles and bindings renamed after it so that
// no other test's install meets them. The other objects stay out: no pod runs the Deployment.
json::array permissions_of(const json::array& objects, const std::string& own) {
  json::array out;
  for (const auto& item : objects) {
    json::object o = item.as_object();
    const std::string kind(o.at("kind").as_string());
    const bool cluster_wide = kind == "ClusterRole" || kind == "ClusterRoleBinding";
    if (!cluster_wide && kind != "Role" && kind != "RoleBinding" && kind != "ServiceAccount") {
      continue;
    }
    auto& meta = o.at("metadata").as_object();
    if (cluster_wide) meta["name"] = std::string(meta.at("name").as_string()) + "-" + own;
    if (const auto* ns = meta.if_contains("namespace"); ns && ns->as_string() == "morv-system") {
      meta["namespace"] = own;
    }
    if (auto* ref = o.if_contains("roleRef"); ref && ref->at("kind").as_string() == "ClusterRole") {
      auto& r = ref->as_object();
      r["name"] = std::string(r.at("name").as_string()) + "-" + own;
    }
    if (auto* subjects = o.if_contains("subjects")) {
      for (auto& s : subjects->as_array()) {
        if (s.at("namespace").as_string() == "morv-system") s.as_object()["namespace"] = own;
      }
    }
    out.push_back(std::move(o));
  }
  return out;
}

std::string container_arg(const json::array& objects, std::string_view flag) {
  for (const auto& item : objects) {
    if (item.at("kind").as_string() != "Deployment") continue;
    const auto& args = item.at("spec").at("template").at("spec").at("containers").at(0).at("args");
    for (std::size_t i = 0; i + 1 < args.as_array().size(); ++i) {
      if (args.as_array()[i].as_string() == flag) {
        return std::string(args.as_array()[i + 1].as_string());
      }
    }
  }
  return "";
}

// The status of condition `type` of the listener `name` of a Gateway; "" when absent.
std::string listener_condition(const std::optional<json::object>& gateway, std::string_view name,
                               std::string_view type) {
  if (!gateway) return "";
  const auto* status = gateway->if_contains("status");
  if (status == nullptr || !status->as_object().contains("listeners")) return "";
  for (const auto& l : status->at("listeners").as_array()) {
    if (l.at("name").as_string() == name) return condition(l.at("conditions"), type);
  }
  return "";
}

std::int64_t attached_routes(const std::optional<json::object>& gateway, std::string_view name) {
  if (!gateway || !gateway->contains("status") ||
      !gateway->at("status").as_object().contains("listeners")) {
    return -1;
  }
  for (const auto& l : gateway->at("status").at("listeners").as_array()) {
    if (l.at("name").as_string() == name) return l.at("attachedRoutes").to_number<std::int64_t>();
  }
  return -1;
}

// The condition `type` of the route's parent entry written by `controller`; "" when none.
std::string route_condition(const std::optional<json::object>& route, std::string_view controller,
                            std::string_view type) {
  if (!route || !route->contains("status")) return "";
  const auto* parents = route->at("status").as_object().if_contains("parents");
  if (parents == nullptr) return "";
  for (const auto& p : parents->as_array()) {
    if (p.at("controllerName").as_string() == controller) {
      return condition(p.at("conditions"), type);
    }
  }
  return "";
}

json::object route_to(std::string_view ns, std::string_view name, std::string_view gateway_ns,
                      std::string_view prefix) {
  json::object route = echo_route(ns, name, "echo", prefix);
  auto& spec = route["spec"].as_object();
  spec["parentRefs"] = json::array{json::object{{"name", "gw"}, {"namespace", gateway_ns}}};
  spec["rules"].as_array()[0].as_object()["backendRefs"] = json::array{
      json::object{{"name", "echo"}, {"namespace", gateway_ns}, {"port", 8080}}};
  return route;
}

json::object grant(std::string_view ns, std::string_view name, json::array from,
                   std::string_view to_kind) {
  json::array to{json::object{{"group", ""}, {"kind", to_kind}}};
  return json::object{{"apiVersion", "gateway.networking.k8s.io/v1beta1"},
                      {"kind", "ReferenceGrant"},
                      {"metadata", cluster_meta(ns, name)},
                      {"spec", {{"from", std::move(from)}, {"to", std::move(to)}}}};
}

json::object tls_secret(std::string_view ns, const morv_testing::pki::Material& m) {
  return json::object{{"apiVersion", "v1"},
                      {"kind", "Secret"},
                      {"metadata", cluster_meta(ns, "cert")},
                      {"type", "kubernetes.io/tls"},
                      {"stringData", {{"tls.crt", m.cert_pem}, {"tls.key", m.key_pem}}}};
}

json::object https_listener(std::string_view name, std::uint16_t port, std::string_view host,
                            std::string_view secret_ns) {
  return json::object{
      {"name", name},
      {"port", port},
      {"protocol", "HTTPS"},
      {"hostname", host},
      {"tls",
       {{"certificateRefs",
         json::array{json::object{{"name", "cert"}, {"namespace", secret_ns}}}}}}};
}

// The test's own namespace (where the gateway runs, in place of morv-system), the namespaces it
// is to watch, and one it is not, with the component's permissions rendered for a and b as an
// operator sets them (in a copy of deploy/, the component added to `base` by a kustomization of
// the operator's own) and applied; everything goes with the test.
struct Watched {
  const Scope& scope;
  const Cluster& cluster = scope.cluster;
  std::string a = cluster.namespace_of(scope.ns + "-a");
  std::string b = cluster.namespace_of(scope.ns + "-b");
  std::string c = cluster.namespace_of(scope.ns + "-c");
  // The value of --watch-namespaces the component gives the Deployment.
  std::string flag;
  TempDir dir;

  Watched(const Scope& s, std::string_view base) : scope(s) {
    if (::testing::Test::HasFailure()) return;
    std::filesystem::copy(std::string(kClusterSourceDir) + "/deploy", dir.path() / "deploy",
                          std::filesystem::copy_options::recursive);
    const std::string component = "deploy/components/watch-namespaces/";
    std::string text = morv_testing::slurp(dir.path() / (component + "kustomization.yaml"));
    EXPECT_NE(text.find("value: team-a,team-b"), std::string::npos) << text;
    replace_all(text, "value: team-a,team-b", "value: " + a + "," + b);
    dir.write(component + "kustomization.yaml", text);
    text = morv_testing::slurp(dir.path() / (component + "rolebindings.yaml"));
    EXPECT_NE(text.find("namespace: team-b"), std::string::npos) << text;
    replace_all(text, "namespace: team-a", "namespace: " + a);
    replace_all(text, "namespace: team-b", "namespace: " + b);
    dir.write(component + "rolebindings.yaml", text);
    dir.write("kustomization.yaml",
              "resources: [" + std::string(base) + "]\ncomponents: [" + component + "]\n");
    const json::array objects = rendered(cluster, dir, dir.path().string());
    EXPECT_FALSE(objects.empty());
    flag = container_arg(objects, "--watch-namespaces");
    EXPECT_EQ(flag, a + "," + b);
    cluster.apply(permissions_of(objects, scope.ns));
  }
  ~Watched() {
    for (const auto& ns : {a, b, c}) cluster.drop_namespace(ns);
    for (const std::string name : {"morv-gateway-", "morv-gateway-namespaced-"}) {
      (void)cluster.kubectl({"delete", "clusterrole", name + scope.ns, "--ignore-not-found"});
      (void)cluster.kubectl(
          {"delete", "clusterrolebinding", name + scope.ns, "--ignore-not-found"});
    }
  }
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;

  // A kubeconfig with a token of the gateway's account.
  std::string kubeconfig() const {
    return cluster.write_kubeconfig(dir, cluster.token(scope.ns, "morv-gateway"));
  }
};

// The component's permissions, rendered for two namespaces a and b as an operator sets them, and
// the binding's token: a Gateway in a serves and reports its routes of a and b (the one of b
// attached through a namespace selector, its backend in a through a ReferenceGrant of a), and
// its HTTPS listener on a Secret of b is served. Nothing of a third namespace c is seen: its
// route, which the selector would admit, attaches to nothing and gets no status, and a listener
// on its Secret, granted by a ReferenceGrant of c, is not resolved. The account may read nothing
// in c or across the cluster; had the gateway asked anything it is not granted, the server's
// refusal would be in its log.
TEST(ClusterWatchNamespaces, TheComponentsPermissionsServeTheListedNamespacesAlone) {
  Scope scope("watchns");
  ASSERT_FALSE(::testing::Test::HasFailure());
  const Watched watched(scope, "deploy/overlays/address-pool");
  ASSERT_FALSE(::testing::Test::HasFailure());
  const Cluster& cluster = scope.cluster;
  const std::string& a = watched.a;
  const std::string& b = watched.b;
  const std::string& c = watched.c;

  // What the server lets the account do, asked of the server itself.
  const std::string account = "system:serviceaccount:" + scope.ns + ":morv-gateway";
  struct Permission {
    std::vector<std::string> args;
    std::string answer;
  };
  const std::vector<Permission> permissions = {
      {{"list", "secrets", "-n", a}, "yes"},
      {{"watch", "httproutes.gateway.networking.k8s.io", "-n", b}, "yes"},
      {{"patch", "httproutes.gateway.networking.k8s.io", "--subresource=status", "-n", b}, "yes"},
      {{"list", "services", "-n", scope.ns}, "yes"},
      {{"list", "namespaces"}, "yes"},
      {{"list", "gatewayclasses.gateway.networking.k8s.io"}, "yes"},
      {{"list", "secrets", "-n", c}, "no"},
      {{"list", "httproutes.gateway.networking.k8s.io", "-n", c}, "no"},
      {{"list", "secrets", "--all-namespaces"}, "no"},
      {{"list", "gateways.gateway.networking.k8s.io", "--all-namespaces"}, "no"},
  };
  for (const Permission& p : permissions) {
    std::vector<std::string> args = {"auth", "can-i", "--as", account};
    args.insert(args.end(), p.args.begin(), p.args.end());
    // The answer is the last line, after kubectl's warnings (about a namespace given to a kind
    // of the whole cluster, say).
    const std::string out = Cluster::trimmed(cluster.kubectl(args).output);
    EXPECT_EQ(out.substr(out.rfind('\n') + 1), p.answer)
        << "kubectl auth can-i " << p.args[0] << " " << p.args[1] << " " << p.args.back();
  }

  // A selector that admits the routes of all three namespaces.
  const std::string label = "morv.dev/watch-test";
  for (const auto& ns : {a, b, c}) {
    const RunResult r = cluster.kubectl({"label", "namespace", ns, label + "=" + scope.ns});
    ASSERT_EQ(r.status, 0) << r.output;
  }
  const std::uint16_t port = morv_testing::reserved_port();
  const std::uint16_t tls_port = morv_testing::reserved_port();
  json::object gateway = http_gateway(a, scope.cls, port);
  auto& listeners = gateway["spec"].as_object()["listeners"].as_array();
  listeners[0].as_object()["allowedRoutes"] = json::object{
      {"namespaces", {{"from", "Selector"}, {"selector", {{"matchLabels", {{label, scope.ns}}}}}}}};
  listeners.push_back(https_listener("tls-b", tls_port, "b.example", b));
  listeners.push_back(https_listener("tls-c", tls_port, "c.example", c));
  const morv_testing::pki::Pki pki;
  const auto cert_b = pki.server("b", {"b.example"});
  const auto cert_c = pki.server("c", {"c.example"});
  const json::object from_gateway{
      {"group", "gateway.networking.k8s.io"}, {"kind", "Gateway"}, {"namespace", a}};
  const auto from_routes = [](std::vector<std::string> namespaces) {
    json::array out;
    for (const auto& ns : namespaces) {
      out.push_back(json::object{
          {"group", "gateway.networking.k8s.io"}, {"kind", "HTTPRoute"}, {"namespace", ns}});
    }
    return out;
  };
  ASSERT_TRUE(cluster.apply(echo_backend(a, "echo")));
  ASSERT_TRUE(cluster.apply(json::array{
      gateway_class(scope.cls, scope.controller), gateway, echo_route(a, "in-a", "echo", "/a"),
      route_to(b, "in-b", a, "/b"), route_to(c, "in-c", a, "/c"),
      grant(a, "routes", from_routes({b, c}), "Service"), tls_secret(b, cert_b),
      tls_secret(c, cert_c), grant(b, "gateway", json::array{from_gateway}, "Secret"),
      grant(c, "gateway", json::array{from_gateway}, "Secret")}));

  TempDir run;
  const std::string address = "127.71.10.1";
  Child gw = Child::spawn(
      morv_testing::gateway_process::with_free_endpoints(
          {std::string(kClusterGatewayBin), "--address-pool", address, "--cert-dir",
           (run.path() / "certs").string(), "--controller-name", scope.controller,
           "--leader-election-namespace", scope.ns, "--watch-namespaces", watched.flag}),
      SpawnOptions{.env = {"KUBECONFIG=" + watched.kubeconfig(), "NO_COLOR=1",
                           "POD_NAMESPACE=" + scope.ns}});

  EXPECT_TRUE(echoes(address, port, a, "/a")) << gw.output();
  EXPECT_TRUE(echoes(address, port, a, "/b")) << gw.output();
  const auto in_b = [&] { return cluster.get("httproute", b, "in-b"); };
  const auto gw_of_a = [&] { return cluster.get("gateway", a, "gw"); };
  EXPECT_TRUE(eventually([&] {
    const auto g = gw_of_a();
    return status_condition(g, "Programmed") == "True" && attached_routes(g, "http") == 2 &&
           listener_condition(g, "tls-b", "ResolvedRefs") == "True" &&
           listener_condition(g, "tls-c", "ResolvedRefs") == "False" &&
           route_condition(in_b(), scope.controller, "Accepted") == "True";
  })) << json::serialize(gw_of_a().value_or(json::object{})) << gw.output();
  // The route of c was never seen: no request reaches it, and it has no status of ours.
  EXPECT_TRUE(fetch(address, port, "/c").ends_with("\n404")) << fetch(address, port, "/c");
  EXPECT_EQ(route_condition(cluster.get("httproute", c, "in-c"), scope.controller, "Accepted"), "")
      << json::serialize(cluster.get("httproute", c, "in-c").value_or(json::object{}));
  // The listener on b's certificate serves it.
  const RunResult tls = morv_testing::run(
      {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10", "--cacert",
       pki.root().cert.string(), "--resolve",
       "b.example:" + std::to_string(tls_port) + ":" + address,
       "https://b.example:" + std::to_string(tls_port) + "/"});
  EXPECT_EQ(tls.output, "404") << tls.output << gw.output();
  EXPECT_NE(gw.output().find("watching namespaces namespaces=" + watched.flag + "," + scope.ns),
            std::string::npos)
      << gw.output();
  expect_no_refusal(gw);
}

}  // namespace watch_namespaces_test

namespace watch_namespaces_test {

// Service mode with the component's permissions: the gateway watches its own namespace though the
// flag names only a and b, so the Service it makes there for a Gateway of a is one it sees: the
// Gateway takes the Service's cluster IP and serves through the port the Service leads to, and
// the Service is made once, never again over the one there.
TEST(ClusterWatchNamespaces, InServiceModeTheGatewaysOwnNamespaceIsWatchedForItsServices) {
  Scope scope("watchsvc");
  ASSERT_FALSE(::testing::Test::HasFailure());
  const Watched watched(scope, "deploy");
  ASSERT_FALSE(::testing::Test::HasFailure());
  const Cluster& cluster = scope.cluster;
  const std::string& a = watched.a;
  ASSERT_TRUE(cluster.apply(echo_backend(a, "echo")));
  ASSERT_TRUE(cluster.apply(json::array{gateway_class(scope.cls, scope.controller),
                                        http_gateway(a, scope.cls, 80),
                                        echo_route(a, "echo", "echo")}));
  TempDir run;
  const std::uint16_t first = morv_testing::reserved_ports(8);
  const std::string address = "127.71.10.2";
  Child gw = Child::spawn(
      morv_testing::gateway_process::with_free_endpoints(
          {std::string(kClusterGatewayBin), "--gateway-service", "ClusterIP",
           "--gateway-service-ports", std::to_string(first) + "-" + std::to_string(first + 7),
           "--gateway-service-address", address, "--cert-dir", (run.path() / "certs").string(),
           "--controller-name", scope.controller, "--leader-election-namespace", scope.ns,
           "--watch-namespaces", watched.flag}),
      SpawnOptions{.env = {"KUBECONFIG=" + watched.kubeconfig(), "NO_COLOR=1",
                           "POD_NAMESPACE=" + scope.ns}});

  json::array services;
  ASSERT_TRUE(eventually([&] {
    services = cluster.list("services", scope.ns, {"-l", "morv.dev/gateway-name=gw"});
    return services.size() == 1;
  })) << gw.output();
  const auto& svc = services.at(0).as_object();
  const std::string cluster_ip(svc.at("spec").at("clusterIP").as_string());
  const auto target = static_cast<std::uint16_t>(
      svc.at("spec").at("ports").at(0).at("targetPort").to_number<int>());
  EXPECT_TRUE(eventually([&] {
    const auto g = cluster.get("gateway", a, "gw");
    if (status_condition(g, "Programmed") != "True") return false;
    const auto* addresses = g->at("status").as_object().if_contains("addresses");
    return addresses != nullptr && !addresses->as_array().empty() &&
           addresses->as_array().at(0).at("value").as_string() == cluster_ip;
  })) << gw.output() << json::serialize(cluster.get("gateway", a, "gw").value_or(json::object{}));
  EXPECT_TRUE(echoes(address, target, a)) << gw.output();
  const std::string out = gw.output();
  const auto creations = [&] {
    std::size_t n = 0;
    for (auto at = out.find("writing Service action=create"); at != std::string::npos;
         at = out.find("writing Service action=create", at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(creations(), 1U) << out;
  EXPECT_EQ(out.find("could not write Service"), std::string::npos) << out;
  expect_no_refusal(gw);
}

}  // namespace watch_namespaces_test
