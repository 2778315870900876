// The morv-gateway process against the API server double while the cluster keeps changing: a
// steady stream of changes is served as it comes, and the statuses of many routes go out after
// their Gateway's.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/kube_api/server.hpp"
#include "testing/process.hpp"
#include "testing/raw_client.hpp"
#include "testing/support/gateway_process_test_support.hpp"
#include "testing/support/reserved_port.hpp"

namespace morv_gateway::gateway_churn_test {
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

// The status of GET /who for `host` at `address`:`port` and its body, as "200 a"; "" when no
// answer comes.
std::string who_at(const std::string& address, std::uint16_t port, std::string_view host) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    const std::string request =
        "GET /who HTTP/1.1\r\nHost: " + std::string(host) + "\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        got.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (got.size() < 12 || !got.starts_with("HTTP/1.1 ")) return "";
  const auto body = got.find("\r\n\r\n");
  return got.substr(9, 3) + " " + (body == std::string::npos ? "" : got.substr(body + 4));
}

// The HTTPRoute default/`name` for `host`, to the Service web, under each Gateway of `parents`.
json::object host_route(std::string_view name, std::string_view host,
                        const std::vector<std::string>& parents) {
  json::array refs;
  for (const std::string& p : parents) refs.push_back(json::object{{"name", p}});
  return json::object{
      {"metadata", meta("default", name)},
      {"spec",
       {{"parentRefs", std::move(refs)},
        {"hostnames", json::array{host}},
        {"rules",
         json::array{json::object{
             {"backendRefs", json::array{json::object{{"name", "web"}, {"port", 80}}}}}}}}}};
}

// "gateway: Accepted condition" for each parent status of the route, in order.
std::vector<std::string> route_parents(const ApiServer& api, std::string_view name) {
  std::vector<std::string> out;
  const auto route = api.get("httproutes", "default", name);
  if (!route || !route->contains("status")) return out;
  for (const auto& p : route->at("status").at("parents").as_array()) {
    out.push_back(std::string(p.at("parentRef").at("name").as_string()) + ": " +
                  condition_of(p.at("conditions"), "Accepted"));
  }
  return out;
}

// The attachedRoutes of the Gateway's first listener; -1 when it has no listener status.
std::int64_t attached_routes(const ApiServer& api, std::string_view gateway) {
  const auto g = api.get("gateways", "default", gateway);
  if (!g || !g->contains("status")) return -1;
  const auto* listeners = g->at("status").as_object().if_contains("listeners");
  if (listeners == nullptr || listeners->as_array().empty()) return -1;
  return listeners->as_array()[0].at("attachedRoutes").to_number<std::int64_t>();
}

