// The morv-gateway executable as an operator runs it: its probe and metrics endpoints, two
// instances sharing one leader Lease, its log level, the back-off of its retries and the report
// of a broken kubeconfig.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "morv_ir/version.hpp"
#include "testing/kube_api/server.hpp"
#include "testing/process.hpp"
#include "testing/support/gateway_process_support.hpp"
#include "testing/support/process_test_support.hpp"
#include "testing/support/reserved_port.hpp"

namespace morv_gateway::gateway_ops_test {
namespace {

namespace json = boost::json;
using morv_testing::Child;
using morv_testing::SpawnOptions;
using morv_testing::TempDir;
using morv_testing::kube_api::ApiServer;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kOpsBin = MORV_GATEWAY_BIN;

using morv_testing::gateway_process::object_meta;
using morv_testing::gateway_process::write_kubeconfig;

struct Fetched {
  int status = 0;  // 0: no answer
  std::string body;
};

// A GET with curl.
Fetched ops_get_at(std::string_view host, std::uint16_t port, std::string_view path) {
  const auto result = morv_testing::run(
      {"curl", "-s", "--max-time", "10", "-o", "-", "-w", "\n%{http_code}",
       "http://" + std::string(host) + ":" + std::to_string(port) + std::string(path)});
  const std::size_t cut = result.output.rfind('\n');
  if (cut == std::string::npos) return {};
  return Fetched{std::atoi(result.output.c_str() + cut + 1), result.output.substr(0, cut)};
}

Fetched ops_get(std::uint16_t port, std::string_view path) {
  return ops_get_at("127.0.0.1", port, path);
}

// Checks `done` until it holds or `limit` passes.
bool ops_eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  const auto deadline = SteadyClock::now() + limit;
  while (!done()) {
    if (SteadyClock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The value of the sample of `name` whose labels include every one of `labels` (`k="v"` each).
std::optional<double> sample(const std::string& text, std::string_view name,
                             const std::vector<std::string>& labels = {}) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (!line.starts_with(name)) continue;
    const std::string_view rest = line.substr(name.size());
    if (!rest.starts_with('{') && !rest.starts_with(' ')) continue;
    const bool all = std::ranges::all_of(
        labels, [&](const std::string& l) { return rest.find(l) != std::string_view::npos; });
    if (!all) continue;
    return std::stod(std::string(line.substr(line.rfind(' ') + 1)));
  }
  return std::nullopt;
}

// A socket listening on 127.0.0.1 at a free port, as another process would hold it.
struct HeldPort {
  int fd = -1;
  std::uint16_t port = 0;
  HeldPort() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 1) != 0) {
      return;
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~HeldPort() { ::close(fd); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
};

std::string loopback_host_port(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

TEST(GatewayOps, ProbesAndMetricsFollowTheControllerAndTheTraffic) {
  TempDir dir;
  dir.write("site/hello.txt", "hello\n");
  Child backend =
      Child::spawn({std::string(morv_testing::kPython), "-u", "-m", "http.server", "0", "--bind",
                    "127.0.0.1", "--directory", (dir.path() / "site").string()});
  const auto serving = backend.wait_line("Serving HTTP on 127.0.0.1 port ");
  ASSERT_TRUE(serving) << backend.output();
  const auto backend_port = static_cast<std::uint16_t>(std::stoi(*serving));

  ApiServer api;
  const std::uint16_t port = morv_testing::reserved_port();
  morv_testing::gateway_process::add_web_gateway(api, port, backend_port);
  // Until HTTPRoutes, which the controller cannot do without, are served the caches cannot sync.
  api.set_served("httproutes", false);

  // The probes take port 0 and say which port they got; the metrics, on the same address, would
  // share the probes' endpoint.
  const std::uint16_t metrics = morv_testing::reserved_port();
  Child gateway = Child::spawn(
      {std::string(kOpsBin), "--address-pool", "127.0.0.1", "--cert-dir",
       (dir.path() / "certs").string(), "--health-probe-bind-address", loopback_host_port(0),
       "--metrics-bind-address", loopback_host_port(metrics)},
      SpawnOptions{.env = {"KUBECONFIG=" + write_kubeconfig(dir, api.url()), "NO_COLOR=1"}});
  const std::uint16_t probes = morv_testing::gateway_process::endpoint_port(gateway, "probes");
  ASSERT_NE(probes, 0) << gateway.output();

  ASSERT_TRUE(ops_eventually([&] { return ops_get(probes, "/healthz").status == 200; }))
      << gateway.output();
  // Alive but not ready: one watch keeps failing, and is counted.
  ASSERT_TRUE(ops_eventually([&] {
    return sample(ops_get(metrics, "/metrics").body, "morv_gateway_watch_errors_total",
                  {R"(resource="httproutes")"})
               .value_or(0) >= 1;
  })) << gateway.output();
  const Fetched unready = ops_get(probes, "/readyz");
  EXPECT_EQ(unready.status, 503) << unready.body;
  EXPECT_NE(unready.body.find("caches"), std::string::npos) << unready.body;
  EXPECT_EQ(ops_get(probes, "/metrics").status, 404) << "the metrics have a port of their own";
  EXPECT_EQ(ops_get(metrics, "/nothing").status, 404);

  api.set_served("httproutes", true);
  ASSERT_TRUE(ops_eventually([&] { return ops_get(probes, "/readyz").status == 200; }))
      << gateway.output();
  ASSERT_TRUE(morv_testing::wait_port(port, 30s)) << gateway.output();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ops_get(port, "/hello.txt").status, 200) << gateway.output();
  }
  EXPECT_EQ(ops_get(port, "/missing").status, 404);

  const Fetched scraped = ops_get(metrics, "/metrics");
  ASSERT_EQ(scraped.status, 200);
  const std::string& text = scraped.body;
  const std::vector<std::string> listener = {R"(gateway="default/gw")", R"(listener="http")",
                                             R"(address=")" + loopback_host_port(port) + R"(")"};
  auto with = [&](std::string extra) {
    auto labels = listener;
    labels.push_back(std::move(extra));
    return labels;
  };
  EXPECT_EQ(sample(text, "morv_gateway_requests_total", with(R"(code="2xx")")), 3) << text;
  EXPECT_EQ(sample(text, "morv_gateway_requests_total", with(R"(code="4xx")")), 1) << text;
  EXPECT_EQ(sample(text, "morv_gateway_upstream_attempts_total", {R"(backend="default/web:80")"}),
            4)
      << text;
  EXPECT_EQ(sample(text, "morv_gateway_upstream_failures_total", {R"(backend="default/web:80")"}),
            0)
      << text;
  EXPECT_TRUE(sample(text, "morv_gateway_active_connections", {R"(protocol="http1")"})) << text;
  EXPECT_GE(sample(text, "morv_gateway_config_generations_applied_total").value_or(0), 1) << text;
  EXPECT_EQ(sample(text, "morv_gateway_programming_failures_total"), 0) << text;
  EXPECT_EQ(sample(text, "morv_gateway_certificate_reloads_total"), 0) << text;
  EXPECT_EQ(sample(text, "morv_gateway_certificate_reload_failures_total"), 0) << text;
  EXPECT_EQ(sample(text, "morv_gateway_leader"), 1) << text;
  EXPECT_EQ(sample(text, "morv_gateway_build_info",
                   {"version=\"" + std::string(morv_ir::build()) + "\""}),
            1)
      << text;
  EXPECT_NE(text.find("# TYPE morv_gateway_requests_total counter"), std::string::npos) << text;

  // A request with another method is refused, and the connection loop is the data plane's.
  const auto posted = morv_testing::run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                         "-X", "POST", "http://" + loopback_host_port(probes) + "/healthz"});
  EXPECT_EQ(posted.output, "405");
}

