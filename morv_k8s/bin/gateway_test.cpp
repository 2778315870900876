// The morv-gateway executable as a process: its command line, its start-up and, against the
// Kubernetes API double, one request through a programmed Gateway.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "morv_ir/version.hpp"
#include "morv_k8s/lower/ctx.hpp"
#include "testing/kube_api/certs.hpp"
#include "testing/kube_api/server.hpp"
#include "testing/pki.hpp"
#include "testing/process.hpp"
#include "testing/support/gateway_process_support.hpp"
#include "testing/support/gateway_process_test_support.hpp"
#include "testing/support/process_test_support.hpp"
#include "testing/support/reserved_port.hpp"

namespace morv_gateway::gateway_test {
namespace {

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
  EXPECT_NE(help.out.find("\n  -h, --help\n\ncommands"), std::string::npos) << help.out;
  EXPECT_TRUE(help.out.ends_with("their listeners and routes, with conditions\n")) << help.out;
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
  // Nothing was tried, so the headline says what is missing rather than that a server failed.
  EXPECT_TRUE(no_cluster.err.starts_with(
      "Error: no Kubernetes client configuration\n\nCaused by:\n    kubeconfig: "))
      << no_cluster.err;
  EXPECT_NE(no_cluster.err.find("; in-cluster: "), std::string::npos) << no_cluster.err;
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

