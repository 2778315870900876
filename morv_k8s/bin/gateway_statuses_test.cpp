// What the morv-gateway process tells an operator about objects it does not serve, against the
// API server double: route statuses that say why every listener refused a route and what would
// match.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "testing/kube_api/server.hpp"
#include "testing/process.hpp"
#include "testing/support/gateway_process_support.hpp"
#include "testing/support/gateway_process_test_support.hpp"
#include "testing/support/reserved_port.hpp"

namespace morv_gateway {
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

}  // namespace
}  // namespace morv_gateway
