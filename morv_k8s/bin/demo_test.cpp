// scripts/demo as a newcomer runs it (without its wait for Ctrl-C): in a private network namespace
// the test bed's cluster (scripts/cluster) runs the demo's backends as Pods, and the gateway,
// with a token of deploy/'s ServiceAccount, serves the demo's manifests. Besides, every request
// the gateway makes for the demo's former manifests is held against the ClusterRole of deploy/,
// through the API server double's log of requests (the real server's RBAC refuses what is not
// granted; the double also shows what is granted and never used).
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <boost/json.hpp>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "testing/kube_api/server.hpp"
#include "testing/process.hpp"
#include "testing/support/gateway_process_test_support.hpp"

namespace morv_gateway::demo_test {
namespace {

namespace json = boost::json;
using morv_testing::Child;
using morv_testing::SpawnOptions;
using morv_testing::TempDir;
using morv_testing::kube_api::ApiServer;
using namespace std::chrono_literals;

const std::filesystem::path kSource = MORV_SOURCE_DIR;

// One thing a ClusterRole can grant: a verb on a resource (with its subresource) of a group.
struct Permission {
  std::string group;
  std::string resource;
  std::string verb;
  auto operator<=>(const Permission&) const = default;
};

std::string to_string(const Permission& p) {
  return p.verb + " " + (p.group.empty() ? "core" : p.group) + "/" + p.resource;
}

struct Call {
  std::string method;
  std::string path;
  std::string query;
};

bool has_param(const Call& call, std::string_view param) {
  std::istringstream in(call.query);
  for (std::string part; std::getline(in, part, '&');) {
    if (part == std::string(param) + "=true" || part == std::string(param) + "=1") return true;
  }
  return false;
}

// What a call needs, as the API server's authorizer sees it; nullopt for a path that is not a
// resource (discovery, /version), which a ClusterRole of resource rules does not grant.
std::optional<Permission> needed(const Call& call) {
  std::vector<std::string> segs;
  std::istringstream in(call.path);
  for (std::string seg; std::getline(in, seg, '/');) {
    if (!seg.empty()) segs.push_back(seg);
  }
  Permission p;
  std::size_t at = 0;
  if (segs.size() >= 3 && segs[0] == "api") {
    at = 2;
  } else if (segs.size() >= 4 && segs[0] == "apis") {
    p.group = segs[1];
    at = 3;
  } else {
    return std::nullopt;
  }
  std::vector<std::string> rest(segs.begin() + static_cast<std::ptrdiff_t>(at), segs.end());
  if (rest.size() >= 3 && rest[0] == "namespaces") rest.erase(rest.begin(), rest.begin() + 2);
  if (rest.empty() || rest.size() > 3) return std::nullopt;
  p.resource = rest[0];
  if (rest.size() == 3) p.resource += "/" + rest[2];
  const bool named = rest.size() >= 2;
  if (call.method == "GET") {
    p.verb = named ? "get" : has_param(call, "watch") ? "watch" : "list";
  } else if (call.method == "POST") {
    p.verb = "create";
  } else if (call.method == "PATCH") {
    p.verb = "patch";
  } else if (call.method == "PUT") {
    p.verb = "update";
  } else if (call.method == "DELETE") {
    p.verb = named ? "delete" : "deletecollection";
  } else {
    return std::nullopt;
  }
  return p;
}

// The kubectl that the scripts use (scripts/find-kubectl).
std::string kubectl() {
  const auto found = morv_testing::run({(kSource / "scripts/find-kubectl").string()}, {}, 60s);
  EXPECT_EQ(found.status, 0) << found.output;
  return found.output.substr(0, found.output.find('\n'));
}

// The objects `kubectl kustomize` renders of a folder of deploy/, by kind (one of each).
std::map<std::string, YAML::Node> rendered_objects(const std::filesystem::path& folder) {
  const auto rendered = morv_testing::run({kubectl(), "kustomize", folder.string()}, {}, 120s);
  EXPECT_EQ(rendered.status, 0) << rendered.output;
  std::map<std::string, YAML::Node> out;
  for (const YAML::Node& doc : YAML::LoadAll(rendered.output)) {
    out[doc["kind"].as<std::string>()] = doc;
  }
  return out;
}

// Every permission the ClusterRole's rules grant, one by one.
std::set<Permission> granted(const YAML::Node& role) {
  std::set<Permission> out;
  for (const auto& rule : role["rules"]) {
    EXPECT_FALSE(rule["resourceNames"]) << "a rule limited to names";
    EXPECT_FALSE(rule["nonResourceURLs"]) << "a rule for paths";
    for (const auto& group : rule["apiGroups"]) {
      for (const auto& resource : rule["resources"]) {
        for (const auto& verb : rule["verbs"]) {
          EXPECT_NE(resource.as<std::string>(), "*");
          EXPECT_NE(verb.as<std::string>(), "*");
          out.insert({group.as<std::string>(), resource.as<std::string>(), verb.as<std::string>()});
        }
      }
    }
  }
  return out;
}

bool can_make_network_namespace() {
  std::vector<std::string> argv = {"unshare"};
  if (::geteuid() != 0) {
    argv.insert(argv.end(), {"--user", "--map-root-user"});
  }
  argv.insert(argv.end(), {"--net", "ip", "link", "set", "lo", "up"});
  return morv_testing::run(argv, {}, 30s).status == 0;
}

// The gateway's own calls among those the double logged.
std::vector<Call> gateway_calls(const ApiServer& api) {
  std::vector<Call> out;
  for (const auto& r : api.requests()) {
    if (r.user_agent.starts_with("morv-gateway")) out.push_back({r.method, r.path, r.query});
  }
  return out;
}

// The calls of the gateway serving the demo's former manifests (testing/kube_api/examples),
// applied with kubectl, until their statuses are written, and of its stop on SIGTERM.
std::vector<Call> demo_calls() {
  TempDir dir;
  ApiServer api;
  const auto applied = morv_testing::run(
      {kubectl(), "--kubeconfig", kubeconfig(dir, api.url()),
       "apply", "-f", (kSource / "testing/kube_api/examples").string()},
      SpawnOptions{.env = {"HOME=" + dir.path().string()}}, 120s);
  EXPECT_EQ(applied.status, 0) << applied.output;
  Child gateway = spawn_gateway(dir, api, dir.path() / "certs");
  EXPECT_TRUE(wait_patch(api, gateway_status_path("demo", "demo"), "Accepted"))
      << gateway.output();
  // Until the last kinds' statuses are written, and the Event of the HTTPS listener whose
  // Secret is missing.
  const bool written = api.wait_requests(
      [](const std::vector<morv_testing::kube_api::Request>& log) {
        const auto wrote = [&](std::string_view method, std::string_view suffix) {
          return std::ranges::any_of(log, [&](const auto& r) {
            return r.method == method && r.path.ends_with(suffix);
          });
        };
        return wrote("PATCH", "/udproutes/dns/status") &&
               wrote("PATCH", "/authpolicies/admin-login/status") &&
               wrote("PATCH", "/backendtlspolicies/vault/status") && wrote("POST", "/events");
      },
      120s);
  EXPECT_TRUE(written) << gateway.output();
  gateway.signal(SIGTERM);
  EXPECT_TRUE(gateway.wait(60s)) << gateway.output();
  return gateway_calls(api);
}

// The calls of a start with --ensure-class against an empty server, which the demo (whose class
// comes from the examples) does not make: until the created class is programmed.
std::vector<Call> ensure_class_calls() {
  TempDir dir;
  ApiServer api;
  Child gateway = spawn_gateway(dir, api, dir.path() / "certs");
  const bool written = api.wait_requests(
      [](const std::vector<morv_testing::kube_api::Request>& log) {
        return std::ranges::any_of(log, [](const auto& r) {
          return r.method == "PATCH" && r.path.ends_with("/gatewayclasses/morv/status");
        });
      },
      120s);
  EXPECT_TRUE(written) << gateway.output();
  std::vector<Call> out;
  for (const auto& r : api.requests()) {
    if (r.user_agent.starts_with("morv-gateway")) out.push_back({r.method, r.path, r.query});
  }
  return out;
}

// The whole demo, as `scripts/demo --check` runs it: every answer and status it checks, and no
// ERROR line in the gateway's log, which outlives the demo at the path it printed.
TEST(Demo, ServesItsManifestsInItsClusterWithoutErrors) {
  if (!can_make_network_namespace()) GTEST_SKIP() << "no network namespace can be made here";
  const auto demo = morv_testing::run(
      {(kSource / "scripts/demo").string(), "--check", "--gateway", MORV_GATEWAY_BIN},
      SpawnOptions{.env = {"NO_COLOR=1", "MORV_CLUSTER_NO_BUILD=1"}}, 900s);
  ASSERT_EQ(demo.status, 0) << demo.output;
  // What a newcomer is told: which backend served each request, and the statuses.
  for (std::string_view shown :
       {"served by green", "served by blue", "x-via-gateway: demo", "grpc-status: 0",
        "answers: 1", "429", "gateway.networking.k8s.io/demo", "all checks passed"}) {
    EXPECT_NE(demo.output.find(shown), std::string::npos) << shown << "\n" << demo.output;
  }
  const std::string kept = "The gateway's log (kept): ";
  const auto at = demo.output.find(kept);
  ASSERT_NE(at, std::string::npos) << demo.output;
  const std::string log =
      demo.output.substr(at + kept.size(), demo.output.find('\n', at) - at - kept.size());
  EXPECT_NE(morv_testing::slurp(log).find("stopping on signal"), std::string::npos) << log;
  std::filesystem::remove(log);
}

// The permissions deploy/ grants are exactly those the gateway uses.
TEST(Demo, GatewayUsesExactlyTheDeployedPermissions) {
  std::vector<Call> calls = demo_calls();
  ASSERT_FALSE(calls.empty()) << "no request of the gateway in the log";
  std::ranges::move(ensure_class_calls(), std::back_inserter(calls));

  // The demo runs the address-pool mode: its permissions are those the overlay renders, the
  // cluster-wide ones and those of the gateway's own namespace together.
  auto rendered = rendered_objects(kSource / "deploy/overlays/address-pool");
  const auto role = rendered["ClusterRole"];
  ASSERT_TRUE(role) << "no ClusterRole rendered";
  std::set<Permission> grants = granted(role);
  grants.merge(granted(rendered["Role"]));
  // --ensure-class is granted by a component of its own, which the start above used.
  grants.merge(granted(
      YAML::LoadAllFromFile((kSource / "deploy/components/ensure-class/clusterrole.yaml").string())
          .at(0)));
  std::set<Permission> used;
  for (const Call& call : calls) {
    const auto permission = needed(call);
    if (!permission) {
      ADD_FAILURE() << "a call no resource rule grants: " << call.method << " " << call.path;
      continue;
    }
    used.insert(*permission);
    EXPECT_TRUE(grants.contains(*permission))
        << "not granted: " << to_string(*permission) << " for " << call.method << " " << call.path
        << "?" << call.query;
  }
  for (const Permission& p : grants) {
    EXPECT_TRUE(used.contains(p)) << "granted but never used: " << to_string(p);
  }

  // The binding gives the role to the account the Deployment runs as, on the node's network.
  const auto binding = rendered["ClusterRoleBinding"];
  const auto deployment = rendered["Deployment"];
  const auto account = rendered["ServiceAccount"];
  EXPECT_EQ(binding["roleRef"]["name"].as<std::string>(),
            role["metadata"]["name"].as<std::string>());
  EXPECT_EQ(binding["subjects"][0]["name"].as<std::string>(),
            account["metadata"]["name"].as<std::string>());
  EXPECT_EQ(binding["subjects"][0]["namespace"].as<std::string>(),
            account["metadata"]["namespace"].as<std::string>());
  const auto pod = deployment["spec"]["template"]["spec"];
  EXPECT_EQ(pod["serviceAccountName"].as<std::string>(),
            account["metadata"]["name"].as<std::string>());
  EXPECT_TRUE(pod["hostNetwork"].as<bool>());
  EXPECT_EQ(pod["containers"][0]["args"][0].as<std::string>(), "--address-pool");
}

// The network namespace a process is in, as the kernel names it ("net:[4026532...]").
std::string net_namespace(pid_t pid) {
  std::error_code ec;
  return std::filesystem::read_symlink(fmt::format("/proc/{}/ns/net", pid), ec).string();
}

// The processes in a network namespace, or whose command line names `text`.
std::vector<std::string> processes_of(const std::string& ns, const std::string& text) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = morv_testing::slurp(entry.path() / "cmdline");
    std::ranges::replace(cmdline, '\0', ' ');
    if (net_namespace(std::stoi(name)) == ns || cmdline.find(text) != std::string::npos) {
      out.push_back(name + " " + cmdline);
    }
  }
  return out;
}

