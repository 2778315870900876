// What the morv-gateway process tells an operator about objects it does not serve, against the
// API server double: route statuses that say why every listener refused a route and what would
// match, and the Events that `kubectl describe` shows for Gateways and routes.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "testing/kube_api/server.hpp"
#include "testing/process.hpp"
#include "testing/support/gateway_process_support.hpp"
#include "testing/support/gateway_process_test_support.hpp"
#include "testing/support/reserved_port.hpp"

namespace morv_gateway::gateway_statuses_test {
namespace {

using morv_testing::gateway_process::eventually;

std::string route_status_path(std::string_view ns, std::string_view name) {
  return "/apis/gateway.networking.k8s.io/v1/namespaces/" + std::string(ns) + "/httproutes/" +
         std::string(name) + "/status";
}

json::object http_route(std::string_view ns, std::string_view name, json::object parent) {
  return json::object{{"metadata", meta(ns, name)},
                      {"spec",
                       {{"parentRefs", json::array{std::move(parent)}},
                        {"hostnames", json::array{"statuses.test"}},
                        {"rules", json::array{json::object{}}}}}};
}

// The Accepted condition of the route's one parent entry, as condition_of gives it.
std::string route_accepted(const ApiServer& api, std::string_view ns, std::string_view name) {
  const auto route = api.get("httproutes", ns, name);
  if (!route || !route->contains("status")) return "no status";
  return condition_of(route->at("status").at("parents").at(0).at("conditions"), "Accepted");
}

// A route in another namespace that names the Gateway without a listener, where one listener
// takes routes of the Gateway's namespace only and the other GRPCRoutes only, is refused for
// both reasons at once; a listener name that the Gateway does not have is answered with the
// names it does have.
TEST(GatewayStatuses, RouteRefusalsNameEachListenerAndWhatItTakes) {
  TempDir dir;
  ApiServer api;
  const std::uint16_t web_port = morv_testing::reserved_port();
  const std::uint16_t grpc_port = morv_testing::reserved_port();
  api.upsert("namespaces", json::object{{"metadata", meta("", "apps")}});
  json::object grpc_only{{"name", "grpc"},
                         {"port", grpc_port},
                         {"protocol", "HTTP"},
                         {"allowedRoutes",
                          {{"namespaces", {{"from", "All"}}},
                           {"kinds", json::array{json::object{{"kind", "GRPCRoute"}}}}}}};
  json::object gw = gateway_object("default", "gw", {{"web", web_port, "HTTP", ""}});
  gw["spec"].as_object()["listeners"].as_array().push_back(std::move(grpc_only));
  add_gateway(api, std::move(gw));
  api.upsert("httproutes", http_route("apps", "cross", {{"name", "gw"}, {"namespace", "default"}}));
  api.upsert("httproutes", http_route("default", "lost", {{"name", "gw"}, {"sectionName", "api"}}));
  Child gateway = spawn_gateway(dir, api, dir.path() / "certs");

  ASSERT_TRUE(wait_patch(api, route_status_path("apps", "cross"), "NotAllowedByListeners"))
      << gateway.output();
  EXPECT_EQ(route_accepted(api, "apps", "cross"),
            "False NotAllowedByListeners: no listener this parentRef selects takes this "
            "HTTPRoute: listener \"web\" takes routes of its own namespace \"default\" only "
            "(allowedRoutes.namespaces.from Same), not of this route's namespace \"apps\"; "
            "listener \"grpc\" takes GRPCRoute only");
  ASSERT_TRUE(wait_patch(api, route_status_path("default", "lost"), "NoMatchingParent"))
      << gateway.output();
  EXPECT_EQ(route_accepted(api, "default", "lost"),
            "False NoMatchingParent: no listener of this Gateway matches the parentRef's "
            "sectionName \"api\"; its listeners are \"web\" (port " +
                std::to_string(web_port) + "), \"grpc\" (port " + std::to_string(grpc_port) + ")");
}

// The events the process wrote, as the server received them (refused ones included).
std::vector<json::object> events_sent(const ApiServer& api) {
  std::vector<json::object> out;
  for (const auto& r : api.requests()) {
    if (r.method == "POST" && r.path.starts_with("/apis/events.k8s.io/v1/namespaces/") &&
        r.path.ends_with("/events")) {
      out.push_back(json::parse(r.body).as_object());
    }
  }
  return out;
}

// "Type Reason Kind namespace/name: note" of an event.
std::string event_text(const json::object& e) {
  const auto& about = e.at("regarding").as_object();
  return std::string(e.at("type").as_string()) + " " + std::string(e.at("reason").as_string()) +
         " " + std::string(about.at("kind").as_string()) + " " +
         std::string(about.at("namespace").as_string()) + "/" +
         std::string(about.at("name").as_string()) + ": " + std::string(e.at("note").as_string());
}

// The events of the object `kind` ns/name, as event_text gives them.
std::vector<std::string> events_of(const std::vector<json::object>& events, std::string_view kind,
                                   std::string_view ns, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    const auto& about = e.at("regarding").as_object();
    if (about.at("kind").as_string() == kind && about.at("namespace").as_string() == ns &&
        about.at("name").as_string() == name) {
      out.push_back(event_text(e));
    }
  }
  return out;
}

std::size_t failed_patches(const ApiServer& api, const std::string& path) {
  const auto log = api.requests();
  return static_cast<std::size_t>(std::ranges::count_if(
      log, [&](const auto& r) { return r.method == "PATCH" && r.path == path; }));
}

// A Gateway served, one whose address cannot be bound, a route refused and a route whose status
// the server refuses each get an Event saying so, once: a steady state writes none, and an event
// the server refuses holds nothing up.
TEST(GatewayStatuses, EventsTellWhyAGatewayOrRouteIsNotServed) {
  TempDir dir;
  ApiServer api;
  const std::uint16_t port = morv_testing::reserved_port();
  for (std::string_view ns : {"edge", "far"}) {
    api.upsert("namespaces", json::object{{"metadata", meta("", ns)}});
    api.upsert("gateways", gateway_object(ns, "gw", {{"http", port, "HTTP", ""}}));
  }
  api.upsert("httproutes", http_route("edge", "lost", {{"name", "gw"}, {"sectionName", "api"}}));
  api.upsert("httproutes", http_route("edge", "stuck", {{"name", "gw"}}));
  // The server refuses every status of edge/stuck, and every event in the namespace far.
  const std::string stuck = route_status_path("edge", "stuck");
  api.add_fault(morv_testing::kube_api::Fault{"PATCH", stuck, std::nullopt,
                                              morv_testing::kube_api::Fault::Action::Status, 500});
  api.add_fault(morv_testing::kube_api::Fault{
      "POST", "/apis/events.k8s.io/v1/namespaces/far/events", std::nullopt,
      morv_testing::kube_api::Fault::Action::Status, 403});
  // The pool's second address is not on this host: far/gw, which gets it, cannot bind it.
  Child gateway =
      Child::spawn(morv_testing::gateway_process::with_free_endpoints(
                       {std::string(kBin), "--address-pool", "127.0.0.1,192.0.2.1",
                        "--ensure-class", "morv", "--cert-dir", (dir.path() / "certs").string()}),
                   SpawnOptions{.env = {"KUBECONFIG=" + kubeconfig(dir, api.url()), "NO_COLOR=1"}});

  const std::string cannot_bind =
      "cannot bind 192.0.2.1:" + std::to_string(port) + ": Cannot assign requested address";
  // The event the server refused kept nothing from being written.
  ASSERT_TRUE(wait_gateway_patch(api, "far", "gw", cannot_bind)) << gateway.output();
  ASSERT_TRUE(wait_gateway_patch(api, "edge", "gw", kProgrammedTrue)) << gateway.output();
  ASSERT_TRUE(wait_patch(api, route_status_path("edge", "lost"), "NoMatchingParent"))
      << gateway.output();
  ASSERT_TRUE(eventually([&] { return failed_patches(api, stuck) >= 2; })) << gateway.output();
  ASSERT_TRUE(eventually([&] {
    const auto sent = events_sent(api);
    return !events_of(sent, "Gateway", "far", "gw").empty() &&
           !events_of(sent, "Gateway", "edge", "gw").empty() &&
           !events_of(sent, "HTTPRoute", "edge", "lost").empty() &&
           !events_of(sent, "HTTPRoute", "edge", "stuck").empty();
  })) << gateway.output();

  const auto sent = events_sent(api);
  EXPECT_EQ(events_of(sent, "Gateway", "edge", "gw"),
            (std::vector<std::string>{"Normal Programmed Gateway edge/gw: Gateway programmed"}));
  const auto far = events_of(sent, "Gateway", "far", "gw");
  ASSERT_EQ(far.size(), 1u) << gateway.output();
  EXPECT_TRUE(far[0].starts_with(
      "Warning Pending Gateway far/gw: Programmed False: no listener is served yet: " +
      cannot_bind))
      << far[0];
  EXPECT_EQ(events_of(sent, "HTTPRoute", "edge", "lost"),
            (std::vector<std::string>{
                "Warning NoMatchingParent HTTPRoute edge/lost: Accepted False on Gateway "
                "edge/gw listener api: no listener of this Gateway matches the parentRef's "
                "sectionName \"api\"; its listeners are \"http\" (port " +
                std::to_string(port) + ")"}));
  const auto stuck_events = events_of(sent, "HTTPRoute", "edge", "stuck");
  ASSERT_EQ(stuck_events.size(), 1u) << gateway.output();
  EXPECT_TRUE(stuck_events[0].starts_with(
      "Warning StatusWriteFailed HTTPRoute edge/stuck: the API server did not take the status "
      "this controller wrote: "))
      << stuck_events[0];
  // Every event is one the API takes: its fields, the object's uid, who reported it.
  for (const auto& e : sent) {
    EXPECT_EQ(e.at("apiVersion"), "events.k8s.io/v1");
    EXPECT_EQ(e.at("kind"), "Event");
    const auto& about = e.at("regarding").as_object();
    EXPECT_EQ(e.at("metadata").at("namespace"), about.at("namespace"));
    EXPECT_TRUE(e.at("metadata")
                    .at("name")
                    .as_string()
                    .starts_with(std::string(about.at("name").as_string()) + "."));
    const auto stored = api.get(about.at("kind") == "Gateway" ? "gateways" : "httproutes",
                                about.at("namespace").as_string(), about.at("name").as_string());
    ASSERT_TRUE(stored);
    EXPECT_EQ(about.at("uid"), stored->at("metadata").at("uid")) << event_text(e);
    EXPECT_EQ(e.at("reportingController"), "morv.dev/gateway-controller");
    EXPECT_FALSE(e.at("reportingInstance").as_string().empty());
    EXPECT_FALSE(e.at("action").as_string().empty());
    EXPECT_TRUE(e.at("eventTime").as_string().ends_with("Z"));
  }
  // Stored where the server took them.
  for (const auto& e : sent) {
    const auto ns = e.at("metadata").at("namespace").as_string();
    EXPECT_EQ(api.get("events", ns, e.at("metadata").at("name").as_string()).has_value(),
              ns != "far")
        << event_text(e);
  }
  EXPECT_EQ(morv_testing::gateway_process::occurrences(gateway.output(), "could not write event"),
            1u)
      << gateway.output();

  // The refused status is written again and again; nothing new is told meanwhile.
  api.clear_requests();
  ASSERT_TRUE(eventually([&] { return failed_patches(api, stuck) >= 3; })) << gateway.output();
  EXPECT_TRUE(events_sent(api).empty()) << event_text(events_sent(api).front());

  // The Gateway comes to have the listener the route names: the route says it is served again.
  api.clear_faults();
  api.upsert("gateways", gateway_object("edge", "gw",
                                        {{"http", port, "HTTP", ""},
                                         {"api", morv_testing::reserved_port(), "HTTP", ""}}));
  ASSERT_TRUE(eventually([&] {
    return !events_of(events_sent(api), "HTTPRoute", "edge", "lost").empty();
  })) << gateway.output();
  EXPECT_EQ(events_of(events_sent(api), "HTTPRoute", "edge", "lost"),
            (std::vector<std::string>{"Normal Accepted HTTPRoute edge/lost: Accepted True on "
                                      "Gateway edge/gw listener api"}));
}

// The first condition of `type` in a condition list; null when there is none.
json::value condition_typed(const json::value& conditions, std::string_view type) {
  for (const auto& c : conditions.as_array()) {
    if (c.at("type").as_string() == type) return c;
  }
  return nullptr;
}

// Whether every condition of the list but those of `foreign` observed `generation`.
bool own_conditions_observed(const json::value& conditions, std::string_view foreign,
                             std::int64_t generation) {
  return std::ranges::all_of(conditions.as_array(), [&](const json::value& c) {
    return c.at("type").as_string() == foreign ||
           c.at("observedGeneration").to_number<std::int64_t>() == generation;
  });
}

// Conditions of another party's type on a Gateway and on its listener, left at an older
// generation, come back exactly as they were put there once the controller has written its own
// for a newer generation of the Gateway.
TEST(GatewayStatuses, AnotherPartysConditionsComeBackUnchangedAfterANewGeneration) {
  TempDir dir;
  ApiServer api;
  const std::uint16_t port = morv_testing::reserved_port();
  add_gateway(api, gateway_object("default", "gw", {{"http", port, "HTTP", ""}}));
  Child gateway = spawn_gateway(dir, api, dir.path() / "certs");
  ASSERT_TRUE(wait_gateway_patch(api, "default", "gw", kProgrammedTrue)) << gateway.output();

  constexpr std::string_view kForeign = "example.com/Foreign";
  const json::value seeded = json::object{{"type", kForeign},
                                          {"status", "True"},
                                          {"reason", "Seeded"},
                                          {"message", "put here by another party"},
                                          {"observedGeneration", 1},
                                          {"lastTransitionTime", "2026-01-01T00:00:00Z"}};
  json::object gw = *api.get("gateways", "default", "gw");
  auto& status = gw["status"].as_object();
  status["conditions"].as_array().push_back(seeded);
  status["listeners"].as_array().at(0).as_object()["conditions"].as_array().push_back(seeded);
  api.upsert("gateways", gw);
  // A new generation: the controller writes all its conditions again over the seeded status.
  json::object next = gateway_object("default", "gw", {{"http", port, "HTTP", ""}});
  next["spec"].as_object()["listeners"].as_array().at(0).as_object()["hostname"] =
      "second.example.com";
  api.upsert("gateways", std::move(next));

  ASSERT_TRUE(morv_testing::gateway_process::eventually([&] {
    const auto now = api.get("gateways", "default", "gw");
    const auto& st = now->at("status");
    return own_conditions_observed(st.at("conditions"), kForeign, 2) &&
           own_conditions_observed(st.at("listeners").at(0).at("conditions"), kForeign, 2);
  })) << gateway.output();
  const auto now = api.get("gateways", "default", "gw");
  EXPECT_EQ(condition_typed(now->at("status").at("conditions"), kForeign), seeded) << *now;
  EXPECT_EQ(condition_typed(now->at("status").at("listeners").at(0).at("conditions"), kForeign),
            seeded)
      << *now;
  EXPECT_TRUE(condition_of(now->at("status").at("conditions"), "Programmed").starts_with("True"))
      << *now;
}

}  // namespace
}  // namespace morv_gateway::gateway_statuses_test
