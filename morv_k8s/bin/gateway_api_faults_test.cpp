// The morv-gateway executable against an API server (the double) that lacks some kinds, holds
// objects it cannot decode, goes away for a while, or keeps it leading for hundreds of renewals.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testing/kube_api/server.hpp"
#include "testing/process.hpp"
#include "testing/support/gateway_process_support.hpp"
#include "testing/support/reserved_port.hpp"

namespace morv_gateway::gateway_api_faults_test {
namespace {

namespace json = boost::json;
using morv_testing::Child;
using morv_testing::SpawnOptions;
using morv_testing::TempDir;
using morv_testing::gateway_process::object_meta;
using morv_testing::gateway_process::write_kubeconfig;
using morv_testing::kube_api::ApiServer;
using morv_testing::kube_api::Fault;
using morv_testing::kube_api::Request;
using namespace std::chrono_literals;

constexpr std::string_view kFaultsBin = MORV_GATEWAY_BIN;

// The status code of a request with curl (0: no answer): a GET, or with `body_bytes` a POST of
// that many bytes; `host` sets the Host header.
int faults_status(std::uint16_t port, std::optional<std::size_t> body_bytes = std::nullopt,
                  std::string_view host = {}) {
  std::vector<std::string> argv = {"curl", "-s",        "--max-time", "10",
                                   "-o",   "/dev/null", "-w",         "%{http_code}"};
  if (body_bytes) {
    argv.insert(argv.end(), {"-H", "Expect:", "--data-binary", std::string(*body_bytes, 'b')});
  }
  if (!host.empty()) argv.insert(argv.end(), {"-H", "Host: " + std::string(host)});
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + "/");
  return std::atoi(morv_testing::run(argv).output.c_str());
}

// The body of a GET of `path` on 127.0.0.1:`port`.
std::string faults_page(std::uint16_t port, std::string_view path) {
  return morv_testing::run({"curl", "-s", "--max-time", "10",
                            "http://127.0.0.1:" + std::to_string(port) + std::string(path)})
      .output;
}

bool faults_eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  return morv_testing::gateway_process::eventually(done, limit);
}

// The value of the sample of `name` whose labels include `label` (`k="v"`).
std::optional<double> faults_sample(const std::string& text, std::string_view name,
                                    std::string_view label) {
  const std::string head = std::string(name) + "{";
  for (std::size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
    if (at != 0 && text[at - 1] != '\n') continue;
    const std::string line = text.substr(at, text.find('\n', at) - at);
    if (line.find(label) == std::string::npos) continue;
    return std::stod(line.substr(line.rfind(' ') + 1));
  }
  return std::nullopt;
}

// The whole log line holding `needle`; empty when there is none.
std::string faults_line(const std::string& out, std::string_view needle) {
  const std::size_t at = out.find(needle);
  if (at == std::string::npos) return "";
  const std::size_t start = out.rfind('\n', at);
  const std::size_t from = start == std::string::npos ? 0 : start + 1;
  return out.substr(from, out.find('\n', at) - from);
}

// The status of condition `type` in this controller's parent entry of a route's status; empty
// until there is one.
std::string route_condition(const ApiServer& api, std::string_view plural, std::string_view name,
                            std::string_view type) {
  const auto route = api.get(plural, "default", name);
  if (!route || !route->contains("status")) return "";
  const auto* parents = route->at("status").as_object().if_contains("parents");
  if (parents == nullptr) return "";
  for (const auto& parent : parents->as_array()) {
    if (parent.at("controllerName") != "morv.dev/gateway-controller") continue;
    for (const auto& c : parent.at("conditions").as_array()) {
      if (c.at("type").as_string() == type) return std::string(c.at("status").as_string());
    }
  }
  return "";
}

// The gateway on the double, its probe and metrics endpoints on ports of their own.
struct FaultsGateway {
  Child child;
  std::uint16_t probes = 0;
  std::uint16_t metrics = 0;
};

