// The morv-gateway executable as a process: its command line, its start-up and, against the
// Kubernetes API double, one request through a programmed Gateway.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "testing/kube_api/server.hpp"
#include "testing/process.hpp"

namespace morv_gateway {
namespace {

namespace json = boost::json;
using morv_testing::Child;
using morv_testing::SpawnOptions;
using morv_testing::TempDir;
using morv_testing::kube_api::ApiServer;
using namespace std::chrono_literals;

constexpr std::string_view kBin = MORV_GATEWAY_BIN;

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the executable to its end with standard output and standard error kept apart.
Ran run_gateway(std::vector<std::string> args, std::vector<std::string> env = {}) {
  TempDir dir;
  const auto err_file = dir.path() / "stderr";
  std::vector<std::string> argv = {"/bin/sh", "-c", R"(exec "$0" "$@" 2>"$MORV_TEST_STDERR")",
                                   std::string(kBin)};
  argv.insert(argv.end(), args.begin(), args.end());
  env.push_back("MORV_TEST_STDERR=" + err_file.string());
  auto result = morv_testing::run(std::move(argv), SpawnOptions{.env = std::move(env)});
  return Ran{result.status, std::move(result.output), morv_testing::slurp(err_file)};
}

// A kubeconfig for a plain-HTTP API server at `url`.
std::string kubeconfig(const TempDir& dir, const std::string& url) {
  return dir
      .write("kubeconfig",
             "apiVersion: v1\nkind: Config\ncurrent-context: t\nclusters:\n- name: t\n  cluster:\n"
             "    server: " +
                 url +
                 "\ncontexts:\n- name: t\n  context:\n    cluster: t\n    user: u\n"
                 "users:\n- name: u\n  user: {}\n")
      .string();
}

// Nothing to infer a client configuration from.
std::vector<std::string> no_cluster_env(const TempDir& home) {
  return {"KUBECONFIG=", "HOME=" + home.path().string(),
          "KUBERNETES_SERVICE_HOST=", "KUBERNETES_SERVICE_PORT="};
}

TEST(GatewayProcess, CommandLineOutcomes) {
  TempDir home;
  const Ran help = run_gateway({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("morv-gateway \u2014 Kubernetes Gateway API controller"));
  EXPECT_TRUE(help.out.ends_with("  -h, --help\n"));
  EXPECT_EQ(help.err, "");

  const Ran missing = run_gateway({});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "morv-gateway: --address-pool is required\n\n" + help.out + "\n");

  const Ran unknown = run_gateway({"--address-pool", "a", "--nope", "-h"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "morv-gateway: unknown argument \"--nope\"\n\n" + help.out + "\n");

  const Ran no_value = run_gateway({"--address-pool", "a", "--cert-dir"});
  EXPECT_EQ(no_value.status, 1);
  EXPECT_EQ(no_value.err, "Error: --cert-dir needs a value\n");

  const Ran no_cluster = run_gateway({"--address-pool", "10.0.0.1"}, no_cluster_env(home));
  EXPECT_EQ(no_cluster.status, 1);
  EXPECT_TRUE(no_cluster.err.starts_with(
      "Error: could not reach the Kubernetes API\n\nCaused by:\n    no Kubernetes client"))
      << no_cluster.err;
  EXPECT_EQ(no_cluster.out.find("morv-gateway starting"), std::string::npos) << no_cluster.out;

  // A pool entry that is no address would have every interface bound instead.
  const Ran not_an_address =
      run_gateway({"--address-pool", "10.0.0.1,gateway-one"}, no_cluster_env(home));
  EXPECT_EQ(not_an_address.status, 1);
  EXPECT_EQ(
      not_an_address.err,
      "morv-gateway: --address-pool entry \"gateway-one\" is not an IPv4 or IPv6 address\n\n" +
          help.out + "\n");
  EXPECT_EQ(not_an_address.out, "");
}

TEST(GatewayProcess, UnreachableApiFailsOnlyTheClassCreation) {
  TempDir dir;
  const std::string nobody = "http://127.0.0.1:" + std::to_string(morv_testing::free_port());
  const std::vector<std::string> env = {"KUBECONFIG=" + kubeconfig(dir, nobody), "NO_COLOR=1"};

  const Ran ensure = run_gateway({"--address-pool", "10.0.0.1", "--ensure-class", "morv"}, env);
  EXPECT_EQ(ensure.status, 1);
  EXPECT_TRUE(ensure.err.starts_with("Error: ")) << ensure.err;
  EXPECT_EQ(ensure.err.find("Caused by"), std::string::npos) << ensure.err;
  EXPECT_EQ(ensure.out.find("morv-gateway starting"), std::string::npos) << ensure.out;

  // Without a class to create nothing is sent before the controller starts: the start-up event
  // is written and the process keeps running.
  struct Case {
    std::string no_color;
    bool coloured;
  };
  for (const Case& c : {Case{"NO_COLOR=1", false}, Case{"NO_COLOR=", true}}) {
    Child gateway =
        Child::spawn({std::string(kBin), "--address-pool", "10.0.0.1, 10.0.0.2,10.0.0.3"},
                     SpawnOptions{.env = {"KUBECONFIG=" + kubeconfig(dir, nobody), c.no_color}});
    ASSERT_TRUE(gateway.wait_output("morv-gateway starting", 30s)) << gateway.output();
    const std::string out = gateway.output();
    EXPECT_NE(out.find("morv_gateway"), std::string::npos) << out;
    EXPECT_NE(out.find("addresses=3"), std::string::npos) << out;
    EXPECT_NE(out.find("controller=morv.dev/gateway-controller"), std::string::npos) << out;
    // Coloured even though the output is a pipe, unless NO_COLOR is set and not empty.
    EXPECT_EQ(out.find("\x1b[") != std::string::npos, c.coloured) << c.no_color << ": " << out;
    EXPECT_FALSE(gateway.exited());
  }
}

json::object meta(std::string_view ns, std::string_view name) {
  json::object m{{"name", name}};
  if (!ns.empty()) m["namespace"] = ns;
  return m;
}

TEST(GatewayProcess, ServesARouteAndWritesTheGatewayStatus) {
  TempDir dir;
  dir.write("site/hello.txt", "hello through the gateway\n");
  Child backend =
      Child::spawn({std::string(morv_testing::kPython), "-u", "-m", "http.server", "0", "--bind",
                    "127.0.0.1", "--directory", (dir.path() / "site").string()});
  const auto serving = backend.wait_line("Serving HTTP on 127.0.0.1 port ");
  ASSERT_TRUE(serving) << backend.output();
  const int backend_port = std::stoi(*serving);

  ApiServer api;
  const std::uint16_t port = morv_testing::free_port();
  api.upsert("namespaces", json::object{{"metadata", meta("", "default")}});
  api.upsert("gateways",
             json::object{
                 {"metadata", meta("default", "gw")},
                 {"spec",
                  {{"gatewayClassName", "morv"},
                   {"listeners", json::array{json::object{
                                     {"name", "http"}, {"port", port}, {"protocol", "HTTP"}}}}}}});
  api.upsert(
      "httproutes",
      json::object{
          {"metadata", meta("default", "web")},
          {"spec",
           {{"parentRefs", json::array{json::object{{"name", "gw"}}}},
            {"rules",
             json::array{json::object{
                 {"backendRefs", json::array{json::object{{"name", "web"}, {"port", 80}}}}}}}}}});
  api.upsert(
      "services",
      json::object{
          {"metadata", meta("default", "web")},
          {"spec",
           {{"ports", json::array{json::object{
                          {"name", "http"}, {"port", 80}, {"targetPort", backend_port}}}}}}});
  api.upsert(
      "endpointslices",
      json::object{{"metadata",
                    {{"name", "web-1"},
                     {"namespace", "default"},
                     {"labels", {{"kubernetes.io/service-name", "web"}}}}},
                   {"addressType", "IPv4"},
                   {"endpoints", json::array{json::object{{"addresses", json::array{"127.0.0.1"}},
                                                          {"conditions", {{"ready", true}}}}}},
                   {"ports", json::array{json::object{{"name", "http"}, {"port", backend_port}}}}});

  Child gateway =
      Child::spawn({std::string(kBin), "--address-pool", "127.0.0.1", "--ensure-class", "morv",
                    "--cert-dir", (dir.path() / "certs").string()},
                   SpawnOptions{.env = {"KUBECONFIG=" + kubeconfig(dir, api.url()), "NO_COLOR=1"}});

  const bool status_written = api.wait_requests(
      [](const std::vector<morv_testing::kube_api::Request>& log) {
        return std::any_of(log.begin(), log.end(), [](const auto& r) {
          return r.method == "PATCH" &&
                 r.path ==
                     "/apis/gateway.networking.k8s.io/v1/namespaces/default/gateways/gw/status";
        });
      },
      60s);
  ASSERT_TRUE(status_written) << gateway.output();
  ASSERT_TRUE(api.get("gatewayclasses", "", "morv")) << "created by --ensure-class";

  const auto gw = api.get("gateways", "default", "gw");
  ASSERT_TRUE(gw);
  const auto& status = gw->at("status").as_object();
  EXPECT_EQ(status.at("addresses").as_array().at(0).at("value"), "127.0.0.1") << *gw;
  const auto& conditions = status.at("conditions").as_array();
  const bool programmed = std::any_of(conditions.begin(), conditions.end(), [](const auto& c) {
    return c.at("type") == "Programmed" && c.at("status") == "True";
  });
  EXPECT_TRUE(programmed) << *gw;

  ASSERT_TRUE(morv_testing::wait_port(port, 30s)) << gateway.output();
  const auto fetched =
      morv_testing::run({"curl", "-sS", "--max-time", "20",
                         "http://127.0.0.1:" + std::to_string(port) + "/hello.txt"});
  EXPECT_EQ(fetched.status, 0) << fetched.output;
  EXPECT_EQ(fetched.output, "hello through the gateway\n") << gateway.output();
  EXPECT_FALSE(gateway.exited()) << gateway.output();
}

}  // namespace
}  // namespace morv_gateway
