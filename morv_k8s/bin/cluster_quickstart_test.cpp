// The README's quick start with the gateway installed as deploy/ installs it: its Deployment's
// pods run under the cluster's pod runner (the image morv.dev/test/morv-gateway is this build's
// binary, with the pod's ServiceAccount token and POD_IP), and every step that reaches them goes
// through `kubectl port-forward`, the way the README and docs/observability.md tell a user without
// a load balancer to.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/process.hpp"
#include "testing/support/cluster_objects.hpp"
#include "testing/support/cluster_support.hpp"
#include "testing/support/gateway_process_support.hpp"

namespace quickstart_test {

namespace json = boost::json;
using morv_testing::Child;
using morv_testing::RunResult;
using morv_testing::TempDir;
using morv_testing::cluster::Cluster;
using morv_testing::cluster::objects::fetch;
using morv_testing::cluster::objects::kClusterSourceDir;
using morv_testing::gateway_process::eventually;
using namespace std::chrono_literals;

// A running `kubectl port-forward` and the local port of each remote port it forwards.
struct PortForward {
  Child kubectl;
  std::map<std::string, std::uint16_t> local;  // by the remote port as kubectl prints it
};

// `kubectl -n morv-system port-forward TARGET` of `ports` (kubectl's "LOCAL:REMOTE" forms),
// once kubectl says it forwards every one of them; nullopt, with what kubectl said in `said`,
// when it ends first.
std::optional<PortForward> port_forward(const Cluster& cluster, const std::string& target,
                                        const std::vector<std::string>& ports, std::string& said) {
  std::vector<std::string> argv = {cluster.bin("kubectl"), "--kubeconfig", cluster.kubeconfig(),
                                   "-n",  "morv-system", "port-forward", "--address", "127.0.0.1",
                                   target};
  argv.insert(argv.end(), ports.begin(), ports.end());
  PortForward pf{Child::spawn(argv), {}};
  const std::string_view prefix = "Forwarding from 127.0.0.1:";
  // kubectl prints one line a port, all at once when the forwarding is ready.
  if (!pf.kubectl.wait_line(prefix, 60s)) {
    said = pf.kubectl.output();
    return std::nullopt;
  }
  const auto all_there = [&] {
    pf.local.clear();
    const std::string out = pf.kubectl.output();
    for (std::size_t at = out.find(prefix); at != std::string::npos;
         at = out.find(prefix, at + 1)) {
      const std::size_t end = out.find('\n', at);
      if (end == std::string::npos) break;
      const std::string line = out.substr(at + prefix.size(), end - at - prefix.size());
      const std::size_t arrow = line.find(" -> ");
      if (arrow == std::string::npos) continue;
      std::uint16_t port = 0;
      std::from_chars(line.data(), line.data() + arrow, port);
      pf.local[line.substr(arrow + 4)] = port;
    }
    return pf.local.size() == ports.size();
  };
  if (!eventually(all_there, 30s)) {
    said = pf.kubectl.output();
    return std::nullopt;
  }
  return pf;
}

// Whether the quick start's echo server answers GET /hello through a port-forward of `target`'s
// port 80, as the README's curl does. kubectl is started again when it ends: a gateway pod that
// has not bound its listener yet refuses the first connections, and a kubectl that is told so
// may stop.
bool echoes_through(const Cluster& cluster, const std::string& target, std::string& seen) {
  std::optional<PortForward> pf;
  return eventually(
      [&] {
        if (!pf || pf->kubectl.exited()) {
          if (pf) seen = pf->kubectl.output();
          pf = port_forward(cluster, target, {":80"}, seen);
          if (!pf || pf->local.empty()) return false;
        }
        seen = fetch("127.0.0.1", pf->local.begin()->second, "/hello");
        return seen.ends_with("\n200") &&
               seen.find("\"namespace\": \"quickstart\"") != std::string::npos &&
               seen.find("\"path\": \"/hello\"") != std::string::npos;
      },
      120s);
}

// The reason of the Gateway's condition `type`, "" when absent.
std::string condition_reason(const std::optional<json::object>& object, std::string_view type) {
  if (!object || !object->contains("status")) return "";
  const auto* conditions = object->at("status").as_object().if_contains("conditions");
  if (conditions == nullptr || !conditions->is_array()) return "";
  for (const auto& c : conditions->as_array()) {
    if (c.at("type").as_string() == type) return std::string(c.at("reason").as_string());
  }
  return "";
}

// Replaces the one `from` of `text` by `to`; false when `from` is not there once.
bool replace_once(std::string& text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  if (at == std::string::npos || text.find(from, at + 1) != std::string::npos) return false;
  text.replace(at, from.size(), to);
  return true;
}

// The install from a clone (README "Install": the CRDs, then `kubectl apply -k deploy/`) with the
// image set to the one the nodes have, then the quick start. The cluster has no load balancer:
// the Gateway stays Programmed False with AddressNotAssigned, and its listener serves through a
// port-forward to its Service. Then `gateway-service=ClusterIP` in deploy/kustomization.yaml, as
// the README offers: the pods roll, the Gateway becomes Programmed, and the port-forward serves
// again. Last, docs/observability.md's port-forward to the Deployment reaches a pod's probes and
// metrics.
TEST(ClusterQuickStart, PortForwardReachesTheGatewayThroughItsServiceAndThePodsEndpoints) {
  const Cluster cluster = Cluster::from_env();
  ASSERT_FALSE(::testing::Test::HasFailure());
  const morv_testing::cluster::InstallLock install(cluster);
  const std::string src(kClusterSourceDir);
  ASSERT_TRUE(cluster.install_crds(src));
  // What an install before this one left in the gateway's namespace goes first.
  RunResult r = cluster.kubectl(
      {"delete", "namespace", "morv-system", "--ignore-not-found", "--timeout=150s"}, 180s);
  ASSERT_EQ(r.status, 0) << r.output;

  TempDir dir;
  const auto deploy = dir.path() / "deploy";
  std::filesystem::copy(src + "/deploy", deploy, std::filesystem::copy_options::recursive);
  // The operator names the image the nodes have; here the one the pod runner plays.
  std::string base = morv_testing::slurp(deploy / "base/kustomization.yaml");
  const std::size_t tag = base.find("    newTag: ");
  ASSERT_NE(tag, std::string::npos) << base;
  base.erase(tag, base.find('\n', tag) + 1 - tag);
  ASSERT_TRUE(
      replace_once(base, "newName: morv-gateway\n", "newName: morv.dev/test/morv-gateway\n"))
      << base;
  dir.write("deploy/base/kustomization.yaml", base);

  // The uninstall of docs/install-and-upgrade.md: the class first, while the gateway runs.
  struct Uninstall {
    const Cluster& cluster;
    std::string quickstart;
    std::string gateway_class;
    std::string deploy;
    ~Uninstall() {
      (void)cluster.kubectl({"delete", "-f", quickstart, "--ignore-not-found", "--timeout=120s"},
                            150s);
      (void)cluster.kubectl({"delete", "-f", gateway_class, "--ignore-not-found"});
      (void)cluster.kubectl({"delete", "-k", deploy, "--ignore-not-found", "--timeout=150s"},
                            180s);
    }
  } const uninstall{cluster, src + "/examples/quickstart/", src + "/examples/gatewayclass.yaml",
                    deploy.string()};
  r = cluster.kubectl({"apply", "-k", deploy.string()});
  ASSERT_EQ(r.status, 0) << r.output;
  r = cluster.kubectl({"apply", "-f", src + "/examples/gatewayclass.yaml", "-f",
                       src + "/examples/quickstart/"});
  ASSERT_EQ(r.status, 0) << r.output;
  const auto rolled_out = [&] {
    return cluster.kubectl({"-n", "morv-system", "rollout", "status", "deployment/morv-gateway",
                            "--timeout=240s"},
                           270s);
  };
  const auto pods = [&] {
    return cluster.kubectl({"-n", "morv-system", "get", "pods", "-o", "wide"}).output;
  };
  r = rolled_out();
  ASSERT_EQ(r.status, 0) << r.output << pods();

  // README: the Gateway's Service, found by its label.
  std::string service;
  ASSERT_TRUE(eventually([&] {
    const auto found = cluster.list("services", "morv-system",
                                    {"-l", "morv.dev/gateway-name=quickstart"});
    if (found.size() != 1) return false;
    service = std::string(found.at(0).at("metadata").at("name").as_string());
    return true;
  })) << pods();
  EXPECT_TRUE(eventually([&] {
    return condition_reason(cluster.get("gateway", "quickstart", "quickstart"), "Programmed") ==
           "AddressNotAssigned";
  })) << json::serialize(
      cluster.get("gateway", "quickstart", "quickstart").value_or(json::object{}));
  std::string seen;
  EXPECT_TRUE(echoes_through(cluster, "service/" + service, seen)) << seen << pods();

  // README: without a load balancer, ClusterIP Services.
  std::string kustomization = morv_testing::slurp(deploy / "kustomization.yaml");
  ASSERT_TRUE(replace_once(kustomization, "gateway-service=LoadBalancer",
                           "gateway-service=ClusterIP"))
      << kustomization;
  dir.write("deploy/kustomization.yaml", kustomization);
  r = cluster.kubectl({"apply", "-k", deploy.string()});
  ASSERT_EQ(r.status, 0) << r.output;
  r = rolled_out();
  ASSERT_EQ(r.status, 0) << r.output << pods();
  r = cluster.kubectl({"-n", "quickstart", "wait", "--for=condition=Programmed",
                       "gateway/quickstart", "--timeout=120s"},
                      150s);
  EXPECT_EQ(r.status, 0) << r.output
                         << json::serialize(cluster.get("gateway", "quickstart", "quickstart")
                                                .value_or(json::object{}));
  const auto services =
      cluster.list("services", "morv-system", {"-l", "morv.dev/gateway-name=quickstart"});
  ASSERT_EQ(services.size(), 1U);
  EXPECT_EQ(services.at(0).at("spec").at("type").as_string(), "ClusterIP");
  EXPECT_TRUE(echoes_through(cluster, "service/" + service, seen)) << seen << pods();

  // docs/observability.md: the probes and the metrics of a pod.
  std::optional<PortForward> endpoints;
  std::string metrics;
  std::string ready;
  EXPECT_TRUE(eventually(
      [&] {
        if (!endpoints || endpoints->kubectl.exited()) {
          endpoints =
              port_forward(cluster, "deployment/morv-gateway", {":9080", ":9081"}, metrics);
          if (!endpoints) return false;
        }
        metrics = fetch("127.0.0.1", endpoints->local["9080"], "/metrics");
        ready = fetch("127.0.0.1", endpoints->local["9081"], "/readyz");
        return metrics.ends_with("\n200") && ready.ends_with("\n200");
      },
      120s))
      << metrics << ready << (endpoints ? endpoints->kubectl.output() : "");
  EXPECT_NE(metrics.find("\nmorv_gateway_build_info{"), std::string::npos) << metrics;

  // README: deleting the quick start leaves the class that other Gateways share.
  r = cluster.kubectl(
      {"delete", "-f", src + "/examples/quickstart/", "--ignore-not-found", "--timeout=120s"},
      150s);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(cluster.get("gatewayclass", "", "morv").has_value());
}

}  // namespace quickstart_test