FaultsGateway start_gateway(const TempDir& dir, const ApiServer& api, std::string_view name,
                            std::vector<std::string> env = {}) {
  const std::uint16_t metrics = morv_testing::reserved_port();
  env.push_back("KUBECONFIG=" + write_kubeconfig(dir, api.url()));
  env.push_back("NO_COLOR=1");
  Child child =
      Child::spawn({std::string(kFaultsBin), "--address-pool", "127.0.0.1", "--cert-dir",
                    (dir.path() / name).string(), "--health-probe-bind-address", "127.0.0.1:0",
                    "--metrics-bind-address", "127.0.0.1:" + std::to_string(metrics)},
                   SpawnOptions{.env = std::move(env)});
  const std::uint16_t probes = morv_testing::gateway_process::endpoint_port(child, "probes");
  return FaultsGateway{std::move(child), probes, metrics};
}

// The kinds the controller can do without are watched once their CRDs come, and until then the
// others are served: a cluster with the upstream Gateway API CRDs alone, or an API server that
// refuses one CRD, still gets its HTTPRoutes served and its statuses written.
TEST(GatewayApiFaults, AMissingOptionalCrdHoldsUpNothingAndIsWatchedOnceInstalled) {
  TempDir dir;
  ApiServer api;
  const std::uint16_t port = morv_testing::reserved_port();
  morv_testing::gateway_process::add_web_gateway(api, port, morv_testing::reserved_port());
  // A GRPCRoute on the Gateway, stored while its kind is not served.
  api.upsert(
      "grpcroutes",
      json::object{
          {"metadata", object_meta("default", "rpc")},
          {"spec",
           {{"parentRefs", json::array{json::object{{"name", "gw"}}}},
            {"hostnames", json::array{"rpc.example"}},
            {"rules",
             json::array{json::object{
                 {"backendRefs", json::array{json::object{{"name", "web"}, {"port", 80}}}}}}}}}});
  for (std::string_view plural : {"authpolicies", "trafficpolicies", "tlsroutes", "grpcroutes"}) {
    api.set_served(plural, false);
  }
  FaultsGateway gateway = start_gateway(dir, api, "certs");
  ASSERT_NE(gateway.probes, 0) << gateway.child.output();

  ASSERT_TRUE(faults_eventually([&] {
    return faults_page(gateway.probes, "/readyz").starts_with("ok\n");
  })) << faults_page(gateway.probes, "/readyz")
      << gateway.child.output();
  ASSERT_TRUE(faults_eventually([&] {
    return route_condition(api, "httproutes", "web", "Accepted") == "True";
  })) << gateway.child.output();
  EXPECT_TRUE(faults_eventually([&] { return faults_status(port) == 502; }));
  // Readiness names what is not watched, and the metrics show it.
  const std::string ready = faults_page(gateway.probes, "/readyz");
  EXPECT_NE(ready.find("not watched: authpolicies (the CRD authpolicies.gateway.morv.dev is not "
                       "installed)\n"),
            std::string::npos)
      << ready;
  EXPECT_NE(ready.find("not watched: tlsroutes (the CRD tlsroutes.gateway.networking.k8s.io is "
                       "not installed)\n"),
            std::string::npos)
      << ready;
  const std::string metrics = faults_page(gateway.metrics, "/metrics");
  EXPECT_EQ(faults_sample(metrics, "morv_gateway_resource_served", R"(resource="grpcroutes")"), 0)
      << metrics;
  EXPECT_EQ(faults_sample(metrics, "morv_gateway_resource_served", R"(resource="httproutes")"), 1)
      << metrics;
  // One ERROR line per missing kind, naming its CRD and how to install it, however long it stays
  // missing; no stream of watch errors.
  const std::string out = gateway.child.output();
  const std::string line = faults_line(out, "resource=tlsroutes");
  EXPECT_NE(line.find("ERROR"), std::string::npos) << out;
  EXPECT_NE(line.find("crd=tlsroutes.gateway.networking.k8s.io"), std::string::npos) << line;
  EXPECT_NE(line.find("kubectl apply --server-side -f deploy/crds/tlsroutes.yaml"),
            std::string::npos)
      << line;
  EXPECT_EQ(morv_testing::gateway_process::occurrences(out, "resource=tlsroutes"), 1u) << out;
  EXPECT_EQ(out.find("watch error"), std::string::npos) << out;

  // The CRD comes: its objects are served without a restart.
  api.set_served("grpcroutes", true);
  ASSERT_TRUE(faults_eventually([&] {
    return !route_condition(api, "grpcroutes", "rpc", "Accepted").empty();
  })) << gateway.child.output();
  EXPECT_TRUE(gateway.child.wait_output("resource served; watching")) << gateway.child.output();
  EXPECT_TRUE(faults_eventually([&] {
    return faults_sample(faults_page(gateway.metrics, "/metrics"), "morv_gateway_resource_served",
                         R"(resource="grpcroutes")") == 1;
  }));
  EXPECT_EQ(faults_page(gateway.probes, "/readyz").find("grpcroutes"), std::string::npos);
}

