// Statuses the controller shares with others on a real API server: conditions another party
// puts on a Gateway and its listeners, a route and a policy that two controllers both write to,
// a write the server refuses, and statuses of what is gone or no longer served.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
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
using morv_testing::cluster::status_condition;
using morv_testing::gateway_process::eventually;
using morv_testing::gateway_process::occurrences;
using namespace morv_testing::cluster::objects;
using namespace std::chrono_literals;

json::object foreign_condition() {
  return json::object{{"type", "example.com/Foreign"},
                      {"status", "True"},
                      {"reason", "Foreign"},
                      {"message", "set by another party"},
                      {"lastTransitionTime", "2026-01-01T00:00:00Z"}};
}

// Writes `status` as the object's whole status, as another controller or tool would.
void put_status(const Cluster& cluster, std::string_view resource, std::string_view ns,
                std::string_view name, const json::value& status) {
  const RunResult r = cluster.kubectl(
      {"patch", std::string(resource), std::string(name), "-n", std::string(ns),
       "--subresource=status", "--type=merge", "-p",
       json::serialize(json::object{{"status", status}})});
  ASSERT_EQ(r.status, 0) << r.output;
}

std::string version(const Cluster& cluster, std::string_view resource, std::string_view ns,
                    std::string_view name) {
  const auto o = cluster.get(resource, ns, name);
  return o ? std::string(o->at("metadata").at("resourceVersion").as_string()) : "";
}

// Whether the object's resourceVersion stays the same over several reads in a row: every writer
// of its status has come to rest. Polled under `eventually`, so a machine that is slow to settle
// only takes longer.
bool at_rest(const Cluster& cluster, std::string_view resource, std::string_view ns,
             std::string_view name) {
  const std::string first = version(cluster, resource, ns, name);
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(100ms);
    if (version(cluster, resource, ns, name) != first) return false;
  }
  return true;
}

json::array entries(const Cluster& cluster, std::string_view resource, std::string_view ns,
                    std::string_view name, std::string_view list) {
  const auto o = cluster.get(resource, ns, name);
  if (!o || !o->contains("status")) return {};
  const auto* l = o->at("status").as_object().if_contains(list);
  return l != nullptr && l->is_array() ? l->as_array() : json::array{};
}

// The controllers of a route's parent entries or a policy's ancestors, in list order.
std::vector<std::string> controllers(const json::array& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.emplace_back(e.at("controllerName").as_string());
  return out;
}

// The status and reason of condition `type` of the entry of `controller`; "" when none.
std::string entry_condition(const json::array& list, std::string_view controller,
                            std::string_view type) {
  for (const auto& e : list) {
    if (e.at("controllerName").as_string() != controller) continue;
    for (const auto& c : e.at("conditions").as_array()) {
      if (c.at("type").as_string() == type) {
        return std::string(c.at("status").as_string()) + " " +
               std::string(c.at("reason").as_string());
      }
    }
  }
  return "";
}

bool has_condition(const json::value& conditions, std::string_view type) {
  for (const auto& c : conditions.as_array()) {
    if (c.at("type").as_string() == type) return true;
  }
  return false;
}

json::object named_gateway(std::string_view ns, std::string_view name, std::string_view cls,
                           std::uint16_t port) {
  json::object g = http_gateway(ns, cls, port);
  g["metadata"].as_object()["name"] = name;
  return g;
}

json::object traffic_policy_on(std::string_view ns, std::string_view name,
                               const json::array& targets) {
  return json::object{{"apiVersion", "gateway.morv.dev/v1alpha1"},
                      {"kind", "TrafficPolicy"},
                      {"metadata", cluster_meta(ns, name)},
                      {"spec", {{"targetRefs", targets}, {"requestBody", {{"maxSize", "1Mi"}}}}}};
}

json::object gateway_target(std::string_view name) {
  return json::object{{"group", "gateway.networking.k8s.io"}, {"kind", "Gateway"}, {"name", name}};
}

