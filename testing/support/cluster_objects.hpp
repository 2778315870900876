#pragma once
// The objects the tests against a real API server are made of: the conformance echo server as a
// Deployment and Service, GatewayClasses, Gateways and HTTPRoutes to it, each test's own namespace
// and class (Scope), and the checks that requests reach the echo server through a Gateway.
// Compiled into the cluster tests, which define MORV_GATEWAY_BIN and MORV_SOURCE_DIR.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "testing/process.hpp"
#include "testing/support/cluster_support.hpp"
#include "testing/support/gateway_process_support.hpp"

namespace morv_testing::cluster::objects {

namespace json = boost::json;
using morv_testing::Child;
using morv_testing::TempDir;
using morv_testing::gateway_process::eventually;
using namespace std::chrono_literals;

constexpr std::string_view kClusterGatewayBin = MORV_GATEWAY_BIN;
constexpr std::string_view kClusterSourceDir = MORV_SOURCE_DIR;
constexpr std::string_view kEchoImage = "registry.k8s.io/gateway-api/echo-basic:v1.5.1";

inline json::object cluster_meta(std::string_view ns, std::string_view name) {
  json::object m{{"name", name}};
  if (!ns.empty()) m["namespace"] = ns;
  return m;
}

// The Deployment `name` of `ns`, one replica of `container` labelled app=`name`, and its Service
// with `ports` that selects it.
inline json::array deployment_and_service(std::string_view ns, std::string_view name,
                                          json::object container, json::array ports) {
  json::object labels{{"app", name}};
  return json::array{
      json::object{{"apiVersion", "apps/v1"},
                   {"kind", "Deployment"},
                   {"metadata", cluster_meta(ns, name)},
                   {"spec",
                    {{"replicas", 1},
                     {"selector", {{"matchLabels", labels}}},
                     {"template",
                      {{"metadata", {{"labels", labels}}},
                       {"spec", {{"containers", json::array{std::move(container)}}}}}}}}},
      json::object{{"apiVersion", "v1"},
                   {"kind", "Service"},
                   {"metadata", cluster_meta(ns, name)},
                   {"spec", {{"selector", labels}, {"ports", std::move(ports)}}}}};
}

// The environment entry `name` that the kubelet fills from the Pod's field `path`.
inline json::object field_env(std::string_view name, std::string_view path) {
  return json::object{{"name", name}, {"valueFrom", {{"fieldRef", {{"fieldPath", path}}}}}};
}

// A readiness probe that passes once `port` accepts connections, asked every second.
inline json::object ready_on_port(int port) {
  return json::object{{"tcpSocket", {{"port", port}}}, {"periodSeconds", 1}};
}

// The Deployment `name` of the conformance echo server in `ns` and its Service on port 8080.
inline json::array echo_backend(std::string_view ns, std::string_view name) {
  json::object container{
      {"name", "echo"},
      {"image", kEchoImage},
      {"ports", json::array{json::object{{"containerPort", 3000}}}},
      // Ready once it answers, not once it started: a kubelet without a probe says Ready at once.
      {"readinessProbe", ready_on_port(3000)},
      {"env", json::array{field_env("POD_NAME", "metadata.name"),
                          field_env("NAMESPACE", "metadata.namespace")}}};
  return deployment_and_service(
      ns, name, std::move(container),
      json::array{json::object{{"name", "http"}, {"port", 8080}, {"targetPort", 3000}}});
}

inline json::object gateway_class(std::string_view name, std::string_view controller) {
  return json::object{{"apiVersion", "gateway.networking.k8s.io/v1"},
                      {"kind", "GatewayClass"},
                      {"metadata", cluster_meta("", name)},
                      {"spec", {{"controllerName", controller}}}};
}

inline json::object http_gateway(std::string_view ns, std::string_view cls, std::uint16_t port) {
  return json::object{
      {"apiVersion", "gateway.networking.k8s.io/v1"},
      {"kind", "Gateway"},
      {"metadata", cluster_meta(ns, "gw")},
      {"spec",
       {{"gatewayClassName", cls},
        {"listeners",
         json::array{json::object{{"name", "http"}, {"port", port}, {"protocol", "HTTP"}}}}}}};
}

// An HTTPRoute `name` of `ns`/gw leading `prefix` to the Service `backend` on 8080.
inline json::object echo_route(std::string_view ns, std::string_view name,
                               std::string_view backend, std::string_view prefix = "/") {
  return json::object{
      {"apiVersion", "gateway.networking.k8s.io/v1"},
      {"kind", "HTTPRoute"},
      {"metadata", cluster_meta(ns, name)},
      {"spec",
       {{"parentRefs", json::array{json::object{{"name", "gw"}}}},
        {"rules",
         json::array{json::object{
             {"matches",
              json::array{json::object{{"path", {{"type", "PathPrefix"}, {"value", prefix}}}}}},
             {"backendRefs", json::array{json::object{{"name", backend}, {"port", 8080}}}}}}}}}};
}

// Whether the Service `ns`/`name` has a ready endpoint in an EndpointSlice of the controller
// manager's.
inline bool has_ready_endpoint(const Cluster& cluster, std::string_view ns,
                               std::string_view name) {
  for (const auto& slice : cluster.list(
           "endpointslices", ns, {"-l", "kubernetes.io/service-name=" + std::string(name)})) {
    const auto* endpoints = slice.as_object().if_contains("endpoints");
    if (endpoints == nullptr || !endpoints->is_array()) continue;
    for (const auto& e : endpoints->as_array()) {
      const auto* ready = e.at("conditions").as_object().if_contains("ready");
      if (ready != nullptr && ready->is_bool() && ready->as_bool()) return true;
    }
  }
  return false;
}

// The body of a GET of `path` at `address`:`port`, after "<status>\n"; "000\n" when nothing
// answers.
inline std::string fetch(std::string_view address, std::uint16_t port,
                         std::string_view path = "/") {
  return morv_testing::run(
             {"curl", "-s", "--max-time", "10", "-w", "\n%{http_code}",
              "http://" + std::string(address) + ":" + std::to_string(port) + std::string(path)})
      .output;
}

// Whether the echo server of `ns` answers `path` through `address`:`port`.
inline bool echoes(std::string_view address, std::uint16_t port, std::string_view ns,
                   std::string_view path = "/echo") {
  return eventually(
      [&] {
        const std::string out = fetch(address, port, path);
        return out.ends_with("\n200") &&
               out.find("\"namespace\": \"" + std::string(ns) + "\"") != std::string::npos;
      },
      90s);
}

inline std::string lowered(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Words of a refusal by the API server in the gateway's log: a permission deploy/'s RBAC lacks,
// or a status the CRDs' validation refuses.
inline void expect_no_refusal(const Child& gateway) {
  const std::string out = lowered(gateway.output());
  EXPECT_EQ(out.find("forbidden"), std::string::npos) << gateway.output();
  EXPECT_EQ(out.find("could not write status"), std::string::npos) << gateway.output();
  EXPECT_EQ(out.find("unprocessable"), std::string::npos) << gateway.output();
}

// Each test's objects: its namespace, GatewayClass and controller name, removed at its end.
struct Scope {
  Cluster cluster = Cluster::from_env();
  std::string ns;
  std::string cls;
  std::string controller;
  explicit Scope(std::string_view stem) {
    if (::testing::Test::HasFailure()) return;
    cluster.install_crds(std::string(kClusterSourceDir));
    ns = cluster.namespace_of(stem);
    cls = ns;
    controller = "morv.dev/" + ns;
  }
  ~Scope() {
    if (ns.empty()) return;
    (void)cluster.kubectl({"delete", "gatewayclass", cls, "--ignore-not-found", "--wait=false"});
    cluster.drop_namespace(ns);
  }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
};

// The gateway in the address-pool mode on `pool` for the test's controller name, with its Lease
// in the test's namespace and its certificates in `certs` under `dir`; `env` adds to its
// environment.
inline Child start_pool_gateway(const Scope& scope, const TempDir& dir, std::string_view pool,
                                std::string_view certs = "certs",
                                std::vector<std::string> env = {}) {
  env.insert(env.begin(), {"KUBECONFIG=" + scope.cluster.kubeconfig(), "NO_COLOR=1"});
  return Child::spawn(morv_testing::gateway_process::with_free_endpoints(
                          {std::string(kClusterGatewayBin), "--address-pool", std::string(pool),
                           "--cert-dir", (dir.path() / certs).string(), "--controller-name",
                           scope.controller, "--leader-election-namespace", scope.ns}),
                      morv_testing::SpawnOptions{.env = std::move(env)});
}

// The gateway in Service mode for the test's controller name: ClusterIP Services, internal ports
// from `first_port` to `first_port` + 7 served on `address`, its Lease in the test's namespace.
inline Child start_service_gateway(const Scope& scope, const TempDir& dir, std::string_view address,
                                   std::uint16_t first_port, std::string_view certs = "certs") {
  return Child::spawn(
      morv_testing::gateway_process::with_free_endpoints(
          {std::string(kClusterGatewayBin), "--gateway-service", "ClusterIP",
           "--gateway-service-ports",
           std::to_string(first_port) + "-" + std::to_string(first_port + 7),
           "--gateway-service-address", std::string(address), "--cert-dir",
           (dir.path() / certs).string(), "--controller-name", scope.controller,
           "--leader-election-namespace", scope.ns}),
      morv_testing::SpawnOptions{.env = {"KUBECONFIG=" + scope.cluster.kubeconfig(), "NO_COLOR=1",
                                         "POD_NAMESPACE=" + scope.ns}});
}

}  // namespace morv_testing::cluster::objects