// A CRD deleted while its kind is watched is reported as a missing one at start-up: one ERROR
// line, the metric at 0 and readiness naming it, not a stream of failed watch starts.
TEST(GatewayApiFaults, ACrdDeletedWhileWatchedIsReportedAsMissing) {
  TempDir dir;
  ApiServer api;
  const std::uint16_t port = morv_testing::reserved_port();
  morv_testing::gateway_process::add_web_gateway(api, port, morv_testing::reserved_port());
  FaultsGateway gateway = start_gateway(dir, api, "certs");
  ASSERT_NE(gateway.probes, 0) << gateway.child.output();
  ASSERT_TRUE(faults_eventually([&] {
    return route_condition(api, "httproutes", "web", "Accepted") == "True";
  })) << gateway.child.output();
  ASSERT_TRUE(faults_eventually([&] { return faults_status(port) == 502; }));
  ASSERT_EQ(faults_sample(faults_page(gateway.metrics, "/metrics"), "morv_gateway_resource_served",
                          R"(resource="tlsroutes")"),
            1);

  // The server stops serving the kind and ends its watches, as it does when the CRD goes.
  api.set_served("tlsroutes", false);
  api.drop_watches("tlsroutes");
  const std::string expected =
      "not watched: tlsroutes (the CRD tlsroutes.gateway.networking.k8s.io is not installed)\n";
  ASSERT_TRUE(faults_eventually([&] {
    return faults_page(gateway.probes, "/readyz").find(expected) != std::string::npos;
  })) << faults_page(gateway.probes, "/readyz")
      << gateway.child.output();
  EXPECT_TRUE(faults_page(gateway.probes, "/readyz").starts_with("ok\n"));
  EXPECT_EQ(faults_sample(faults_page(gateway.metrics, "/metrics"), "morv_gateway_resource_served",
                          R"(resource="tlsroutes")"),
            0);
  // The other kinds are served on.
  EXPECT_EQ(faults_status(port), 502);
  const std::string out = gateway.child.output();
  // The watch cut under it may be logged as such; that the kind is gone is said once, as an error,
  // and no retry of its watch is.
  const std::string line = faults_line(out, "resource not served");
  EXPECT_NE(line.find("ERROR"), std::string::npos) << out;
  EXPECT_NE(line.find("resource=tlsroutes"), std::string::npos) << out;
  EXPECT_EQ(morv_testing::gateway_process::occurrences(out, "resource not served"), 1u) << out;
  EXPECT_EQ(out.find("failed to start watching"), std::string::npos) << out;
}