// A condition type of another party on a Gateway and on its listener stays through the
// controller's own writes; the controller's own types are still kept up to date beside it.
TEST(ClusterStatus, AnotherPartysConditionsOnAGatewayAndItsListenersStay) {
  Scope scope("foreign");
  ASSERT_FALSE(::testing::Test::HasFailure());
  const Cluster& cluster = scope.cluster;
  TempDir dir;
  const std::uint16_t port = morv_testing::reserved_port();
  ASSERT_TRUE(cluster.apply(json::array{gateway_class(scope.cls, scope.controller),
                                        http_gateway(scope.ns, scope.cls, port)}));
  Child gateway = start_pool_gateway(scope, dir, "127.71.20.1");
  ASSERT_TRUE(eventually([&] {
    return status_condition(cluster.get("gateway", scope.ns, "gw"), "Programmed") == "True";
  })) << gateway.output();
  ASSERT_TRUE(eventually([&] { return at_rest(cluster, "gateway", scope.ns, "gw"); }));

  json::object status = cluster.get("gateway", scope.ns, "gw")->at("status").as_object();
  status["conditions"].as_array().push_back(foreign_condition());
  status["listeners"].as_array().at(0).as_object()["conditions"].as_array().push_back(
      foreign_condition());
  put_status(cluster, "gateway", scope.ns, "gw", status);
  // A route makes the controller write the Gateway again: its listener's attachedRoutes moves.
  ASSERT_TRUE(cluster.apply(echo_route(scope.ns, "echo", "echo")));
  ASSERT_TRUE(eventually([&] {
    const auto g = cluster.get("gateway", scope.ns, "gw");
    return g && g->at("status").at("listeners").at(0).at("attachedRoutes").to_number<int>() == 1;
  })) << gateway.output();
  ASSERT_TRUE(eventually([&] { return at_rest(cluster, "gateway", scope.ns, "gw"); }));

  const json::object now = cluster.get("gateway", scope.ns, "gw")->at("status").as_object();
  EXPECT_TRUE(has_condition(now.at("conditions"), "example.com/Foreign")) << json::serialize(now);
  EXPECT_TRUE(has_condition(now.at("listeners").at(0).at("conditions"), "example.com/Foreign"))
      << json::serialize(now);
  EXPECT_TRUE(has_condition(now.at("conditions"), "Programmed")) << json::serialize(now);
  expect_no_refusal(gateway);
}

// Two controllers, each with its Gateway, and a route with a parent of each and a policy on one
// of them: both write their own entries and then stop; the route lists each controller once, and
// the policy hears only from the controller of the Gateway it targets.
TEST(ClusterStatus, TwoControllersOnOneRouteComeToRest) {
  Scope scope("two");
  ASSERT_FALSE(::testing::Test::HasFailure());
  const Cluster& cluster = scope.cluster;
  TempDir dir;
  const std::string other_cls = scope.cls + "-b";
  const std::string other_controller = scope.controller + "-b";
  const std::uint16_t port = morv_testing::reserved_port();
  const std::uint16_t other_port = morv_testing::reserved_port();
  json::object route = echo_route(scope.ns, "echo", "echo");
  route["spec"].as_object()["parentRefs"] =
      json::array{json::object{{"name", "gw"}}, json::object{{"name", "gw-b"}}};
  ASSERT_TRUE(cluster.apply(
      json::array{gateway_class(scope.cls, scope.controller),
                  gateway_class(other_cls, other_controller), http_gateway(scope.ns, scope.cls, port),
                  named_gateway(scope.ns, "gw-b", other_cls, other_port), route,
                  traffic_policy_on(scope.ns, "on-gw", json::array{gateway_target("gw")})}));

  Child first = start_pool_gateway(scope, dir, "127.71.21.1");
  Scope other_scope_view("two-b");
  ASSERT_FALSE(::testing::Test::HasFailure());
  // The second controller: its own name and Lease, the same cluster and objects.
  Child second = Child::spawn(morv_testing::gateway_process::with_free_endpoints(
                                  {std::string(kClusterGatewayBin), "--address-pool", "127.71.21.2",
                                   "--cert-dir", (dir.path() / "certs-b").string(),
                                   "--controller-name", other_controller,
                                   "--leader-election-namespace", other_scope_view.ns}),
                              morv_testing::SpawnOptions{
                                  .env = {"KUBECONFIG=" + cluster.kubeconfig(), "NO_COLOR=1"}});

  ASSERT_TRUE(eventually([&] {
    const json::array parents = entries(cluster, "httproute", scope.ns, "echo", "parents");
    return entry_condition(parents, scope.controller, "Accepted") == "True Accepted" &&
           entry_condition(parents, other_controller, "Accepted") == "True Accepted" &&
           entry_condition(entries(cluster, "trafficpolicy", scope.ns, "on-gw", "ancestors"),
                           scope.controller, "Accepted") == "True Accepted";
  })) << first.output() << second.output();
  EXPECT_TRUE(eventually([&] { return at_rest(cluster, "httproute", scope.ns, "echo"); }, 60s))
      << "the route's status is rewritten without end";
  EXPECT_TRUE(eventually([&] { return at_rest(cluster, "trafficpolicy", scope.ns, "on-gw"); }, 60s))
      << "the policy's status is rewritten without end";

  const std::vector<std::string> parents =
      controllers(entries(cluster, "httproute", scope.ns, "echo", "parents"));
  EXPECT_EQ(parents.size(), 2U);
  EXPECT_EQ(std::ranges::count(parents, scope.controller), 1);
  EXPECT_EQ(std::ranges::count(parents, other_controller), 1);
  EXPECT_EQ(controllers(entries(cluster, "trafficpolicy", scope.ns, "on-gw", "ancestors")),
            std::vector<std::string>{scope.controller});
  (void)cluster.kubectl({"delete", "gatewayclass", other_cls, "--ignore-not-found", "--wait=false"});
  expect_no_refusal(first);
  expect_no_refusal(second);
}