// The Gateway listener conditions, by listener name, of default/gw; empty until written.
json::object listener_conditions(const ApiServer& api) {
  json::object out;
  const auto gw = api.get("gateways", "default", "gw");
  if (!gw || !gw->contains("status")) return out;
  const auto* listeners = gw->at("status").as_object().if_contains("listeners");
  if (listeners == nullptr) return out;
  for (const auto& l : listeners->as_array()) out[l.at("name").as_string()] = l.at("conditions");
  return out;
}

// The probes and the metrics never take a port from a Gateway: by default they bind the pod's
// own address (POD_IP, from the downward API) on ports of their own, so a Gateway address
// serves its listener on those ports; and a listener whose port an endpoint bound on every
// address does hold says which endpoint holds it.
TEST(GatewayOps, TheEndpointsTakeNoGatewayPort) {
  TempDir dir;
  {
    ApiServer api;
    // 127.0.0.57 stands for the pod's address, 127.0.0.58 for a pool address of the node.
    morv_testing::gateway_process::add_web_gateway(api, 9080, morv_testing::reserved_port());
    Child gateway =
        Child::spawn({std::string(kOpsBin), "--address-pool", "127.0.0.58", "--cert-dir",
                      (dir.path() / "certs").string()},
                     SpawnOptions{.env = {"KUBECONFIG=" + write_kubeconfig(dir, api.url()),
                                          "NO_COLOR=1", "POD_IP=127.0.0.57"}});
    ASSERT_TRUE(ops_eventually([&] {
      return ops_get_at("127.0.0.57", 9081, "/readyz").status == 200;
    })) << gateway.output();
    const Fetched scraped = ops_get_at("127.0.0.57", 9080, "/metrics");
    EXPECT_EQ(scraped.status, 200) << gateway.output();
    EXPECT_TRUE(sample(scraped.body, "morv_gateway_build_info")) << scraped.body;
    // The Gateway's listener on the metrics port is served, and answers as the Gateway does.
    ASSERT_TRUE(ops_eventually([&] {
      const auto listeners = listener_conditions(api);
      return listeners.contains("http") &&
             process_test::condition_of(listeners.at("http"), "Programmed").starts_with("True");
    })) << gateway.output();
    const Fetched through = ops_get_at("127.0.0.58", 9080, "/metrics");
    EXPECT_NE(through.status, 0);
    EXPECT_EQ(through.body.find("morv_gateway_build_info"), std::string::npos) << through.body;
    EXPECT_EQ(ops_get_at("127.0.0.58", 9081, "/healthz").status, 0);
  }
  {
    // An operator's choice of every address: the listener on that port is not served, and its
    // condition names the endpoint that holds the port.
    ApiServer api;
    const std::uint16_t metrics = morv_testing::reserved_port();
    morv_testing::gateway_process::add_web_gateway(api, metrics, morv_testing::reserved_port());
    Child gateway = Child::spawn(
        {std::string(kOpsBin), "--address-pool", "127.0.0.58", "--cert-dir",
         (dir.path() / "certs2").string(), "--health-probe-bind-address", "0",
         "--metrics-bind-address=:" + std::to_string(metrics)},
        SpawnOptions{.env = {"KUBECONFIG=" + write_kubeconfig(dir, api.url()), "NO_COLOR=1"}});
    const std::string held_by =
        "; the port is held by this gateway's own endpoint "
        "--metrics-bind-address 0.0.0.0:" +
        std::to_string(metrics);
    ASSERT_TRUE(ops_eventually([&] {
      const auto listeners = listener_conditions(api);
      return listeners.contains("http") &&
             process_test::condition_of(listeners.at("http"), "Programmed").ends_with(held_by);
    })) << json::serialize(listener_conditions(api))
        << gateway.output();
    EXPECT_TRUE(process_test::condition_of(listener_conditions(api).at("http"), "Programmed")
                    .starts_with("False Pending: listener not served yet: cannot bind "
                                 "127.0.0.58:" +
                                 std::to_string(metrics) + ": "))
        << json::serialize(listener_conditions(api));
  }
}