// A TrafficPolicy whose accessLog.format was written as a YAML boolean: it is left out and said
// so once, and every other object of its kind and every later change are served.
TEST(GatewayApiFaults, AnObjectThatDoesNotDecodeIsLeftOutAndTheRestServed) {
  TempDir dir;
  ApiServer api;
  const std::uint16_t port = morv_testing::reserved_port();
  morv_testing::gateway_process::add_web_gateway(api, port, morv_testing::reserved_port());
  const json::object gw_ref{
      {"group", "gateway.networking.k8s.io"}, {"kind", "Gateway"}, {"name", "gw"}};
  const json::object route_ref{
      {"group", "gateway.networking.k8s.io"}, {"kind", "HTTPRoute"}, {"name", "web"}};
  const auto broken = [&](std::string_view note) {
    json::object meta = object_meta("default", "broken");
    meta["labels"] = json::object{{"note", note}};
    return json::object{
        {"metadata", std::move(meta)},
        {"spec",
         {{"targetRefs", json::array{gw_ref}}, {"accessLog", json::object{{"format", false}}}}}};
  };
  api.upsert_raw("trafficpolicies", broken("first"));
  api.upsert("trafficpolicies", json::object{{"metadata", object_meta("default", "limit")},
                                             {"spec",
                                              {{"targetRefs", json::array{route_ref}},
                                               {"requestBody", json::object{{"maxSize", 10}}}}}});
  FaultsGateway gateway = start_gateway(dir, api, "certs");
  ASSERT_NE(gateway.probes, 0) << gateway.child.output();
  ASSERT_TRUE(faults_eventually([&] { return faults_status(port, 20) == 413; }))
      << gateway.child.output();
  const std::string line = faults_line(gateway.child.output(), "object left out");
  EXPECT_NE(line.find("ERROR"), std::string::npos) << gateway.child.output();
  EXPECT_NE(line.find("object=default/broken"), std::string::npos) << line;
  EXPECT_NE(line.find("resource=trafficpolicies"), std::string::npos) << line;
  EXPECT_NE(line.find("expected a string"), std::string::npos) << line;

  // Watched, the same: the broken one changes and stays broken, the other goes, and that is
  // served; the broken one is named once in all.
  api.upsert_raw("trafficpolicies", broken("second"));
  api.remove("trafficpolicies", "default", "limit");
  ASSERT_TRUE(faults_eventually([&] { return faults_status(port, 20) == 502; }))
      << gateway.child.output();
  EXPECT_EQ(morv_testing::gateway_process::occurrences(gateway.child.output(), "object left out"),
            1u)
      << gateway.child.output();
  EXPECT_EQ(gateway.child.output().find("watch error"), std::string::npos)
      << gateway.child.output();
}

// When the API server comes back after an outage, every watch tries again at once, however far
// its back-off had grown: the Lease renewal that succeeds first ends the wait. A change made
// during the outage is served within moments of the server's return.
TEST(GatewayApiFaults, AfterAnOutageChangesAreServedWithoutWaitingOutTheBackOff) {
  std::atomic<int> route_requests{0};
  morv_testing::kube_api::Options options;
  options.on_request = [&](const Request& r) {
    if (r.path == "/apis/gateway.networking.k8s.io/v1/httproutes") ++route_requests;
  };
  ApiServer api(options);
  TempDir dir;
  const std::uint16_t port = morv_testing::reserved_port();
  morv_testing::gateway_process::add_web_gateway(api, port, morv_testing::reserved_port());
  FaultsGateway gateway = start_gateway(
      dir, api, "certs", {"POD_NAMESPACE=gateways", "MORV_LEASE_TIMINGS=1500,1000,200"});
  ASSERT_TRUE(gateway.child.wait_output("became the leader")) << gateway.child.output();
  ASSERT_TRUE(faults_eventually([&] { return faults_status(port) == 502; }))
      << gateway.child.output();

  // The server goes away: every request is dropped unanswered, and the HTTPRoute watch is cut.
  api.add_fault(Fault{"", "", std::nullopt, Fault::Action::Drop});
  const int before = route_requests.load();
  api.drop_watches("httproutes");
  // Eight failed attempts: the watch now waits 12.8 s before the next.
  ASSERT_TRUE(faults_eventually([&] { return route_requests.load() >= before + 7; }, 60s))
      << gateway.child.output();
  api.upsert(
      "httproutes",
      json::object{
          {"metadata", object_meta("default", "late")},
          {"spec",
           {{"parentRefs", json::array{json::object{{"name", "gw"}}}},
            {"hostnames", json::array{"late.example"}},
            {"rules", json::array{json::object{
                          {"filters", json::array{json::object{{"type", "RequestRedirect"},
                                                               {"requestRedirect",
                                                                {{"hostname", "moved.example"},
                                                                 {"statusCode", 301}}}}}}}}}}}});
  EXPECT_EQ(faults_status(port, std::nullopt, "late.example"), 502);
  const auto back = std::chrono::steady_clock::now();
  api.clear_faults();
  ASSERT_TRUE(faults_eventually([&] {
    return faults_status(port, std::nullopt, "late.example") == 301;
  })) << gateway.child.output();
  EXPECT_LT(std::chrono::steady_clock::now() - back, 6s) << gateway.child.output();
}

