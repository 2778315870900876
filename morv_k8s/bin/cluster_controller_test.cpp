// The controller's judgement against a real API server: policies that pass the CRDs' validation
// (and those it refuses), endpoints and routes that change while requests flow, and a restart
// that writes nothing when nothing changed. Backends are real Pods of the cluster's pod runner.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "testing/process.hpp"
#include "testing/support/cluster_objects.hpp"
#include "testing/support/cluster_support.hpp"
#include "testing/support/gateway_process_support.hpp"
#include "testing/support/reserved_port.hpp"

namespace {

namespace json = boost::json;
using morv_testing::Child;
using morv_testing::RunResult;
using morv_testing::TempDir;
using morv_testing::cluster::Cluster;
using morv_testing::cluster::condition;
using morv_testing::cluster::status_condition;
using morv_testing::gateway_process::eventually;
using namespace morv_testing::cluster::objects;
using namespace std::chrono_literals;

// The "pod" the echo server names in its answer; "" when the answer is not the echo server's.
std::string pod_of(const std::string& answer) {
  if (!answer.ends_with("\n200")) return "";
  const json::value body = json::parse(answer.substr(0, answer.rfind('\n')));
  const auto* pod = body.as_object().if_contains("pod");
  return pod != nullptr && pod->is_string() ? std::string(pod->as_string()) : "";
}

// The status code of a POST of `bytes` bytes to `path`.
int post(std::string_view address, std::uint16_t port, std::string_view path, std::size_t bytes) {
  const RunResult r = morv_testing::run(
      {"curl", "-s", "-o", "/dev/null", "--max-time", "10", "-w", "%{http_code}", "-H", "Expect:",
       "--data-binary", std::string(bytes, 'b'),
       "http://" + std::string(address) + ":" + std::to_string(port) + std::string(path)});
  return std::atoi(r.output.c_str());
}

// The reason of condition `type` of a policy's first ancestor; "" when not written yet.
std::string policy_reason(const Cluster& cluster, std::string_view ns, std::string_view name,
                          std::string_view type) {
  const auto p = cluster.get("trafficpolicy", ns, name);
  if (!p) return "";
  const auto* status = p->if_contains("status");
  if (status == nullptr || !status->is_object()) return "";
  const auto* ancestors = status->as_object().if_contains("ancestors");
  if (ancestors == nullptr || !ancestors->is_array() || ancestors->as_array().empty()) return "";
  for (const auto& c : ancestors->as_array().at(0).at("conditions").as_array()) {
    if (c.at("type").as_string() == type) return std::string(c.at("reason").as_string());
  }
  return "";
}

json::object traffic_policy(std::string_view ns, std::string_view name, std::string_view kind,
                            std::string_view target, json::object settings) {
  json::object spec = std::move(settings);
  spec["targetRefs"] = json::array{json::object{
      {"group", "gateway.networking.k8s.io"}, {"kind", kind}, {"name", target}}};
  return json::object{{"apiVersion", "gateway.morv.dev/v1alpha1"},
                      {"kind", "TrafficPolicy"},
                      {"metadata", cluster_meta(ns, name)},
                      {"spec", std::move(spec)}};
}

// The gateway's policies on a real server: a value the CRD's validation refuses never reaches
// the controller; a valid policy changes what is served and says Accepted; one whose target does
// not exist says TargetNotFound; removing a policy lifts what it set.
TEST(ClusterPolicies, TheServerValidatesThemAndTheGatewayServesAndReportsThem) {
  Scope scope("policies");
  ASSERT_FALSE(::testing::Test::HasFailure());
  const Cluster& cluster = scope.cluster;
  TempDir dir;
  const std::uint16_t port = morv_testing::reserved_port();
  const std::string address = "127.71.6.1";
  ASSERT_TRUE(cluster.apply(echo_backend(scope.ns, "echo")));
  ASSERT_TRUE(cluster.apply(json::array{gateway_class(scope.cls, scope.controller),
                                        http_gateway(scope.ns, scope.cls, port),
                                        echo_route(scope.ns, "echo", "echo")}));
  Child gateway = start_pool_gateway(scope, dir, address);
  ASSERT_TRUE(echoes(address, port, scope.ns)) << gateway.output();

  // Refused by the server, so the controller never sees it.
  TempDir files;
  files.write("bad.json", json::serialize(traffic_policy(scope.ns, "bad", "HTTPRoute", "echo",
                                                         {{"requestBody", {{"maxSize", "ten"}}}})));
  const RunResult bad =
      cluster.kubectl({"apply", "-f", (files.path() / "bad.json").string()});
  EXPECT_NE(bad.status, 0) << bad.output;
  EXPECT_NE(bad.output.find("spec.requestBody.maxSize"), std::string::npos) << bad.output;
  EXPECT_FALSE(cluster.get("trafficpolicy", scope.ns, "bad"));

  ASSERT_TRUE(cluster.apply(traffic_policy(scope.ns, "body", "HTTPRoute", "echo",
                                           {{"requestBody", {{"maxSize", "1Ki"}}}})));
  ASSERT_TRUE(cluster.apply(traffic_policy(scope.ns, "lost", "Gateway", "nope",
                                           {{"requestBody", {{"maxSize", 10}}}})));
  EXPECT_TRUE(eventually([&] { return post(address, port, "/echo", 1025) == 413; }))
      << gateway.output();
  EXPECT_EQ(post(address, port, "/echo", 1024), 200);
  EXPECT_TRUE(eventually([&] {
    return policy_reason(cluster, scope.ns, "body", "Accepted") == "Accepted" &&
           policy_reason(cluster, scope.ns, "lost", "Accepted") == "TargetNotFound";
  })) << gateway.output()
      << json::serialize(cluster.list("trafficpolicies", scope.ns));

  RunResult r = cluster.kubectl({"delete", "trafficpolicy", "body", "-n", scope.ns});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(eventually([&] { return post(address, port, "/echo", 4096) == 200; }))
      << gateway.output();
  expect_no_refusal(gateway);
}

json::object auth_policy(std::string_view ns, std::string_view name, std::string_view route,
                         json::object external) {
  return json::object{
      {"apiVersion", "gateway.morv.dev/v1alpha1"},
      {"kind", "AuthPolicy"},
      {"metadata", cluster_meta(ns, name)},
      {"spec",
       {{"targetRefs", json::array{json::object{{"group", "gateway.networking.k8s.io"},
                                                {"kind", "HTTPRoute"},
                                                {"name", route}}}},
        {"external", std::move(external)}}}};
}

// An authorisation service that is a Service of the cluster (the echo server, which answers
// /status/NNN with that status and its other paths with 200 and the fields X-Echo-Set-Header
// asks for): the server takes the new fields and refuses a field name that is none, a refusal
// reaches the client, a grant reaches the backend with the field the service gave, and the
// policy says its reference resolved.
TEST(ClusterPolicies, AnExternalAuthorisationServiceOfTheClusterDecidesRequests) {
  Scope scope("extauth");
  ASSERT_FALSE(::testing::Test::HasFailure());
  const Cluster& cluster = scope.cluster;
  TempDir dir;
  const std::uint16_t port = morv_testing::reserved_port();
  const std::string address = "127.71.10.1";
  ASSERT_TRUE(cluster.apply(echo_backend(scope.ns, "echo")));
  ASSERT_TRUE(cluster.apply(echo_backend(scope.ns, "auth")));
  ASSERT_TRUE(cluster.apply(json::array{gateway_class(scope.cls, scope.controller),
                                        http_gateway(scope.ns, scope.cls, port),
                                        echo_route(scope.ns, "echo", "echo"),
                                        echo_route(scope.ns, "copy", "echo", "/copy")}));
  Child gateway = start_pool_gateway(scope, dir, address);
  ASSERT_TRUE(echoes(address, port, scope.ns)) << gateway.output();

  TempDir files;
  files.write("bad.json",
              json::serialize(auth_policy(
                  scope.ns, "bad", "echo",
                  {{"backendRef", {{"name", "auth"}, {"port", 8080}}},
                   {"headersToAuth", json::array{"not a field"}}})));
  const RunResult bad = cluster.kubectl({"apply", "-f", (files.path() / "bad.json").string()});
  EXPECT_NE(bad.status, 0) << bad.output;
  EXPECT_NE(bad.output.find("spec.external.headersToAuth"), std::string::npos) << bad.output;

  // "/401" asks the service "/status/401"; the route's backend alone would answer it 200.
  ASSERT_TRUE(cluster.apply(auth_policy(scope.ns, "statuses", "echo",
                                        {{"backendRef", {{"name", "auth"}, {"port", 8080}}},
                                         {"pathPrefix", "/status"},
                                         {"timeout", "30s"}})));
  ASSERT_TRUE(cluster.apply(
      auth_policy(scope.ns, "copies", "copy",
                  {{"backendRef", {{"name", "auth"}, {"port", 8080}}},
                   {"headersToAuth", json::array{"X-Echo-Set-Header"}},
                   {"headersToBackend", json::array{"X-User"}}})));
  EXPECT_TRUE(eventually([&] { return fetch(address, port, "/401").ends_with("\n401"); }))
      << gateway.output();
  EXPECT_TRUE(fetch(address, port, "/200").ends_with("\n200"));
  // Once the policy is in force, the backend is sent the service's X-User alone, never the
  // client's.
  std::string granted;
  EXPECT_TRUE(eventually([&] {
    granted = morv_testing::run({"curl", "-s", "--max-time", "10", "-H",
                                 "X-Echo-Set-Header: X-User:ada", "-H", "X-User: mallory",
                                 "http://" + address + ":" + std::to_string(port) + "/copy/a"})
                  .output;
    boost::system::error_code parse_error;
    const json::value echoed = json::parse(granted, parse_error);
    if (parse_error || !echoed.is_object()) return false;
    const auto* headers = echoed.as_object().if_contains("headers");
    const auto* user = headers && headers->is_object() ? headers->as_object().if_contains("X-User")
                                                       : nullptr;
    return user != nullptr && *user == json::array{"ada"};
  })) << granted;
  const auto resolved = [&](std::string_view name) {
    const auto p = cluster.get("authpolicy", scope.ns, name);
    if (!p || !p->contains("status")) return false;
    const auto& ancestors = p->at("status").at("ancestors").as_array();
    return !ancestors.empty() &&
           condition(ancestors.at(0).at("conditions"), "ResolvedRefs") == "True";
  };
  EXPECT_TRUE(eventually([&] { return resolved("statuses") && resolved("copies"); }))
      << json::serialize(cluster.list("authpolicies", scope.ns));

  RunResult r = cluster.kubectl({"delete", "authpolicy", "statuses", "copies", "-n", scope.ns});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(eventually([&] { return fetch(address, port, "/401").ends_with("\n200"); }))
      << gateway.output();
  expect_no_refusal(gateway);
}

// Real endpoints that come and go, and routes that change, while the gateway serves: every
// replica of a scaled-up Deployment is reached, the one left after scaling down serves alone, a
// route moved to another path and another Service serves there and no longer at the old path.
TEST(ClusterChurn, ScaledDeploymentsAndChangedRoutesAreServed) {
  Scope scope("churn");
  ASSERT_FALSE(::testing::Test::HasFailure());
  const Cluster& cluster = scope.cluster;
  TempDir dir;
  const std::uint16_t port = morv_testing::reserved_port();
  const std::string address = "127.71.7.1";
  ASSERT_TRUE(cluster.apply(echo_backend(scope.ns, "echo")));
  ASSERT_TRUE(cluster.apply(echo_backend(scope.ns, "other")));
  ASSERT_TRUE(cluster.apply(json::array{gateway_class(scope.cls, scope.controller),
                                        http_gateway(scope.ns, scope.cls, port),
                                        echo_route(scope.ns, "echo", "echo")}));
  Child gateway = start_pool_gateway(scope, dir, address);
  ASSERT_TRUE(echoes(address, port, scope.ns)) << gateway.output();

  RunResult r =
      cluster.kubectl({"scale", "deployment", "echo", "--replicas", "3", "-n", scope.ns});
  ASSERT_EQ(r.status, 0) << r.output;
  std::set<std::string> pods;
  EXPECT_TRUE(eventually(
      [&] {
        const std::string pod = pod_of(fetch(address, port, "/echo"));
        if (!pod.empty()) pods.insert(pod);
        return pods.size() == 3;
      },
      120s))
      << pods.size() << " pods answered\n"
      << gateway.output();

  r = cluster.kubectl({"scale", "deployment", "echo", "--replicas", "1", "-n", scope.ns});
  ASSERT_EQ(r.status, 0) << r.output;
  const auto one_pod_left = [&] {
    return cluster.list("pods", scope.ns, {"-l", "app=echo"}).size() == 1;
  };
  ASSERT_TRUE(eventually(one_pod_left, 120s));
  // Once the Pods have gone, every request reaches the one left.
  const json::array remaining = cluster.list("pods", scope.ns, {"-l", "app=echo"});
  const std::string left(remaining.at(0).at("metadata").at("name").as_string());
  EXPECT_TRUE(eventually([&] {
    for (int i = 0; i < 10; ++i) {
      if (pod_of(fetch(address, port, "/echo")) != left) return false;
    }
    return true;
  })) << gateway.output();

  json::object moved = echo_route(scope.ns, "echo", "other", "/moved");
  ASSERT_TRUE(cluster.apply(moved));
  EXPECT_TRUE(eventually([&] {
    const std::string pod = pod_of(fetch(address, port, "/moved/x"));
    return pod.starts_with("other-") && fetch(address, port, "/echo").ends_with("\n404");
  })) << gateway.output();
  expect_no_refusal(gateway);
}

// A gateway restarted over an unchanged cluster takes the Lease back and serves again without
// writing any status: the Gateway, its route and its class keep their resourceVersions, while a
// change made after the restart is written as usual.
TEST(ClusterRestart, ARestartOverAnUnchangedClusterWritesNoStatus) {
  Scope scope("restart");
  ASSERT_FALSE(::testing::Test::HasFailure());
  const Cluster& cluster = scope.cluster;
  TempDir dir;
  const std::uint16_t port = morv_testing::reserved_port();
  const std::string pool = "127.71.9.1,127.71.9.2";
  json::object second_gateway = http_gateway(scope.ns, scope.cls, port);
  second_gateway["metadata"].as_object()["name"] = "gw2";
  json::object second_route = echo_route(scope.ns, "echo2", "echo");
  second_route["spec"].as_object()["parentRefs"] = json::array{json::object{{"name", "gw2"}}};
  ASSERT_TRUE(cluster.apply(echo_backend(scope.ns, "echo")));
  ASSERT_TRUE(cluster.apply(json::array{gateway_class(scope.cls, scope.controller),
                                        http_gateway(scope.ns, scope.cls, port), second_gateway,
                                        echo_route(scope.ns, "echo", "echo"), second_route}));
  const auto route_accepted = [&](std::string_view name, std::int64_t generation) {
    const auto r = cluster.get("httproute", scope.ns, name);
    if (!r || !r->contains("status")) return false;
    const auto& parents = r->at("status").at("parents").as_array();
    if (parents.empty()) return false;
    for (const auto& c : parents.at(0).at("conditions").as_array()) {
      if (c.at("type").as_string() == "Accepted") {
        return c.at("status").as_string() == "True" &&
               c.at("observedGeneration").to_number<std::int64_t>() == generation;
      }
    }
    return false;
  };
  const auto version = [&](std::string_view kind, std::string_view ns, std::string_view name) {
    const auto o = cluster.get(kind, ns, name);
    return o ? std::string(o->at("metadata").at("resourceVersion").as_string()) : "";
  };

  {
    Child first = start_pool_gateway(scope, dir, pool);
    ASSERT_TRUE(echoes("127.71.9.1", port, scope.ns)) << first.output();
    ASSERT_TRUE(eventually([&] {
      return status_condition(cluster.get("gateway", scope.ns, "gw"), "Programmed") == "True" &&
             status_condition(cluster.get("gateway", scope.ns, "gw2"), "Programmed") == "True" &&
             route_accepted("echo", 1) && route_accepted("echo2", 1);
    })) << first.output();
    first.signal(SIGTERM);
    ASSERT_TRUE(first.wait(60s)) << first.output();
  }
  const std::string gateway_version = version("gateway", scope.ns, "gw");
  const std::string route_version = version("httproute", scope.ns, "echo");
  const std::string class_version = version("gatewayclass", "", scope.cls);

  Child second = start_pool_gateway(scope, dir, pool);
  ASSERT_TRUE(second.wait_output("became the leader", 60s)) << second.output();
  EXPECT_TRUE(echoes("127.71.9.1", port, scope.ns)) << second.output();
  // A change after the restart: once its status is written, the restart's own pass, which comes
  // before it, has written all it was going to.
  json::object changed = second_route;
  changed["spec"].as_object()["rules"].as_array().at(0).as_object()["matches"] =
      json::array{json::object{{"path", {{"type", "PathPrefix"}, {"value", "/later"}}}}};
  ASSERT_TRUE(cluster.apply(changed));
  EXPECT_TRUE(eventually([&] { return route_accepted("echo2", 2); })) << second.output();

  EXPECT_EQ(version("gateway", scope.ns, "gw"), gateway_version);
  EXPECT_EQ(version("httproute", scope.ns, "echo"), route_version);
  EXPECT_EQ(version("gatewayclass", "", scope.cls), class_version);
  expect_no_refusal(second);
}

}  // namespace