// `kubectl port-forward` connects to the pod's loopback: in Service mode the probes and the
// metrics answer there as well as on the pod's address (127.0.0.57 stands for it), on the same
// ports. In the address-pool mode the pod shares the node's loopback, and they stay off it.
TEST(GatewayOps, InServiceModeTheEndpointsAlsoAnswerOnThePodsLoopback) {
  struct Mode {
    std::string name;
    std::vector<std::string> args;
    bool on_loopback;
  };
  const std::uint16_t internal = morv_testing::reserved_ports(8);
  const std::vector<Mode> modes = {
      {"Service mode",
       {"--gateway-service", "ClusterIP", "--gateway-service-ports",
        std::to_string(internal) + "-" + std::to_string(internal + 7),
        "--gateway-service-address", "127.0.0.57"},
       true},
      {"address-pool mode", {"--address-pool", "127.0.0.58"}, false},
  };
  for (const Mode& mode : modes) {
    TempDir dir;
    ApiServer api;
    const std::uint16_t probes = morv_testing::reserved_port();
    const std::uint16_t metrics = morv_testing::reserved_port();
    std::vector<std::string> argv = {std::string(kOpsBin), "--cert-dir",
                                     (dir.path() / "certs").string(),
                                     "--health-probe-bind-address",
                                     "127.0.0.57:" + std::to_string(probes),
                                     "--metrics-bind-address",
                                     "127.0.0.57:" + std::to_string(metrics)};
    argv.insert(argv.end(), mode.args.begin(), mode.args.end());
    Child gateway = Child::spawn(
        argv, SpawnOptions{.env = {"KUBECONFIG=" + write_kubeconfig(dir, api.url()), "NO_COLOR=1",
                                   "POD_IP=127.0.0.57", "POD_NAMESPACE=default"}});
    ASSERT_TRUE(ops_eventually([&] {
      return ops_get_at("127.0.0.57", probes, "/healthz").status == 200;
    })) << mode.name << "\n"
        << gateway.output();
    EXPECT_EQ(ops_get_at("127.0.0.57", metrics, "/metrics").status, 200) << mode.name;
    if (mode.on_loopback) {
      EXPECT_EQ(ops_get_at("127.0.0.1", probes, "/healthz").status, 200)
          << mode.name << "\n"
          << gateway.output();
      EXPECT_NE(ops_get_at("127.0.0.1", probes, "/readyz").status, 0) << mode.name;
      const Fetched scraped = ops_get_at("127.0.0.1", metrics, "/metrics");
      EXPECT_EQ(scraped.status, 200) << mode.name;
      EXPECT_TRUE(sample(scraped.body, "morv_gateway_build_info")) << scraped.body;
    } else {
      EXPECT_EQ(ops_get_at("127.0.0.1", probes, "/healthz").status, 0) << mode.name;
      EXPECT_EQ(ops_get_at("127.0.0.1", metrics, "/metrics").status, 0) << mode.name;
    }
    EXPECT_EQ(gateway.output().find(" ERROR "), std::string::npos)
        << mode.name << "\n"
        << gateway.output();
  }
}