// A status the server refuses as invalid (another party's 16 ancestors leave no room for this
// controller's) is not sent again while nothing changes: a later pass that writes another object
// leaves it alone, and the controller still serves.
TEST(ClusterStatus, AWriteTheServerRefusesIsNotSentAgainUnchanged) {
  Scope scope("refused");
  ASSERT_FALSE(::testing::Test::HasFailure());
  const Cluster& cluster = scope.cluster;
  TempDir dir;
  const std::uint16_t port = morv_testing::reserved_port();
  ASSERT_TRUE(cluster.apply(json::array{
      gateway_class(scope.cls, scope.controller), http_gateway(scope.ns, scope.cls, port),
      traffic_policy_on(scope.ns, "full", json::array{gateway_target("gw")})}));
  json::array foreign;
  for (int i = 0; i < 16; ++i) {
    foreign.push_back(json::object{
        {"ancestorRef", {{"group", "gateway.networking.k8s.io"},
                         {"kind", "Gateway"},
                         {"name", "elsewhere-" + std::to_string(i)},
                         {"namespace", scope.ns}}},
        {"controllerName", "example.com/other"},
        {"conditions", json::array{json::object{{"type", "Accepted"},
                                                {"status", "True"},
                                                {"reason", "Accepted"},
                                                {"message", ""},
                                                {"lastTransitionTime", "2026-01-01T00:00:00Z"}}}}});
  }
  put_status(cluster, "trafficpolicy", scope.ns, "full", json::object{{"ancestors", foreign}});

  Child gateway = start_pool_gateway(scope, dir, "127.71.22.1");
  ASSERT_TRUE(gateway.wait_output("could not write status kind=trafficpolicy", 90s))
      << gateway.output();
  // A change elsewhere makes a new pass over every status.
  ASSERT_TRUE(cluster.apply(echo_route(scope.ns, "echo", "echo")));
  ASSERT_TRUE(eventually([&] {
    return entry_condition(entries(cluster, "httproute", scope.ns, "echo", "parents"),
                           scope.controller, "Accepted") == "True Accepted";
  })) << gateway.output();
  json::object changed = echo_route(scope.ns, "echo", "echo", "/later");
  ASSERT_TRUE(cluster.apply(changed));
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : entries(cluster, "httproute", scope.ns, "echo", "parents")) {
      for (const auto& c : e.at("conditions").as_array()) {
        if (c.at("observedGeneration").to_number<std::int64_t>() == 2) return true;
      }
    }
    return false;
  })) << gateway.output();

  EXPECT_EQ(occurrences(gateway.output(), "could not write status kind=trafficpolicy"), 1U)
      << gateway.output();
  EXPECT_EQ(entries(cluster, "trafficpolicy", scope.ns, "full", "ancestors").size(), 16U);
}

