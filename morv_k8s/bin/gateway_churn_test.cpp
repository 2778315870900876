// The morv-gateway process against the API server double while the cluster keeps changing: a
// steady stream of changes is served as it comes, and the statuses of many routes go out after
// their Gateway's.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/kube_api/server.hpp"
#include "testing/process.hpp"
#include "testing/raw_client.hpp"
#include "testing/support/gateway_process_test_support.hpp"
#include "testing/support/reserved_port.hpp"

namespace morv_gateway {
namespace {

using morv_testing::gateway_process::eventually;

// The body the data plane answers GET /who for `host` with, or "" when it does not answer 200.
std::string who(std::uint16_t port, std::string_view host = "churn.test") {
  try {
    morv_testing::RawClient c(port);
    c.send("GET /who HTTP/1.1\r\nHost: " + std::string(host) + "\r\nConnection: close\r\n\r\n");
    auto responses = c.read_responses(1);
    if (responses.empty() || morv_testing::status_of(responses[0]) != 200) return "";
    return morv_testing::body_of(responses[0]);
  } catch (const std::exception&) {
    return "";
  }
}

// The EndpointSlice of the Service web with its one endpoint on 127.0.0.1 `port`; `tick`
// changes the object without moving the endpoint.
json::object web_slice(int port, int tick) {
  return json::object{
      {"metadata",
       {{"name", "web-1"},
        {"namespace", "default"},
        {"labels", {{"kubernetes.io/service-name", "web"}}},
        {"annotations", {{"churn.test/tick", std::to_string(tick)}}}}},
      {"addressType", "IPv4"},
      {"endpoints", json::array{json::object{{"addresses", json::array{"127.0.0.1"}},
                                             {"conditions", {{"ready", true}}}}}},
      {"ports", json::array{json::object{{"name", "http"}, {"port", port}}}}};
}

// Two file servers on loopback answering GET /who with "a" and "b", and the gateway serving the
// route web to the Service web, whose one endpoint is server a at first.
struct TwoBackends {
  TempDir dir;
  int port_a = 0;
  int port_b = 0;
  std::optional<Child> backend_a;
  std::optional<Child> backend_b;
  ApiServer api;
  std::uint16_t port = morv_testing::reserved_port();
  std::optional<Child> gateway;