// Without the namespace of its Lease an instance can never lead, so it writes no status: it
// says so in an ERROR line naming the namespace and in its readiness, until the namespace is
// there. The namespace comes from --leader-election-namespace before POD_NAMESPACE.
TEST(GatewayOps, AMissingLeaseNamespaceIsLoud) {
  TempDir dir;
  ApiServer api;
  morv_testing::gateway_process::add_web_gateway(api, morv_testing::reserved_port(),
                                                 morv_testing::reserved_port());
  // The server answers a create in a namespace that does not exist with 404.
  const std::string leases = "/apis/coordination.k8s.io/v1/namespaces/edge/leases";
  api.add_fault(morv_testing::kube_api::Fault{"POST", leases, std::nullopt,
                                              morv_testing::kube_api::Fault::Action::Status, 404});
  Child gateway = Child::spawn(
      {std::string(kOpsBin), "--address-pool", "127.0.0.1", "--cert-dir",
       (dir.path() / "certs").string(), "--ensure-class", "morv", "--health-probe-bind-address",
       loopback_host_port(0), "--metrics-bind-address", "0", "--leader-election-namespace=edge"},
      SpawnOptions{.env = {"KUBECONFIG=" + write_kubeconfig(dir, api.url()), "NO_COLOR=1",
                           "POD_NAMESPACE=elsewhere", "MORV_LEASE_TIMINGS=1500,1000,200"}});
  const std::uint16_t probes = morv_testing::gateway_process::endpoint_port(gateway, "probes");
  ASSERT_NE(probes, 0) << gateway.output();
  ASSERT_TRUE(gateway.wait_output("cannot take the leader lease", 30s)) << gateway.output();
  const std::string out = gateway.output();
  const std::size_t line = out.find("cannot take the leader lease");
  const std::string text =
      out.substr(out.rfind('\n', line) + 1, out.find('\n', line) - out.rfind('\n', line) - 1);
  EXPECT_NE(text.find("ERROR"), std::string::npos) << text;
  EXPECT_NE(text.find("namespace=edge"), std::string::npos) << text;
  // Caches synced and a pass done: only the Lease keeps it from being ready.
  ASSERT_TRUE(gateway.wait_output("caches synced", 30s)) << gateway.output();
  ASSERT_TRUE(ops_eventually([&] {
    const Fetched ready = ops_get(probes, "/readyz");
    return ready.status == 503 && ready.body.find("\"edge\"") != std::string::npos;
  })) << ops_get(probes, "/readyz").body;
  EXPECT_EQ(ops_get(probes, "/readyz").body,
            "not ready: the namespace \"edge\" of the leader Lease does not exist; set "
            "POD_NAMESPACE or --leader-election-namespace\n");
  EXPECT_FALSE(api.get("gateways", "default", "gw")->contains("status") &&
               api.get("gateways", "default", "gw")->at("status").as_object().contains("addresses"))
      << "no status is written without the Lease";

  // The namespace comes: the instance leads, writes, and is ready.
  api.clear_faults();
  ASSERT_TRUE(gateway.wait_output("became the leader", 30s)) << gateway.output();
  EXPECT_TRUE(api.get("leases", "edge", "morv.dev-gateway-controller"));
  EXPECT_TRUE(ops_eventually([&] { return ops_get(probes, "/readyz").status == 200; }))
      << ops_get(probes, "/readyz").body;
}