// The descriptors of a leader that took over stay as they are while it renews its Lease, a few
// hundred times: no renewal leaves a connection behind.
TEST(GatewayApiFaults, RenewalsAfterATakeoverLeaveNoConnectionsBehind) {
  const std::string lease_path =
      "/apis/coordination.k8s.io/v1/namespaces/gateways/leases/morv.dev-gateway-controller";
  std::atomic<int> renewals{0};
  morv_testing::kube_api::Options options;
  options.on_request = [&](const Request& r) {
    if (r.method == "PUT" && r.path == lease_path) ++renewals;
  };
  ApiServer api(options);
  TempDir dir;
  morv_testing::gateway_process::add_web_gateway(api, morv_testing::reserved_port(),
                                                 morv_testing::reserved_port());
  // A renewal every 50 ms: a few hundred in a quick test.
  const std::vector<std::string> env = {"POD_NAMESPACE=gateways",
                                        "MORV_LEASE_TIMINGS=1500,1000,50"};
  FaultsGateway first = start_gateway(dir, api, "first", env);
  ASSERT_TRUE(first.child.wait_output("became the leader")) << first.child.output();
  first.child.signal(SIGTERM);
  ASSERT_TRUE(first.child.wait(30s));

  FaultsGateway second = start_gateway(dir, api, "second", env);
  ASSERT_TRUE(second.child.wait_output("became the leader")) << second.child.output();
  // Settled: its watches, listeners and endpoints are open.
  ASSERT_TRUE(faults_eventually([&] {
    return faults_page(second.probes, "/readyz").starts_with("ok\n");
  })) << second.child.output();
  const auto descriptors = [&] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(
             "/proc/" + std::to_string(second.child.pid()) + "/fd")) {
      ++n;
    }
    return n;
  };
  // What the gateway holds open can still grow for a while after it says it is ready (its
  // connections to the API server, its threads' own descriptors), longer on a busy machine:
  // settled is a count that stays the same across twenty renewals. Renewals that leave
  // connections behind keep it from settling, or show after the three hundred.
  std::size_t settled = descriptors();
  ASSERT_TRUE(faults_eventually(
      [&] {
        const int from = renewals.load();
        const std::size_t before = descriptors();
        if (!faults_eventually([&] { return renewals.load() >= from + 20; }, 30s)) return false;
        settled = descriptors();
        return settled == before;
      },
      120s))
      << "descriptors never settled: " << settled << "\n"
      << second.child.output();
  const int start = renewals.load();
  ASSERT_TRUE(faults_eventually([&] { return renewals.load() >= start + 300; }, 120s))
      << second.child.output();
  EXPECT_LE(descriptors(), settled + 4) << "after " << renewals.load() - start << " renewals";
}

}  // namespace
}  // namespace morv_gateway::gateway_api_faults_test