  // "" once server a answers through the gateway, else what the process that failed said.
  std::string start() {
    dir.write("a/who", "a");
    dir.write("b/who", "b");
    backend_a.emplace(serve_files(dir.path() / "a", port_a));
    if (port_a == 0) return backend_a->output();
    backend_b.emplace(serve_files(dir.path() / "b", port_b));
    if (port_b == 0) return backend_b->output();
    add_gateway(api, gateway_object("default", "gw", {{"http", port, "HTTP", ""}}));
    add_web_service(api, port_a);
    api.upsert("httproutes", web_route());
    gateway.emplace(spawn_gateway(dir, api, dir.path() / "certs"));
    if (!wait_gateway_patch(api, "default", "gw", kProgrammedTrue) ||
        !eventually([&] { return who(port) == "a"; })) {
      return gateway->output();
    }
    return "";
  }
};

// Changes that come closer together than the quiet window never let it close: each must still
// reach the data plane while the stream goes on.
TEST(GatewayChurn, EndpointMovesAreServedDuringAStreamOfChanges) {
  TwoBackends cluster;
  ASSERT_EQ(cluster.start(), "");
  ApiServer& api = cluster.api;
  Child& gateway = *cluster.gateway;
  const std::uint16_t port = cluster.port;
  const int port_a = cluster.port_a;
  const int port_b = cluster.port_b;

  // One change every 50 ms for as long as the test runs: each moves the endpoint to the
  // backend asked for or only touches the slice.
  std::atomic<int> target{port_a};
  std::atomic<bool> streaming{true};
  std::atomic<int> ticks{0};
  std::thread stream([&] {
    while (streaming.load()) {
      api.upsert("endpointslices", web_slice(target.load(), ++ticks));
      std::this_thread::sleep_for(50ms);
    }
  });

  struct Move {
    int port;
    std::string answer;
  };
  const std::vector<Move> moves{{port_b, "b"}, {port_a, "a"}, {port_b, "b"}};
  for (std::size_t i = 0; i < moves.size(); ++i) {
    target.store(moves[i].port);
    EXPECT_TRUE(eventually([&] { return who(port) == moves[i].answer; }))
        << "move " << i << " after " << ticks.load() << " changes\n"
        << gateway.output();
  }
  streaming.store(false);
  stream.join();
}

// Endpoint changes alone are served as they come, also when a Service loses all its endpoints and
// gets them back, and a route change after them keeps what they moved.
TEST(GatewayChurn, EndpointChangesAloneAreServedAndKeptByLaterRouteChanges) {
  TwoBackends c;
  ASSERT_EQ(c.start(), "");

  json::object other = web_route();
  other["metadata"] = meta("default", "other");
  other["spec"].as_object()["hostnames"] = json::array{"other.churn.test"};
  struct Step {
    const char* name;
    std::function<void()> change;
    std::string host;    // asked until it answers `answer`
    std::string answer;  // "" for no 200 answer
  };
  const std::vector<Step> steps = {
      {"the endpoint moves", [&] { c.api.upsert("endpointslices", web_slice(c.port_b, 1)); },
       "churn.test", "b"},
      {"a route is added", [&] { c.api.upsert("httproutes", other); }, "other.churn.test", "b"},
      {"the slice goes", [&] { c.api.remove("endpointslices", "default", "web-1"); }, "churn.test",
       ""},
      {"the slice comes back", [&] { c.api.upsert("endpointslices", web_slice(c.port_a, 2)); },
       "churn.test", "a"},
  };
  for (const Step& s : steps) {
    s.change();
    EXPECT_TRUE(eventually([&] { return who(c.port, s.host) == s.answer; })) << s.name << "\n"
                                                                             << c.gateway->output();
    // Whatever else the step changed serves the same endpoints.
    EXPECT_EQ(who(c.port), s.answer) << s.name;
  }
}

// Many routes on one Gateway: the Gateway's status goes out before any route's, and it ends up
// Programmed.
TEST(GatewayChurn, StatusesOfManyRoutesAreWrittenGatewayFirst) {
  TempDir dir;
  ApiServer api;
  constexpr int kRoutes = 60;
  const std::uint16_t port = morv_testing::reserved_port();
  add_gateway(api, gateway_object("default", "gw", {{"http", port, "HTTP", ""}}));
  for (int r = 0; r < kRoutes; ++r) {
    const std::string name = "r" + std::to_string(r);
    json::object redirect{{"hostname", "elsewhere.test"}};
    api.upsert("httproutes",
               json::object{{"metadata", meta("default", name)},
                            {"spec",
                             {{"parentRefs", json::array{json::object{{"name", "gw"}}}},
                              {"hostnames", json::array{name + ".churn.test"}},
                              {"rules", json::array{json::object{
                                            {"filters", json::array{json::object{
                                                            {"type", "RequestRedirect"},
                                                            {"requestRedirect", redirect}}}}}}}}}});
  }
  Child gateway = spawn_gateway(dir, api, dir.path() / "certs");

  const std::string routes = "/apis/gateway.networking.k8s.io/v1/namespaces/default/httproutes/";
  const auto is_route_status = [&](const morv_testing::kube_api::Request& r) {
    return r.method == "PATCH" && r.path.starts_with(routes) && r.path.ends_with("/status");
  };
  ASSERT_TRUE(api.wait_requests(
      [&](const auto& log) { return std::ranges::count_if(log, is_route_status) >= kRoutes; }, 90s))
      << gateway.output();
  ASSERT_TRUE(wait_gateway_patch(api, "default", "gw", kProgrammedTrue)) << gateway.output();

  const auto log = api.requests();
  const auto first_route = std::ranges::find_if(log, is_route_status);
  const auto first_gateway = std::ranges::find_if(log, [](const auto& r) {
    return r.method == "PATCH" && r.path == gateway_status_path("default", "gw");
  });
  EXPECT_LT(first_gateway - log.begin(), first_route - log.begin());
}

}  // namespace
}  // namespace morv_gateway