// A scrape follows what is served: the series of a backend go with its route and those of a
// Gateway with the Gateway, and a Gateway that comes to its address counts from nothing; it shows
// whether each listener's address is bound, the status writes that failed and the process's own
// figures.
TEST(GatewayOps, MetricsFollowWhatIsServed) {
  TempDir dir;
  ApiServer api;
  const std::uint16_t port = morv_testing::reserved_port();
  morv_testing::gateway_process::add_web_gateway(api, port, morv_testing::reserved_port());
  api.add_fault(morv_testing::kube_api::Fault{
      "PATCH", "/apis/gateway.networking.k8s.io/v1/namespaces/default/httproutes/web/status",
      std::nullopt, morv_testing::kube_api::Fault::Action::Status, 500});
  const std::uint16_t metrics = morv_testing::reserved_port();
  Child gateway = Child::spawn(
      {std::string(kOpsBin), "--address-pool", "127.0.0.1", "--cert-dir",
       (dir.path() / "certs").string(), "--health-probe-bind-address", "0",
       "--metrics-bind-address", loopback_host_port(metrics)},
      SpawnOptions{.env = {"KUBECONFIG=" + write_kubeconfig(dir, api.url()), "NO_COLOR=1"}});
  const std::vector<std::string> listener = {R"(gateway="default/gw")", R"(listener="http")",
                                             R"(address=")" + loopback_host_port(port) + R"(")"};
  ASSERT_TRUE(ops_eventually([&] {
    return sample(ops_get(metrics, "/metrics").body, "morv_gateway_listener_bound", listener) == 1;
  })) << ops_get(metrics, "/metrics").body
      << gateway.output();
  // The backend does not answer: an attempt and a failure of its Service.
  EXPECT_EQ(ops_get(port, "/").status, 502);
  const std::vector<std::string> backend = {R"(backend="default/web:80")"};
  ASSERT_TRUE(ops_eventually([&] {
    const std::string text = ops_get(metrics, "/metrics").body;
    return sample(text, "morv_gateway_upstream_attempts_total", backend) >= 1 &&
           sample(text, "morv_gateway_status_write_failures_total", {R"(kind="httproute")"})
                   .value_or(0) >= 1;
  })) << ops_get(metrics, "/metrics").body;
  const std::string text = ops_get(metrics, "/metrics").body;
  EXPECT_EQ(sample(text, "morv_gateway_upstream_failures_total", backend), 1) << text;
  // The 502 was timed, in the series of its Gateway and status class.
  const std::vector<std::string> took = {R"(gateway="default/gw")", R"(code="5xx")"};
  EXPECT_EQ(sample(text, "morv_gateway_request_duration_seconds_count", took), 1) << text;
  EXPECT_EQ(sample(text, "morv_gateway_request_duration_seconds_bucket",
                   {took[0], took[1], R"(le="+Inf")"}),
            1)
      << text;
  for (std::string_view name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                                "process_virtual_memory_bytes", "process_open_fds",
                                "process_max_fds", "process_start_time_seconds"}) {
    EXPECT_GT(sample(text, name).value_or(0), 0) << name << "\n" << text;
  }
  EXPECT_NE(text.find("# TYPE process_cpu_seconds_total counter"), std::string::npos) << text;

  // The route goes, and its backend's series with it.
  ASSERT_TRUE(api.remove("httproutes", "default", "web"));
  EXPECT_TRUE(ops_eventually([&] {
    return ops_get(metrics, "/metrics").body.find("default/web:80") == std::string::npos;
  })) << ops_get(metrics, "/metrics").body;

  // The Gateway goes, and every series of it: requests, durations, binds.
  ASSERT_TRUE(api.remove("gateways", "default", "gw"));
  EXPECT_TRUE(ops_eventually([&] {
    return ops_get(metrics, "/metrics").body.find(R"(gateway="default/gw")") == std::string::npos;
  })) << ops_get(metrics, "/metrics").body;
  // Another Gateway takes the pool's address and the port: its series start from nothing.
  api.upsert("gateways",
             json::object{
                 {"metadata", object_meta("default", "next")},
                 {"spec",
                  {{"gatewayClassName", "morv"},
                   {"listeners", json::array{json::object{
                                     {"name", "http"}, {"port", port}, {"protocol", "HTTP"}}}}}}});
  const std::vector<std::string> next = {R"(gateway="default/next")", R"(listener="http")",
                                         R"(address=")" + loopback_host_port(port) + R"(")"};
  ASSERT_TRUE(ops_eventually([&] {
    return sample(ops_get(metrics, "/metrics").body, "morv_gateway_listener_bound", next) == 1;
  })) << ops_get(metrics, "/metrics").body
      << gateway.output();
  EXPECT_EQ(ops_get(port, "/").status, 404);
  const std::string after = ops_get(metrics, "/metrics").body;
  auto next_with = [&](std::string extra) {
    auto labels = next;
    labels.push_back(std::move(extra));
    return labels;
  };
  EXPECT_EQ(sample(after, "morv_gateway_requests_total", next_with(R"(code="4xx")")), 1) << after;
  EXPECT_FALSE(sample(after, "morv_gateway_requests_total", next_with(R"(code="5xx")"))) << after;
  EXPECT_EQ(sample(after, "morv_gateway_request_duration_seconds_count",
                   {R"(gateway="default/next")", R"(code="4xx")"}),
            1)
      << after;
  EXPECT_FALSE(sample(after, "morv_gateway_request_duration_seconds_count",
                      {R"(gateway="default/next")", R"(code="5xx")"}))
      << after;
}

