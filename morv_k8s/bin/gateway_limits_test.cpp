// The morv-gateway executable at its connection budget: the budget it starts with, idle
// connections that make room for a request, the refusals on its metrics endpoint, and a budget
// setting that cannot be read.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>

#include "morv_k8s/bin/process_test_support.hpp"
#include "testing/raw_client.hpp"
#include "testing/support/gateway_process_test_support.hpp"
#include "testing/support/reserved_port.hpp"

namespace morv_gateway {
namespace {

std::string on_loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

TEST(GatewayLimits, IdleConnectionsMakeRoomAndTheRefusalIsCounted) {
  TempDir dir;
  ApiServer api;
  const std::uint16_t port = morv_testing::reserved_port();
  api.upsert("namespaces", json::object{{"metadata", process_test::meta("", "default")}});
  api.upsert("gatewayclasses",
             json::object{{"metadata", process_test::meta("", "morv")},
                          {"spec", {{"controllerName", "morv.dev/gateway-controller"}}}});
  api.upsert("gateways",
             json::object{
                 {"metadata", process_test::meta("default", "gw")},
                 {"spec",
                  {{"gatewayClassName", "morv"},
                   {"listeners", json::array{json::object{
                                     {"name", "http"}, {"port", port}, {"protocol", "HTTP"}}}}}}});
  api.upsert("httproutes", process_test::redirect_route("default", "elsewhere.example"));

  const std::uint16_t metrics = morv_testing::reserved_port();
  // One data-plane thread: connections are then accepted in the order the test opens them, and
  // the first one opened is the oldest.
  Child gateway =
      Child::spawn({std::string(kBin), "--address-pool", "127.0.0.1", "--cert-dir",
                    (dir.path() / "certs").string(), "--health-probe-bind-address", "0",
                    "--metrics-bind-address", on_loopback(metrics), "--data-plane-threads", "1"},
                   SpawnOptions{.env = {"KUBECONFIG=" + process_test::kubeconfig(dir, api.url()),
                                        "NO_COLOR=1", "MORV_CONNECTION_BUDGET=2"}});
  ASSERT_TRUE(gateway.wait_output("connection budget connections=2")) << gateway.output();
  ASSERT_TRUE(gateway.wait_output("listening addr=" + on_loopback(port), 60s)) << gateway.output();

  morv_testing::RawClient idle(port);
  morv_testing::RawClient also_idle(port);
  morv_testing::RawClient asking(port);
  asking.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  const auto answers = asking.read_responses(1);
  ASSERT_EQ(answers.size(), 1u) << gateway.output();
  EXPECT_EQ(morv_testing::status_of(answers[0]), 301);
  EXPECT_TRUE(idle.closed());
  EXPECT_TRUE(gateway.wait_output("idle connection closed to make room reason=idle_close"))
      << gateway.output();

  morv_testing::RawClient scrape(metrics);
  scrape.send("GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n");
  const auto scraped = scrape.read_responses(1);
  ASSERT_EQ(scraped.size(), 1u);
  const std::string text = morv_testing::body_of(scraped[0]);
  EXPECT_NE(text.find("morv_gateway_refusals_total{reason=\"idle_close\"} 1\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("morv_gateway_refusals_total{reason=\"connection_budget\"} 0\n"),
            std::string::npos)
      << text;
}

TEST(GatewayLimits, ABudgetSettingThatIsNoNumberStopsStartUp) {
  for (const std::string setting : {"many", "0", "-5", "12x"}) {
    Child gateway = Child::spawn(morv_testing::gateway_process::with_free_endpoints(
                                     {std::string(kBin), "--address-pool", "127.0.0.1"}),
                                 SpawnOptions{.env = {"MORV_CONNECTION_BUDGET=" + setting}});
    const auto status = gateway.wait(30s);
    ASSERT_TRUE(status) << setting;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << setting;
    EXPECT_NE(
        gateway.output().find("MORV_CONNECTION_BUDGET is not a positive number of connections"),
        std::string::npos)
        << setting << ": " << gateway.output();
  }
}

}  // namespace
}  // namespace morv_gateway