// What is gone or no longer served says so: a route loses this controller's entry for a deleted
// Gateway; a Gateway whose class is deleted is handed back as waiting for a controller, without
// listeners or addresses; a route whose only listener conflicts with another is not accepted.
TEST(ClusterStatus, StatusesOfWhatIsGoneOrConflictedSayItIsNotServed) {
  Scope scope("gone");
  ASSERT_FALSE(::testing::Test::HasFailure());
  const Cluster& cluster = scope.cluster;
  TempDir dir;
  const std::uint16_t port = morv_testing::reserved_port();
  const std::uint16_t clash_port = morv_testing::reserved_port();
  json::object clash = named_gateway(scope.ns, "clash", scope.cls, clash_port);
  clash["spec"].as_object()["listeners"] = json::array{
      json::object{{"name", "one"}, {"port", clash_port}, {"protocol", "HTTP"},
                   {"hostname", "same.example"}},
      json::object{{"name", "two"}, {"port", clash_port}, {"protocol", "TCP"}}};
  json::object on_clash = echo_route(scope.ns, "on-clash", "echo");
  on_clash["spec"].as_object()["parentRefs"] =
      json::array{json::object{{"name", "clash"}, {"sectionName", "one"}}};
  json::object on_doomed = echo_route(scope.ns, "on-doomed", "echo");
  on_doomed["spec"].as_object()["parentRefs"] = json::array{json::object{{"name", "doomed"}}};
  ASSERT_TRUE(cluster.apply(json::array{
      gateway_class(scope.cls, scope.controller), http_gateway(scope.ns, scope.cls, port),
      named_gateway(scope.ns, "doomed", scope.cls, morv_testing::reserved_port()), clash,
      echo_route(scope.ns, "echo", "echo"), on_doomed, on_clash}));
  Child gateway = start_pool_gateway(scope, dir, "127.71.23.1,127.71.23.2,127.71.23.3");
  ASSERT_TRUE(eventually([&] {
    return entry_condition(entries(cluster, "httproute", scope.ns, "on-doomed", "parents"),
                           scope.controller, "Accepted") == "True Accepted" &&
           status_condition(cluster.get("gateway", scope.ns, "gw"), "Programmed") == "True" &&
           !entries(cluster, "httproute", scope.ns, "on-clash", "parents").empty();
  })) << gateway.output();

  EXPECT_EQ(entry_condition(entries(cluster, "httproute", scope.ns, "on-clash", "parents"),
                            scope.controller, "Accepted"),
            "False NotAllowedByListeners");

  RunResult r = cluster.kubectl({"delete", "gateway", "doomed", "-n", scope.ns});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(eventually([&] {
    return entries(cluster, "httproute", scope.ns, "on-doomed", "parents").empty();
  })) << json::serialize(*cluster.get("httproute", scope.ns, "on-doomed"));

  r = cluster.kubectl({"delete", "gatewayclass", scope.cls});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(eventually([&] {
    const auto g = cluster.get("gateway", scope.ns, "gw");
    return status_condition(g, "Programmed") == "Unknown" &&
           status_condition(g, "Accepted") == "Unknown" &&
           g->at("status").at("listeners").as_array().empty() &&
           g->at("status").at("addresses").as_array().empty();
  })) << json::serialize(*cluster.get("gateway", scope.ns, "gw")) << gateway.output();
  EXPECT_TRUE(eventually([&] {
    return entries(cluster, "httproute", scope.ns, "echo", "parents").empty();
  })) << json::serialize(*cluster.get("httproute", scope.ns, "echo"));
  expect_no_refusal(gateway);
}

}  // namespace