TEST(GatewayOps, TheStandbyTakesOverWhenTheLeaderIsKilled) {
  TempDir dir;
  ApiServer api;
  const std::uint16_t port = morv_testing::reserved_port();
  morv_testing::gateway_process::add_web_gateway(api, port, morv_testing::reserved_port());
  const std::string kubeconfig = write_kubeconfig(dir, api.url());
  // Short timings, so that the Lease of a killed leader runs out within a second or two.
  const std::vector<std::string> env = {"KUBECONFIG=" + kubeconfig, "NO_COLOR=1",
                                        "POD_NAMESPACE=gateways",
                                        "MORV_LEASE_TIMINGS=1500,1000,200"};
  struct Instance {
    Child child;
    std::uint16_t probes;
  };
  const auto start = [&](std::string_view name) {
    Child child = Child::spawn({std::string(kOpsBin), "--address-pool", "127.0.0.1", "--cert-dir",
                                (dir.path() / name).string(), "--health-probe-bind-address",
                                loopback_host_port(0), "--metrics-bind-address", "0"},
                               SpawnOptions{.env = env});
    const std::uint16_t probes = morv_testing::gateway_process::endpoint_port(child, "probes");
    return Instance{std::move(child), probes};
  };
  const auto holder = [&]() -> std::string {
    const auto lease = api.get("leases", "gateways", "morv.dev-gateway-controller");
    if (!lease) return "";
    const auto* h = lease->at("spec").as_object().if_contains("holderIdentity");
    return h != nullptr && h->is_string() ? std::string(h->as_string()) : "";
  };
  const auto programmed = [&]() -> std::string {
    const auto gw = api.get("gateways", "default", "gw");
    if (!gw || !gw->contains("status")) return "";
    for (const auto& c : gw->at("status").at("conditions").as_array()) {
      if (c.at("type") == "Programmed") return std::string(c.at("status").as_string());
    }
    return "";
  };

  Instance first = start("first");
  ASSERT_TRUE(first.child.wait_output("became the leader", 60s)) << first.child.output();
  ASSERT_TRUE(ops_eventually([&] { return programmed() == "True"; })) << first.child.output();
  const std::string first_identity = holder();
  ASSERT_FALSE(first_identity.empty());

  // The standby runs its passes (it is ready once one is done) but writes nothing: the status
  // the leader wrote stands, though the standby cannot bind the address the leader holds.
  Instance second = start("second");
  ASSERT_TRUE(ops_eventually([&] { return ops_get(second.probes, "/readyz").status == 200; }))
      << second.child.output();
  ASSERT_TRUE(second.child.wait_output("another instance holds the leader lease", 30s))
      << second.child.output();
  EXPECT_EQ(holder(), first_identity);
  EXPECT_EQ(programmed(), "True") << second.child.output();
  EXPECT_EQ(second.child.output().find("became the leader"), std::string::npos);

  const auto killed = SteadyClock::now();
  first.child.signal(SIGKILL);
  ASSERT_TRUE(first.child.wait(30s));
  ASSERT_TRUE(second.child.wait_output("became the leader", 30s)) << second.child.output();
  EXPECT_LT(SteadyClock::now() - killed, 30s);
  const std::string second_identity = holder();
  EXPECT_NE(second_identity, first_identity);
  EXPECT_NE(second.child.output().find(second_identity), std::string::npos);
  // The new leader serves the address and says so.
  ASSERT_TRUE(morv_testing::wait_port(port, 30s)) << second.child.output();
  ASSERT_TRUE(ops_eventually([&] { return programmed() == "True"; })) << second.child.output();
  const auto lease = api.get("leases", "gateways", "morv.dev-gateway-controller");
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->at("spec").at("leaseTransitions"), 1) << *lease;
}

