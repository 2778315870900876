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

  const Ran no_cluster = run_gateway({"--address-pool", "a"}, no_cluster_env(home));
  EXPECT_EQ(no_cluster.status, 1);
  EXPECT_TRUE(no_cluster.err.starts_with(
      "Error: could not reach the Kubernetes API\n\nCaused by:\n    no Kubernetes client"))
      << no_cluster.err;
  EXPECT_EQ(no_cluster.out.find("morv-gateway starting"), std::string::npos) << no_cluster.out;
}

TEST(GatewayProcess, UnreachableApiFailsOnlyTheClassCreation) {
  TempDir dir;
  const std::string nobody = "http://127.0.0.1:" + std::to_string(morv_testing::free_port());
  const std::vector<std::string> env = {"KUBECONFIG=" + kubeconfig(dir, nobody), "NO_COLOR=1"};

  const Ran ensure = run_gateway({"--address-pool", "a", "--ensure-class", "morv"}, env);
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

// A route whose matches are written with percent-encoding, and whose response header modifier
// must reach answers of every status: the backend's 200 and 404, a fixed status of a rule without
// backends, and a redirect, whose Location carries the path percent-encoded.
TEST(GatewayProcess, EncodedPathMatchesAndHeaderModifiersOnEveryAnswer) {
  TempDir dir;
  dir.write("site/sp ace", "space\n");
  dir.write("site/mod/here.txt", "here\n");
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
  const json::value modifier = json::parse(R"({"type":"ResponseHeaderModifier",
      "responseHeaderModifier":{"set":[{"name":"X-Mod","value":"on"}],
                                "add":[{"name":"X-Added","value":"yes"}]}})");
  const json::value web = json::parse(R"([{"name":"web","port":80}])");
  json::array rules;
  rules.push_back(
      json::object{{"matches", json::parse(R"([{"path":{"type":"Exact","value":"/sp%20ace"}}])")},
                   {"backendRefs", web}});
  rules.push_back(
      json::object{{"matches", json::parse(R"([{"path":{"type":"PathPrefix","value":"/mod"}}])")},
                   {"filters", json::array{modifier}},
                   {"backendRefs", web}});
  rules.push_back(
      json::object{{"matches", json::parse(R"([{"path":{"type":"PathPrefix","value":"/fixed"}}])")},
                   {"filters", json::array{modifier}}});
  rules.push_back(
      json::object{{"matches", json::parse(R"([{"path":{"type":"PathPrefix","value":"/away"}}])")},
                   {"filters", json::array{modifier, json::parse(R"({"type":"RequestRedirect",
           "requestRedirect":{"hostname":"elsewhere.test","statusCode":301}})")}}});
  api.upsert("httproutes", json::object{{"metadata", meta("default", "web")},
                                        {"spec",
                                         {{"parentRefs", json::array{json::object{{"name", "gw"}}}},
                                          {"rules", std::move(rules)}}}});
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
  ASSERT_TRUE(morv_testing::wait_port(port, 60s)) << gateway.output();

  struct Row {
    const char* path;
    const char* status_line;
    bool modified;
    // The end of the body, or of the Location value for a redirect.
    const char* ends_with;
  };
  const Row rows[] = {
      {"/sp%20ace", "HTTP/1.1 200", false, "space\n"},
      {"/mod/here.txt", "HTTP/1.1 200", true, "here\n"},
      {"/mod/missing", "HTTP/1.1 404", true, nullptr},
      // A rule without backends answers with a fixed status of its own.
      {"/fixed", "HTTP/1.1 404", true, nullptr},
      {"/away/a%20b", "HTTP/1.1 301", true, "/away/a%20b\r\n"},
  };
  for (const Row& r : rows) {
    const auto fetched = morv_testing::run({"curl", "-sS", "-i", "--max-time", "20",
                                            "http://127.0.0.1:" + std::to_string(port) + r.path});
    EXPECT_EQ(fetched.status, 0) << r.path << "\n" << fetched.output;
    EXPECT_TRUE(fetched.output.starts_with(r.status_line)) << r.path << "\n" << fetched.output;
    const bool modified = fetched.output.find("\r\nX-Mod: on\r\n") != std::string::npos &&
                          fetched.output.find("\r\nX-Added: yes\r\n") != std::string::npos;
    EXPECT_EQ(modified, r.modified) << r.path << "\n" << fetched.output;
    if (r.ends_with) {
      const std::string_view out = fetched.output;
      const std::size_t location = out.find("\r\nlocation: ");
      const std::string_view tail = location == std::string_view::npos
                                        ? out
                                        : out.substr(0, out.find("\r\n", location + 2) + 2);
      EXPECT_TRUE(tail.ends_with(r.ends_with)) << r.path << "\n" << fetched.output;
    }
  }
  EXPECT_FALSE(gateway.exited()) << gateway.output();
}

}  // namespace
}  // namespace morv_gateway