// Route changes alone lower again only the Gateways the routes name, before and after the
// change: what every Gateway serves and every status says stay right as routes come, change
// hostname, move from one Gateway to another, name a Gateway that does not exist, and go.
TEST(GatewayChurn, RouteChangesAloneKeepEveryGatewayRight) {
  TempDir dir;
  dir.write("a/who", "a");
  int backend_port = 0;
  Child backend = serve_files(dir.path() / "a", backend_port);
  ASSERT_NE(backend_port, 0) << backend.output();
  ApiServer api;
  const std::uint16_t port = morv_testing::reserved_port();
  add_gateway(api, gateway_object("default", "gw-a", {{"http", port, "HTTP", ""}}));
  api.upsert("gateways", gateway_object("default", "gw-b", {{"http", port, "HTTP", ""}}));
  add_web_service(api, backend_port);
  api.upsert("httproutes", host_route("one", "one.test", {"gw-a"}));
  // gw-a gets 127.0.0.1 and gw-b 127.0.0.2: the pool goes in key order.
  Child gateway = Child::spawn(
      {std::string(kBin), "--address-pool", "127.0.0.1,127.0.0.2", "--ensure-class", "morv",
       "--cert-dir", (dir.path() / "certs").string(), "--health-probe-bind-address", "127.0.0.1:0",
       "--metrics-bind-address", "127.0.0.1:0"},
      SpawnOptions{
          .env = {"KUBECONFIG=" + kubeconfig(dir, api.url()), "NO_COLOR=1", "SPDLOG_LEVEL=debug"}});
  ASSERT_TRUE(eventually([&] { return who_at("127.0.0.1", port, "one.test") == "200 a"; }))
      << gateway.output();

  const std::map<std::string, std::string> gateways{{"gw-a", "127.0.0.1"}, {"gw-b", "127.0.0.2"}};
  struct Step {
    const char* what;
    std::function<void()> change;
    // Host -> the Gateway that serves it ("*": every one); every other Gateway answers it 404.
    std::map<std::string, std::string> served;
    std::map<std::string, std::vector<std::string>> parents;  // by route
    std::map<std::string, std::int64_t> attached;             // by Gateway
  };
  const std::string accepted = "True Accepted: Route accepted";
  const std::vector<Step> steps = {
      {"a route comes on the other Gateway",
       [&] { api.upsert("httproutes", host_route("two", "two.test", {"gw-b"})); },
       {{"one.test", "gw-a"}, {"two.test", "gw-b"}},
       {{"one", {"gw-a: " + accepted}}, {"two", {"gw-b: " + accepted}}},
       {{"gw-a", 1}, {"gw-b", 1}}},
      {"it changes its hostname",
       [&] { api.upsert("httproutes", host_route("two", "three.test", {"gw-b"})); },
       {{"one.test", "gw-a"}, {"two.test", ""}, {"three.test", "gw-b"}},
       {{"two", {"gw-b: " + accepted}}},
       {{"gw-a", 1}, {"gw-b", 1}}},
      {"it moves to the first Gateway",
       [&] { api.upsert("httproutes", host_route("two", "three.test", {"gw-a"})); },
       {{"one.test", "gw-a"}, {"three.test", "gw-a"}},
       {{"two", {"gw-a: " + accepted}}},
       {{"gw-a", 2}, {"gw-b", 0}}},
      {"a route names a missing Gateway beside one that exists",
       [&] {
         api.upsert("httproutes", host_route("four", "four.test", {"missing", "gw-b"}));
       },
       {{"four.test", "gw-b"}, {"three.test", "gw-a"}},
       {{"four", {"gw-b: " + accepted}}},
       {{"gw-a", 2}, {"gw-b", 1}}},
      {"a route comes on both Gateways",
       [&] {
         api.upsert("httproutes", host_route("both", "both.test", {"gw-b", "gw-a"}));
       },
       {{"both.test", "*"}, {"three.test", "gw-a"}},
       {{"both", {"gw-a: " + accepted, "gw-b: " + accepted}}},
       {{"gw-a", 3}, {"gw-b", 2}}},
      {"a route of one of them goes",
       [&] { api.remove("httproutes", "default", "one"); },
       {{"one.test", ""}, {"three.test", "gw-a"}, {"four.test", "gw-b"}, {"both.test", "*"}},
       {{"two", {"gw-a: " + accepted}},
        {"four", {"gw-b: " + accepted}},
        {"both", {"gw-a: " + accepted, "gw-b: " + accepted}}},
       {{"gw-a", 2}, {"gw-b", 2}}},
  };
  for (const Step& step : steps) {
    step.change();
    for (const auto& [host, at] : step.served) {
      for (const auto& [name, address] : gateways) {
        const std::string expected = name == at || at == "*" ? "200 a" : "404";
        EXPECT_TRUE(eventually([&] {
          return who_at(address, port, host).substr(0, expected.size()) == expected;
        })) << step.what
            << ": " << host << " at " << name << " answers " << who_at(address, port, host)
            << ", not " << expected;
      }
    }
    for (const auto& [route, parents] : step.parents) {
      EXPECT_TRUE(eventually([&] { return route_parents(api, route) == parents; }))
          << step.what << ": route " << route << " " << ::testing::PrintToString(parents)
          << " != " << ::testing::PrintToString(route_parents(api, route));
    }
    for (const auto& [name, count] : step.attached) {
      EXPECT_TRUE(eventually([&] { return attached_routes(api, name) == count; }))
          << step.what << ": " << name << " attaches " << attached_routes(api, name) << ", not "
          << count;
    }
  }
  // The changes went the short way.
  EXPECT_NE(gateway.output().find("only routes changed; their Gateways lowered again"),
            std::string::npos)
      << gateway.output();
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
}  // namespace morv_gateway::gateway_churn_test