// A clean stop hands the Lease back, so that the standby does not wait for it to run out.
TEST(GatewayOps, AStoppedLeaderHandsTheLeaseBack) {
  TempDir dir;
  ApiServer api;
  morv_testing::gateway_process::add_web_gateway(api, morv_testing::reserved_port(),
                                                 morv_testing::reserved_port());
  // A Lease so long that the standby could not take it over within the test otherwise.
  const std::vector<std::string> env = {"KUBECONFIG=" + write_kubeconfig(dir, api.url()),
                                        "NO_COLOR=1", "MORV_LEASE_TIMINGS=600000,400000,200"};
  const auto spawn = [&](std::string_view name) {
    return Child::spawn({std::string(kOpsBin), "--address-pool", "127.0.0.1", "--cert-dir",
                         (dir.path() / name).string(), "--health-probe-bind-address", "0",
                         "--metrics-bind-address", "0"},
                        SpawnOptions{.env = env});
  };
  Child first = spawn("first");
  ASSERT_TRUE(first.wait_output("became the leader", 60s)) << first.output();
  Child second = spawn("second");
  ASSERT_TRUE(second.wait_output("another instance holds the leader lease", 60s))
      << second.output();
  first.signal(SIGTERM);
  ASSERT_TRUE(first.wait(30s));
  EXPECT_TRUE(second.wait_output("became the leader", 30s)) << second.output();
  const auto lease = api.get("leases", "morv-system", "morv.dev-gateway-controller");
  ASSERT_TRUE(lease) << "the Lease lives in morv-system without POD_NAMESPACE";
}