  const Ran version = run_gateway({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "morv-gateway " + std::string(morv_ir::build()) + "\n");
  EXPECT_EQ(version.err, "");

  // "--flag=value" reads as "--flag value": start-up goes on to look for a cluster.
  const Ran joined = run_gateway({"--address-pool=10.0.0.1", "--cert-dir=/nonexistent/x",
                                  "--metrics-bind-address=0", "--log-format=json"},
                                 no_cluster_env(home));
  EXPECT_EQ(joined.status, 1);
  EXPECT_TRUE(joined.err.starts_with("Error: no Kubernetes client configuration\n")) << joined.err;

  // An IPv4-mapped form of 0.0.0.0 binds every IPv4 address as 0.0.0.0 does.
  for (const std::string entry : {"::ffff:0.0.0.0", "::ffff:0:0"}) {
    const Ran mapped = run_gateway({"--address-pool=10.0.0.1," + entry}, no_cluster_env(home));
    EXPECT_EQ(mapped.status, 1) << entry;
    EXPECT_EQ(mapped.err, "morv-gateway: --address-pool entry \"" + entry +
                              "\" is the unspecified address, which stands for every address "
                              "of the host\n\n" +
                              help.out + "\n");
  }
}

TEST(GatewayProcess, UnreachableApiFailsOnlyTheClassCreation) {
  TempDir dir;
  const std::string nobody = "http://127.0.0.1:" + std::to_string(morv_testing::reserved_port());
  const std::vector<std::string> env = {"KUBECONFIG=" + kubeconfig(dir, nobody), "NO_COLOR=1"};

  const Ran ensure = run_gateway({"--address-pool", "10.0.0.1", "--ensure-class", "morv"}, env);
  EXPECT_EQ(ensure.status, 1);
  EXPECT_TRUE(ensure.err.starts_with("Error: ")) << ensure.err;
  EXPECT_EQ(ensure.err.find("Caused by"), std::string::npos) << ensure.err;
  EXPECT_EQ(ensure.out.find("morv-gateway starting"), std::string::npos) << ensure.out;

  // Without a class to create nothing is sent before the controller starts: the start-up event
  // is written and the process keeps running, until a termination signal ends it well.
  struct Case {
    std::string no_color;
    std::string log_format;
    int signal;
  };
  const std::vector<Case> cases = {
      {"NO_COLOR=1", "text", SIGTERM},
      {"NO_COLOR=", "text", SIGINT},
      {"NO_COLOR=", "json", SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.no_color + " " + c.log_format);
    Child gateway =
        Child::spawn(morv_testing::gateway_process::with_free_endpoints({std::string(kBin), "--address-pool",
                                          "10.0.0.1, 10.0.0.2,10.0.0.3", "--log-format",
                                          c.log_format}),
                     SpawnOptions{.env = {"KUBECONFIG=" + kubeconfig(dir, nobody), c.no_color}});
    ASSERT_TRUE(gateway.wait_output("morv-gateway starting", 30s)) << gateway.output();
    const std::string out = gateway.output();
    // No colour codes into a pipe, whatever NO_COLOR says.
    EXPECT_EQ(out.find("\x1b["), std::string::npos) << out;
    if (c.log_format == "json") {
      // One object per line; the start-up event with its fields as members.
      std::size_t objects = 0;
      bool started = false;
      for (std::size_t at = 0, end = out.find('\n'); end != std::string::npos;
           at = end + 1, end = out.find('\n', at)) {
        boost::system::error_code ec;
        const json::value line = json::parse(out.substr(at, end - at), ec);
        ASSERT_FALSE(ec) << out.substr(at, end - at);
        const json::object& o = line.as_object();
        for (std::string_view key : {"time", "level", "logger", "message"}) {
          EXPECT_TRUE(o.contains(key)) << key << ": " << line;
        }
        ++objects;
        if (o.at("message") == "morv-gateway starting") {
          started = true;
          EXPECT_EQ(o.at("level"), "INFO") << line;
          EXPECT_EQ(o.at("logger"), "morv_gateway") << line;
          EXPECT_EQ(o.at("addresses"), "3") << line;
          EXPECT_EQ(o.at("controller"), "morv.dev/gateway-controller") << line;
        }
      }
      EXPECT_TRUE(started) << out;
      EXPECT_GE(objects, 1u);
    } else {
      EXPECT_NE(out.find("morv_gateway"), std::string::npos) << out;
      EXPECT_NE(out.find("addresses=3"), std::string::npos) << out;
      EXPECT_NE(out.find("controller=morv.dev/gateway-controller"), std::string::npos) << out;
    }
    // The failing watches name their resources.
    ASSERT_TRUE(gateway.wait_output("watch error", 30s)) << gateway.output();
    for (const std::string resource : {"gatewayclasses", "namespaces"}) {
      const std::string field =
          c.log_format == "json" ? R"("resource":")" + resource + "\"" : "resource=" + resource;
      ASSERT_TRUE(gateway.wait_output(field, 30s)) << gateway.output();
    }
    EXPECT_FALSE(gateway.exited());
    gateway.signal(c.signal);
    const auto status = gateway.wait(30s);
    ASSERT_TRUE(status) << gateway.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << c.signal << ": " << *status << "\n"
        << gateway.output();
    const std::string all = gateway.output();
    const auto stopping = all.find("stopping on signal");
    ASSERT_NE(stopping, std::string::npos) << all;
    EXPECT_EQ(all.find("stopping on signal", stopping + 1), std::string::npos) << all;
  }
}

TEST(GatewayProcess, ServesARouteAndWritesTheGatewayStatus) {
  TempDir dir;
  dir.write("site/hello.txt", "hello through the gateway\n");
  int backend_port = 0;
  Child backend = serve_files(dir.path() / "site", backend_port);
  ASSERT_NE(backend_port, 0) << backend.output();

  ApiServer api;
  const std::uint16_t port = morv_testing::reserved_port();
  add_gateway(api, gateway_object("default", "gw", {{"http", port, "HTTP", ""}}));
  api.upsert("httproutes", web_route());
  add_web_service(api, backend_port);

  Child gateway = spawn_gateway(dir, api, dir.path() / "certs");

  const bool status_written = api.wait_requests(
      [](const std::vector<morv_testing::kube_api::Request>& log) {
        // Programmed once the listener is bound; a patch before that says it is pending.
        return std::any_of(log.begin(), log.end(), [](const auto& r) {
          return r.method == "PATCH" &&
                 r.path ==
                     "/apis/gateway.networking.k8s.io/v1/namespaces/default/gateways/gw/status" &&
                 r.body.find(R"("reason":"Programmed","status":"True")") != std::string::npos;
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

  // A termination signal stops the data plane, then the process exits with status 0.
  gateway.signal(SIGTERM);
  const auto ended = gateway.wait(30s);
  ASSERT_TRUE(ended) << gateway.output();
  EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << *ended << gateway.output();
  EXPECT_NE(gateway.output().find("signal=SIGTERM"), std::string::npos) << gateway.output();
}

// A request in flight holds the drain that the first termination signal starts; a second signal
// ends the process at once instead of waiting for the drain's limit.
TEST(GatewayProcess, SecondSignalEndsTheDrainAtOnce) {
  // A backend that takes connections and never answers.
  const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(held, 8), 0);
  socklen_t len = sizeof sa;
  ::getsockname(held, reinterpret_cast<sockaddr*>(&sa), &len);

  TempDir dir;
  ApiServer api;
  const std::uint16_t port = morv_testing::reserved_port();
  add_gateway(api, gateway_object("default", "gw", {{"http", port, "HTTP", ""}}));
  api.upsert("httproutes", web_route());
  add_web_service(api, ntohs(sa.sin_port));
  Child gateway = spawn_gateway(dir, api, dir.path() / "certs");
  ASSERT_TRUE(morv_testing::wait_port(port, 60s)) << gateway.output();

  // Asked again until the route is in place and the backend has the request's connection: the
  // request is then in flight.
  std::optional<Child> request;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  int upstream = -1;
  while (upstream < 0 && std::chrono::steady_clock::now() < deadline) {
    if (!request || request->exited()) {
      request.emplace(Child::spawn(
          {"curl", "-sS", "--max-time", "60", "http://127.0.0.1:" + std::to_string(port) + "/"}));
    }
    upstream = ::accept4(held, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (upstream < 0) std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(upstream, 0) << gateway.output();

  gateway.signal(SIGTERM);
  ASSERT_TRUE(gateway.wait_output("stopping on signal", 20s)) << gateway.output();
  EXPECT_FALSE(gateway.exited()) << "the drain waits for the request in flight";
  gateway.signal(SIGTERM);
  // Well within the drain's limit of 30 s.
  EXPECT_TRUE(gateway.wait(15s)) << gateway.output();
  ::close(upstream);
  ::close(held);
}

json::object tls_secret(std::string_view ns, std::string_view name,
                        const morv_testing::pki::Material& m) {
  using morv_testing::kube_api::base64;
  return json::object{{"metadata", meta(ns, name)},
                      {"type", "kubernetes.io/tls"},
                      {"data", {{"tls.crt", base64(m.cert_pem)}, {"tls.key", base64(m.key_pem)}}}};
}

struct GatewayView {
  std::string programmed;           // the Gateway's Programmed condition
  std::string listener_programmed;  // its first listener's
  std::string listener_resolved;    // its first listener's ResolvedRefs
  std::size_t addresses = 0;
};

GatewayView view_of(const ApiServer& api, std::string_view ns, std::string_view name) {
  GatewayView v;
  const auto gw = api.get("gateways", ns, name);
  if (!gw || !gw->contains("status")) return v;
  const auto& status = gw->at("status");
  v.programmed = condition_of(status.at("conditions"), "Programmed");
  if (const auto* addresses = status.as_object().if_contains("addresses")) {
    v.addresses = addresses->as_array().size();
  }
  const auto& listeners = status.at("listeners").as_array();
  if (!listeners.empty()) {
    v.listener_programmed = condition_of(listeners[0].at("conditions"), "Programmed");
    v.listener_resolved = condition_of(listeners[0].at("conditions"), "ResolvedRefs");
  }
  return v;
}

// "301 <Location>" of a request through the data plane, or curl's complaint.
std::string redirect_at(std::uint16_t port) {
  const auto r = morv_testing::run({"curl", "-sS", "--max-time", "20", "-o", "/dev/null", "-w",
                                    "%{http_code} %{redirect_url}",
                                    "http://127.0.0.1:" + std::to_string(port) + "/page"});
  return r.output;
}

// One Gateway serves while the others fail, each for its own reason, and every status says
// which is served and which is not: a tenant's certificate the data plane cannot load, a pool
// address that does not exist on the host, and a Gateway the pool has no address left for.
TEST(GatewayProcess, OneGatewaysFaultStaysWithIt) {
  TempDir dir;
  const morv_testing::pki::Pki pki;
  const auto p521 = pki.issue("p521", {.common_name = "tenant.test",
                                       .issuer = morv_testing::pki::Issuer::Self,
                                       .key = morv_testing::pki::KeyType::EcP521});
  ApiServer api;
  const std::uint16_t port = morv_testing::reserved_port();
  const std::uint16_t tls_port = morv_testing::reserved_port();
  for (std::string_view ns : {"edge", "far", "tenant", "zeta"}) {
    api.upsert("namespaces", json::object{{"metadata", meta("", ns)}});
  }
  // Keys in this order take the pool's addresses in this order: 127.0.0.1 for edge, the
  // documentation address 192.0.2.1 (on no host) for far, 127.0.0.2 for tenant, none for zeta.
  api.upsert("gateways", gateway_object("edge", "gw", {{"http", port, "HTTP", ""}}));
  api.upsert("gateways", gateway_object("far", "gw", {{"http", port, "HTTP", ""}}));
  api.upsert("gateways", gateway_object("tenant", "gw", {{"https", tls_port, "HTTPS", "tls"}}));
  api.upsert("gateways", gateway_object("zeta", "gw", {{"http", port, "HTTP", ""}}));
  api.upsert("secrets", tls_secret("tenant", "tls", p521));
  api.upsert("httproutes", process_test::redirect_route("edge", "edge.example"));
  api.upsert("httproutes", process_test::redirect_route("zeta", "zeta.example"));

  Child gateway =
      Child::spawn(morv_testing::gateway_process::with_free_endpoints({std::string(kBin), "--address-pool",
                                        "127.0.0.1,192.0.2.1,127.0.0.2", "--ensure-class", "morv",
                                        "--cert-dir", (dir.path() / "certs").string()}),
                   SpawnOptions{.env = {"KUBECONFIG=" + kubeconfig(dir, api.url()), "NO_COLOR=1"}});

  ASSERT_TRUE(wait_gateway_patch(api, "edge", "gw", kProgrammedTrue)) << gateway.output();
  EXPECT_TRUE(redirect_at(port).starts_with("301 http://edge.example")) << gateway.output();
  const GatewayView edge = view_of(api, "edge", "gw");
  EXPECT_EQ(edge.programmed, "True Programmed: Gateway programmed");
  EXPECT_EQ(edge.listener_programmed, "True Programmed: listener programmed");
  EXPECT_EQ(edge.addresses, 1u);

  const std::string far_error =
      "cannot bind 192.0.2.1:" + std::to_string(port) + ": Cannot assign requested address";
  ASSERT_TRUE(wait_gateway_patch(api, "far", "gw", far_error)) << gateway.output();
  const GatewayView far = view_of(api, "far", "gw");
  EXPECT_TRUE(far.programmed.starts_with("False Pending: no listener is served yet: " + far_error))
      << far.programmed;
  EXPECT_TRUE(
      far.listener_programmed.starts_with("False Pending: listener not served yet: " + far_error))
      << far.listener_programmed;

  ASSERT_TRUE(wait_gateway_patch(api, "tenant", "gw", "unsupported private key type"))
      << gateway.output();
  const GatewayView tenant = view_of(api, "tenant", "gw");
  EXPECT_EQ(tenant.programmed, "False Invalid: no listener could be programmed");
  EXPECT_EQ(tenant.listener_programmed,
            "False Invalid: listener not programmed: certificate unresolved");
  EXPECT_EQ(tenant.listener_resolved,
            "False InvalidCertificateRef: Secret tenant/tls is not usable TLS material: "
            "unsupported private key type");

  ASSERT_TRUE(wait_gateway_patch(api, "zeta", "gw", "AddressNotAssigned")) << gateway.output();
  const GatewayView zeta = view_of(api, "zeta", "gw");
  EXPECT_TRUE(zeta.programmed.starts_with("False AddressNotAssigned: ")) << zeta.programmed;
  EXPECT_EQ(zeta.listener_programmed,
            "False Pending: listener not programmed: the Gateway has no address assigned");
  EXPECT_EQ(zeta.addresses, 0u);

  // Still edge's own answer: zeta never took the port on every address.
  EXPECT_TRUE(redirect_at(port).starts_with("301 http://edge.example")) << gateway.output();
  const std::string out = gateway.output();
  EXPECT_EQ(out.find("could not program the data plane"), std::string::npos) << out;
  EXPECT_EQ(out.find("addr=0.0.0.0"), std::string::npos) << out;
  EXPECT_FALSE(gateway.exited()) << out;
}

// Steady-clock moments at which the output showed its 1st, 2nd, ... occurrence of `needle`,
// up to `count` of them.
std::vector<std::chrono::steady_clock::time_point> occurrences(const Child& child,
                                                               std::string_view needle,
                                                               std::size_t count) {
  std::vector<std::chrono::steady_clock::time_point> seen;
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  while (seen.size() < count && std::chrono::steady_clock::now() < give_up && !child.exited()) {
    const std::string out = child.output();
    std::size_t n = 0;
    for (auto pos = out.find(needle); pos != std::string::npos; pos = out.find(needle, pos + 1)) {
      ++n;
    }
    while (seen.size() < n) seen.push_back(std::chrono::steady_clock::now());
    std::this_thread::sleep_for(10ms);
  }
  return seen;
}

// Certificate files that cannot be written (the folder cannot be made) keep the listener off the
// data plane with a status that says why, and the writing is retried ever more slowly while
// nothing changes; once the cause is gone the next retry programs the Gateway.
TEST(GatewayProcess, FailedProgrammingIsPendingAndBacksOff) {
  TempDir dir;
  const morv_testing::pki::Pki pki;
  const auto cert =
      pki.issue("site", {.common_name = "site.test", .issuer = morv_testing::pki::Issuer::Self});
  dir.write("blocker", "a file where the certificate folder's parent should be");
  ApiServer api;
  const std::uint16_t port = morv_testing::reserved_port();
  add_gateway(api, gateway_object("default", "gw", {{"https", port, "HTTPS", "tls"}}));
  api.upsert("secrets", tls_secret("default", "tls", cert));

  Child gateway = spawn_gateway(dir, api, dir.path() / "blocker" / "certs");

  ASSERT_TRUE(wait_gateway_patch(api, "default", "gw", "Not a directory")) << gateway.output();
  const GatewayView pending = view_of(api, "default", "gw");
  EXPECT_EQ(pending.programmed, "False Invalid: no listener could be programmed");
  EXPECT_EQ(pending.listener_programmed,
            "False Pending: listener not programmed: the gateway could not store its certificate "
            "and key (Not a directory); the gateway's operator must mend its --cert-dir");

  // The failed pass is retried without any change to the cluster (how the retries slow down is
  // shown, on a clock the test drives, by ControllerTsan.FailedPassesBackOffDoublingUpToTheCap).
  const auto seen = occurrences(gateway, "could not write certificate files", 3);
  ASSERT_EQ(seen.size(), 3u) << gateway.output();

  std::filesystem::remove(dir.path() / "blocker");
  ASSERT_TRUE(wait_gateway_patch(api, "default", "gw", kProgrammedTrue)) << gateway.output();
  EXPECT_EQ(view_of(api, "default", "gw").listener_programmed,
            "True Programmed: listener programmed");
}

// Key files are written beside their final names and renamed over them: a link planted under
// a key file's name is replaced, never followed, and the key is never readable by others.
TEST(GatewayProcess, CertificateFilesReplaceWhatWasPlantedUnderTheirNames) {
  TempDir dir;
  const morv_testing::pki::Pki pki;
  const auto cert =
      pki.issue("site", {.common_name = "site.test", .issuer = morv_testing::pki::Issuer::Self});
  const auto certs = dir.path() / "certs";
  std::filesystem::create_directories(certs);
  std::filesystem::permissions(certs, std::filesystem::perms::owner_all);
  const auto victim = dir.write("victim.txt", "precious\n");
  const std::string base = morv_k8s::lower::cert_file_name({"default", "tls"});
  std::filesystem::create_symlink(victim, certs / (base + ".key"));
  std::filesystem::create_symlink(victim, certs / (base + ".crt"));

  ApiServer api;
  const std::uint16_t port = morv_testing::reserved_port();
  add_gateway(api, gateway_object("default", "gw", {{"https", port, "HTTPS", "tls"}}));
  api.upsert("secrets", tls_secret("default", "tls", cert));

  Child gateway = spawn_gateway(dir, api, certs);
  ASSERT_TRUE(wait_gateway_patch(api, "default", "gw", kProgrammedTrue)) << gateway.output();

  EXPECT_EQ(morv_testing::slurp(victim), "precious\n");
  EXPECT_EQ(std::filesystem::status(victim).permissions() & std::filesystem::perms::others_read,
            std::filesystem::perms::others_read);
  const auto key = certs / (base + ".key");
  ASSERT_FALSE(std::filesystem::is_symlink(key));
  EXPECT_EQ(morv_testing::slurp(key), cert.key_pem);
  EXPECT_EQ(std::filesystem::status(key).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_FALSE(std::filesystem::is_symlink(certs / (base + ".crt")));
  EXPECT_EQ(morv_testing::slurp(certs / (base + ".crt")), cert.cert_pem);
  // Nothing is left over from writing.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(certs)) ++files;
  EXPECT_EQ(files, 2u);
}

// The folder for the keys must be this user's alone: one that others may write to is refused
// with a message that says so, and nothing is written into it.
TEST(GatewayProcess, RefusesACertificateFolderOthersMayWrite) {
  TempDir dir;
  const morv_testing::pki::Pki pki;
  const auto cert =
      pki.issue("site", {.common_name = "site.test", .issuer = morv_testing::pki::Issuer::Self});
  const auto certs = dir.path() / "shared";
  std::filesystem::create_directories(certs);
  std::filesystem::permissions(certs, std::filesystem::perms::all);

  ApiServer api;
  const std::uint16_t port = morv_testing::reserved_port();
  add_gateway(api, gateway_object("default", "gw", {{"https", port, "HTTPS", "tls"}}));
  api.upsert("secrets", tls_secret("default", "tls", cert));

  Child gateway = spawn_gateway(dir, api, certs);
  const std::string refusal = "--cert-dir is writable by group or others";
  ASSERT_TRUE(wait_gateway_patch(api, "default", "gw", refusal)) << gateway.output();
  EXPECT_TRUE(std::filesystem::is_empty(certs));
}

// A gateway on 127.0.0.1 serving the Gateway edge/gw, whose HTTP listener answers with the
// redirect to edge.example of its one route; the tests then trouble the route watch.
class GatewayRelist : public ::testing::Test {
 protected:
  void SetUp() override {
    api.upsert("namespaces", json::object{{"metadata", meta("", "edge")}});
    api.upsert("gateways", gateway_object("edge", "gw", {{"http", port, "HTTP", ""}}));
    api.upsert("httproutes", process_test::redirect_route("edge", "edge.example"));
    gateway = Child::spawn(
        morv_testing::gateway_process::with_free_endpoints(
            {std::string(kBin), "--address-pool", "127.0.0.1", "--ensure-class", "morv"}),
        SpawnOptions{.env = {"KUBECONFIG=" + kubeconfig(dir, api.url()), "NO_COLOR=1"}});
    ASSERT_TRUE(wait_gateway_patch(api, "edge", "gw", kProgrammedTrue)) << gateway->output();
    ASSERT_TRUE(redirect_at(port).starts_with("301 http://edge.example")) << gateway->output();
  }

  const std::string routes = "/apis/gateway.networking.k8s.io/v1/httproutes";
  TempDir dir;
  ApiServer api;
  const std::uint16_t port = morv_testing::reserved_port();
  std::optional<Child> gateway;
};

// A resume position that expired while a route was deleted: the list that follows leaves the
// route out, and that is a change the loop acts on, like the deletion itself.
TEST_F(GatewayRelist, RelistThatDropsARouteStopsServingIt) {
  // The route watch is cut and cannot be opened again while the route goes, so no deletion
  // event is ever sent; then its resume position has expired.
  api.add_fault(morv_testing::kube_api::Fault{"GET", routes, true,
                                              morv_testing::kube_api::Fault::Action::Status, 503});
  api.drop_watches("httproutes");
  ASSERT_TRUE(api.wait_requests([&](const std::vector<morv_testing::kube_api::Request>& log) {
    return std::count_if(log.begin(), log.end(),
                         [&](const auto& r) { return r.path == routes && r.is_watch(); }) >= 2;
  }));
  ASSERT_TRUE(api.remove("httproutes", "edge", "r"));
  api.expire("httproutes");
  api.clear_faults();

  // The relist empties the cache; the pass it wakes takes the route off the data plane.
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  std::string answer = redirect_at(port);
  while (answer.starts_with("301") && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(100ms);
    answer = redirect_at(port);
  }
  EXPECT_TRUE(answer.starts_with("404")) << answer << "\n" << gateway->output();
}

// A server that was away long enough to forget the watch positions answers the first watch
// after its return with 410 Gone: the list follows at once, so a change made during the outage
// is served without waiting out a back-off that the outage drove up.
TEST_F(GatewayRelist, AnExpiredWatchPositionRelistsAtOnce) {
  // The outage: seven route watches fail, 100 ms to 6.4 s apart (12.7 s in all); meanwhile
  // the route changes and the server forgets every earlier position.
  const auto route_watches = [&](const std::vector<morv_testing::kube_api::Request>& log) {
    return std::count_if(log.begin(), log.end(),
                         [&](const auto& r) { return r.path == routes && r.is_watch(); });
  };
  api.clear_requests();
  api.add_fault(morv_testing::kube_api::Fault{
      "GET", routes, true, morv_testing::kube_api::Fault::Action::Status, 503, 7});
  api.drop_watches("httproutes");
  api.upsert("httproutes", process_test::redirect_route("edge", "moved.example"));
  api.expire("httproutes");

  // The eighth watch meets the expired position. Without the relist at once, the next attempt
  // would wait 12.8 s.
  ASSERT_TRUE(api.wait_requests([&](const auto& log) { return route_watches(log) >= 8; }, 60s))
      << gateway->output();
  const auto gone_at = std::chrono::steady_clock::now();
  std::string answer = redirect_at(port);
  while (!answer.starts_with("301 http://moved.example") &&
         std::chrono::steady_clock::now() < gone_at + 30s) {
    std::this_thread::sleep_for(100ms);
    answer = redirect_at(port);
  }
  EXPECT_TRUE(answer.starts_with("301 http://moved.example")) << answer << gateway->output();
  EXPECT_LT(std::chrono::steady_clock::now() - gone_at, 10s) << gateway->output();
}

// A create that reaches the server but loses its answer is never sent again behind the
// program's back (it would come back "AlreadyExists"), and "AlreadyExists" itself means the
// class is there: start-up goes on in both cases.
TEST(GatewayProcess, EnsureClassSurvivesALostAnswerAndAnExistingClass) {
  using morv_testing::kube_api::Fault;
  const std::string classes = "/apis/gateway.networking.k8s.io/v1/gatewayclasses";
  struct Case {
    const char* name;
    bool exists;
    Fault fault;
  };
  const Case cases[] = {
      {"the create's answer is lost", false,
       Fault{"POST", classes, std::nullopt, Fault::Action::DropAnswer, 0, 1}},
      {"the read is refused, the class exists", true,
       Fault{"GET", classes + "/morv", std::nullopt, Fault::Action::Status, 403, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ApiServer api;
    if (c.exists) {
      api.upsert("gatewayclasses",
                 json::object{{"metadata", meta("", "morv")},
                              {"spec", {{"controllerName", "example.net/other"}}}});
    }
    api.add_fault(c.fault);
    Child gateway = Child::spawn(
        morv_testing::gateway_process::with_free_endpoints(
            {std::string(kBin), "--address-pool", "127.0.0.1", "--ensure-class", "morv"}),
        SpawnOptions{.env = {"KUBECONFIG=" + kubeconfig(dir, api.url()), "NO_COLOR=1"}});
    ASSERT_TRUE(gateway.wait_output("morv-gateway starting", 60s)) << gateway.output();
    EXPECT_FALSE(gateway.exited()) << gateway.output();
    const auto log = api.requests();
    EXPECT_LE(std::count_if(log.begin(), log.end(),
                            [&](const auto& r) { return r.method == "POST" && r.path == classes; }),
              1)
        << gateway.output();
    const auto stored = api.get("gatewayclasses", "", "morv");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->at("spec").at("controllerName"),
              c.exists ? "example.net/other" : "morv.dev/gateway-controller");
  }
}

// A route whose matches are written with percent-encoding, and whose response header modifier
// must reach answers of every status: the backend's 200 and 404, the 500 of a rule without
// backends, and a redirect, whose Location carries the path percent-encoded.
TEST(GatewayProcess, EncodedPathMatchesAndHeaderModifiersOnEveryAnswer) {
  TempDir dir;
  dir.write("site/sp ace", "space\n");
  dir.write("site/mod/here.txt", "here\n");
  int backend_port = 0;
  Child backend = serve_files(dir.path() / "site", backend_port);
  ASSERT_NE(backend_port, 0) << backend.output();

  ApiServer api;
  const std::uint16_t port = morv_testing::reserved_port();
  add_gateway(api, gateway_object("default", "gw", {{"http", port, "HTTP", ""}}));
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
  add_web_service(api, backend_port);

  Child gateway = spawn_gateway(dir, api, dir.path() / "certs");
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
      // A rule without backends has nowhere to send the request.
      {"/fixed", "HTTP/1.1 500", true, nullptr},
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

// A route of the Gateway default/gw created at `created` whose one rule takes the path prefix
// `path` with the header Header-`header`: `header` and answers by a redirect to `to`.
json::object redirecting(std::string_view name, std::string_view created,
                         std::string_view hostname, std::string_view path,
                         std::string_view header, std::string_view to) {
  json::object metadata = meta("default", name);
  metadata["creationTimestamp"] = created;
  json::object match{
      {"path", {{"type", "PathPrefix"}, {"value", path}}},
      {"headers",
       json::array{json::object{{"name", "Header-" + std::string(header)}, {"value", header}}}}};
  json::object redirect{{"type", "RequestRedirect"}, {"requestRedirect", {{"hostname", to}}}};
  return json::object{
      {"metadata", std::move(metadata)},
      {"spec",
       {{"parentRefs", json::array{json::object{{"name", "gw"}}}},
        {"hostnames", json::array{hostname}},
        {"rules", json::array{json::object{{"matches", json::array{std::move(match)}},
                                           {"filters", json::array{std::move(redirect)}}}}}}}};
}

// Routes of one listener that give the same host name: the route whose own hostname names the
// host exactly takes its requests from an older route that names it by a wildcard, and what it
// does not match goes on to the older route.
TEST(GatewayProcess, ANewerExactRouteHostnameWinsOverAnOlderWildcard) {
  TempDir dir;
  ApiServer api;
  const std::uint16_t port = morv_testing::reserved_port();
  json::object gw = gateway_object("default", "gw", {{"http", port, "HTTP", ""}});
  gw["spec"].as_object()["listeners"].as_array().at(0).as_object()["hostname"] =
      "abc.example.com";
  add_gateway(api, std::move(gw));
  api.upsert("httproutes", redirecting("wildcard", "2024-01-01T00:00:00Z", "*.example.com",
                                       "/path/prefix", "B", "wildcard.test"));
  api.upsert("httproutes", redirecting("exact", "2024-06-01T00:00:00Z", "abc.example.com",
                                       "/path", "A", "exact.test"));
  Child gateway = spawn_gateway(dir, api, dir.path() / "certs");
  ASSERT_TRUE(wait_gateway_patch(api, "default", "gw", kProgrammedTrue)) << gateway.output();
  ASSERT_TRUE(morv_testing::wait_port(port, 30s)) << gateway.output();

  struct Row {
    std::vector<std::string> headers;
    std::string_view to;
  };
  const Row rows[] = {
      {{"Header-A: A", "Header-B: B"}, "exact.test"},
      {{"Header-B: B"}, "wildcard.test"},
  };
  for (const Row& row : rows) {
    std::vector<std::string> argv{"curl", "-sS", "-i", "--max-time", "20", "-H",
                                  "Host: abc.example.com"};
    for (const std::string& h : row.headers) argv.insert(argv.end(), {"-H", h});
    argv.push_back("http://127.0.0.1:" + std::to_string(port) + "/path/prefix/longer");
    const auto fetched = morv_testing::run(argv);
    EXPECT_EQ(fetched.status, 0) << fetched.output;
    EXPECT_NE(fetched.output.find("\r\nlocation: http://" + std::string(row.to) + ":"),
              std::string::npos)
        << row.to << "\n"
        << fetched.output;
  }
}

}  // namespace
}  // namespace morv_gateway::gateway_test