// Ctrl-C at a terminal is not the only way to stop the demo: SIGINT or SIGTERM sent to its own
// process stops everything it started, and its network namespace goes with them.
class DemoStops : public ::testing::TestWithParam<int> {};

TEST_P(DemoStops, EverythingOnASignalToItsProcess) {
  if (!can_make_network_namespace()) GTEST_SKIP() << "no network namespace can be made here";
  Child demo = Child::spawn(
      {(kSource / "scripts/demo").string(), "--pool", "2", "--gateway", MORV_GATEWAY_BIN},
      SpawnOptions{.env = {"NO_COLOR=1", "MORV_CLUSTER_NO_BUILD=1"}});
  const auto shell = demo.wait_line("  nsenter --net=/proc/", 900s);
  ASSERT_TRUE(shell) << demo.output();
  const auto files = demo.wait_line("The demo's files: ", 30s);
  ASSERT_TRUE(files) << demo.output();
  const auto log = demo.wait_line("The gateway's log: ", 30s);
  ASSERT_TRUE(log) << demo.output();
  // What the demo promises to a user who wants a second Gateway.
  EXPECT_NE(demo.output().find("The pool holds 10.0.0.10,10.0.0.11"), std::string::npos)
      << demo.output();
  const pid_t inside = std::stoi(*shell);
  const std::string ns = net_namespace(inside);
  ASSERT_FALSE(ns.empty()) << "no namespace for " << inside;
  const std::string work = *files;
  ASSERT_FALSE(processes_of(ns, work).empty());

  demo.signal(GetParam());
  const auto status = demo.wait(120s);
  ASSERT_TRUE(status) << "the demo still runs after the signal\n" << demo.output();
  EXPECT_TRUE(WIFEXITED(*status)) << *status;
  const auto left = processes_of(ns, work);
  EXPECT_TRUE(left.empty()) << "left running:\n" << fmt::format("{}", fmt::join(left, "\n"));
  EXPECT_FALSE(std::filesystem::exists(work)) << work;
  // The gateway's log stays for the user to read.
  EXPECT_TRUE(std::filesystem::exists(*log)) << *log;
  std::filesystem::remove(*log);
}

INSTANTIATE_TEST_SUITE_P(Signals, DemoStops, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& sig) {
                           return sig.param == SIGINT ? "Sigint" : "Sigterm";
                         });

// Every manifest of deploy/ and its CRDs decodes into the Kubernetes Python client's models
// unchanged, applies in the order of the file names, and the Deployment keeps its promises
// (security context, probes, metrics, resources, the certificate folder below its volume).
TEST(Demo, DeployManifestsDecodeAndKeepTheirPromises) {
  const auto check = morv_testing::run({(kSource / "scripts/check-deploy").string()}, {}, 300s);
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_NE(check.output.find("deploy/ checked"), std::string::npos) << check.output;
}

}  // namespace
}  // namespace morv_gateway::demo_test