TEST(GatewayOps, TheLogLevelFollowsSpdlogNames) {
  struct Case {
    std::string level;
    bool errors;         // ERROR lines ("could not serve the endpoint")
    bool warnings;       // WARN lines ("watch error")
    bool infos;          // INFO lines ("morv-gateway starting")
    std::string notice;  // the one line on standard error; empty: none
  };
  const std::vector<Case> cases = {
      {"warning", true, true, false, ""},
      {"err", true, false, false, ""},
      {"critical", true, false, false, ""},
      {"info,morv_k8s=warning", true, true, true, ""},
      {"off", false, false, false, "SPDLOG_LEVEL turns every log line off"},
      {"", false, false, false, "SPDLOG_LEVEL turns every log line off"},
      {"morv_proxy", false, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("SPDLOG_LEVEL=" + c.level);
    TempDir dir;
    ApiServer api;
    api.set_served("httproutes", false);
    // The probes' port is held: binding it fails, which is an ERROR line.
    HeldPort held;
    ASSERT_NE(held.port, 0);
    const std::uint16_t metrics = morv_testing::reserved_port();
    Child gateway = Child::spawn(
        {std::string(kOpsBin), "--address-pool", "127.0.0.1", "--health-probe-bind-address",
         loopback_host_port(held.port), "--metrics-bind-address", loopback_host_port(metrics)},
        SpawnOptions{.env = {"KUBECONFIG=" + write_kubeconfig(dir, api.url()), "NO_COLOR=1",
                             "SPDLOG_LEVEL=" + c.level}});
    // Once the failed watch is counted, its line has been written if the level allows it; the
    // probes' first bind came before the metrics endpoint answered.
    ASSERT_TRUE(ops_eventually([&] {
      return sample(ops_get(metrics, "/metrics").body, "morv_gateway_watch_errors_total")
                 .value_or(0) >= 1;
    })) << gateway.output();
    const std::string out = gateway.output();
    EXPECT_EQ(out.find("could not serve the endpoint") != std::string::npos, c.errors) << out;
    EXPECT_EQ(out.find("watch error") != std::string::npos, c.warnings) << out;
    EXPECT_EQ(out.find("morv-gateway starting") != std::string::npos, c.infos) << out;
    if (c.notice.empty()) {
      EXPECT_EQ(out.find("SPDLOG_LEVEL"), std::string::npos) << out;
    } else {
      EXPECT_EQ(morv_testing::gateway_process::occurrences(out, c.notice), 1u) << out;
    }
  }
}

// A filter that cannot be read stops start-up as a bad flag does, naming what it could not
// read: a misspelt level would otherwise silence every line, errors included.
TEST(GatewayOps, AnUnknownLogLevelStopsStartUp) {
  TempDir dir;
  ApiServer api;
  for (std::string_view level : {"dbug", "info,warnnig", "info,morv_proxy=loud"}) {
    SCOPED_TRACE(level);
    const auto ran = morv_testing::run(
        {std::string(kOpsBin), "--address-pool", "127.0.0.1", "--metrics-bind-address", "0",
         "--health-probe-bind-address", "0"},
        SpawnOptions{.env = {"KUBECONFIG=" + write_kubeconfig(dir, api.url()), "NO_COLOR=1",
                             "SPDLOG_LEVEL=" + std::string(level)}});
    EXPECT_EQ(ran.status, 2) << ran.output;
    const std::string part(level.substr(level.find(',') + 1));
    EXPECT_TRUE(
        ran.output.starts_with("morv-gateway: SPDLOG_LEVEL: \"" + part + "\" is not a level"))
        << ran.output;
    EXPECT_EQ(ran.output.find("morv-gateway starting"), std::string::npos) << ran.output;
  }
}

// Consecutive failures of one watch, and of one listener's bind, are spaced ever further apart;
// the first watch error names the server, once.
TEST(GatewayOps, RetriesBackOff) {
  std::mutex mu;
  std::vector<SteadyClock::time_point> lists;
  morv_testing::kube_api::Options options;
  options.on_request = [&](const morv_testing::kube_api::Request& r) {
    if (r.path == "/apis/gateway.networking.k8s.io/v1/httproutes") {
      std::lock_guard lock(mu);
      lists.push_back(SteadyClock::now());
    }
  };
  ApiServer api(options);
  HeldPort held;
  ASSERT_NE(held.port, 0);
  morv_testing::gateway_process::add_web_gateway(api, held.port, morv_testing::reserved_port());
  api.set_served("httproutes", false);
  TempDir dir;
  Child gateway = Child::spawn(
      {std::string(kOpsBin), "--address-pool", "127.0.0.1", "--cert-dir",
       (dir.path() / "certs").string(), "--health-probe-bind-address", "0",
       "--metrics-bind-address", "0"},
      SpawnOptions{.env = {"KUBECONFIG=" + write_kubeconfig(dir, api.url()), "NO_COLOR=1"}});

  // Six failed lists: five delays of 100, 200, 400, 800 and 1600 ms at least. The last is
  // checked with room for a late arrival of the one before; a fixed spacing would fail it.
  ASSERT_TRUE(ops_eventually([&] {
    std::lock_guard lock(mu);
    return lists.size() >= 6;
  })) << gateway.output();
  {
    std::lock_guard lock(mu);
    EXPECT_GE(lists[5] - lists[4], 1400ms);
    EXPECT_GE(lists[5] - lists[0], 2800ms);
  }
  const std::string out = gateway.output();
  EXPECT_EQ(morv_testing::gateway_process::occurrences(out, "server=" + api.url()), 1u) << out;
  const auto first_error = out.find("watch error");
  ASSERT_NE(first_error, std::string::npos);
  EXPECT_LT(first_error, out.find("server=" + api.url())) << out;
  EXPECT_EQ(out.find('\n', first_error), out.find('\n', out.find("server=" + api.url())))
      << "the server is named in the first watch error\n"
      << out;

  // HTTPRoutes come: the caches sync, and the listener cannot bind its held port. Its
  // lines come 100, 200, 400 ms ... apart, whatever the retries in between.
  api.set_served("httproutes", true);
  std::vector<SteadyClock::time_point> binds;
  ASSERT_TRUE(ops_eventually(
      [&] {
        const std::size_t seen =
            morv_testing::gateway_process::occurrences(gateway.output(), "bind failed; retrying");
        while (binds.size() < seen) binds.push_back(SteadyClock::now());
        return binds.size() >= 5;
      },
      90s))
      << gateway.output();
  // Lines 1 to 4 come at least 200, 400 and 800 ms apart (the retries themselves every 200 ms);
  // the bounds leave room for lines seen a poll late.
  EXPECT_GE(binds[4] - binds[3], 600ms);
  EXPECT_GE(binds[4] - binds[1], 1000ms);
}

TEST(GatewayOps, ABrokenKubeconfigIsNamedAsSuch) {
  TempDir dir;
  const auto garbled = dir.write("garbled", "clusters: [unclosed\n");
  std::filesystem::create_directories(dir.path() / "folder");
  for (const std::string& path : {garbled.string(), (dir.path() / "folder").string()}) {
    SCOPED_TRACE(path);
    const auto ran = morv_testing::run(
        {"/bin/sh", "-c", R"(exec "$0" "$@" 2>&1 >/dev/null)", std::string(kOpsBin),
         "--address-pool", "10.0.0.1"},
        SpawnOptions{.env = {"KUBECONFIG=" + path, "KUBERNETES_SERVICE_HOST=10.0.0.1",
                             "KUBERNETES_SERVICE_PORT=443"}});
    EXPECT_EQ(ran.status, 1);
    EXPECT_TRUE(ran.output.starts_with("Error: broken kubeconfig\n\nCaused by:\n    "))
        << ran.output;
    EXPECT_NE(ran.output.find(path), std::string::npos) << ran.output;
    EXPECT_EQ(ran.output.find("in-cluster"), std::string::npos) << ran.output;
    EXPECT_EQ(ran.output.find("no Kubernetes client configuration"), std::string::npos)
        << ran.output;
  }
}

}  // namespace
}  // namespace morv_gateway::gateway_ops_test
