// The morv-gateway process against a real API server (scripts/cluster): the install as the README
// gives it, with deploy/'s RBAC; statuses at the limits the CRDs set; leader election on a real
// Lease; Service mode; the address pool. Backends are real Pods, run by the cluster's pod runner,
// behind Services whose EndpointSlices kube-controller-manager writes.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/process.hpp"
#include "testing/support/cluster_objects.hpp"
#include "testing/support/cluster_support.hpp"
#include "testing/support/gateway_process_support.hpp"
#include "testing/support/reserved_port.hpp"

namespace {

namespace json = boost::json;
using morv_testing::Child;
using morv_testing::RunResult;
using morv_testing::SpawnOptions;
using morv_testing::TempDir;
using morv_testing::cluster::Cluster;
using morv_testing::cluster::status_condition;
using namespace morv_testing::cluster::objects;
using morv_testing::gateway_process::eventually;
using namespace std::chrono_literals;

// Whether one line of `text` holds every one of `parts`.
bool has_line(const std::string& text, const std::vector<std::string>& parts) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (std::ranges::all_of(
            parts, [&](const std::string& p) { return line.find(p) != std::string_view::npos; })) {
      return true;
    }
  }
  return false;
}

// A value of the Deployment's container: an env entry resolved as the kubelet would, with the
// pod's address `pod_ip` and the ConfigMaps read from the server.
std::map<std::string, std::string> container_env(const Cluster& cluster, std::string_view ns,
                                                 const json::object& container,
                                                 std::string_view pod_ip) {
  std::map<std::string, std::string> env;
  for (const auto& e : container.at("env").as_array()) {
    const auto& entry = e.as_object();
    const std::string name(entry.at("name").as_string());
    if (const auto* v = entry.if_contains("value")) {
      env[name] = std::string(v->as_string());
      continue;
    }
    const auto& from = entry.at("valueFrom").as_object();
    if (const auto* f = from.if_contains("fieldRef")) {
      const auto path = f->at("fieldPath").as_string();
      if (path == "status.podIP") env[name] = pod_ip;
      if (path == "metadata.namespace") env[name] = ns;
    } else if (const auto* c = from.if_contains("configMapKeyRef")) {
      const auto cm = cluster.get("configmap", ns, c->at("name").as_string());
      EXPECT_TRUE(cm) << "ConfigMap " << c->at("name").as_string();
      if (cm) {
        env[name] = std::string(cm->at("data").at(c->at("key").as_string()).as_string());
      }
    }
  }
  return env;
}

// The Deployment's arguments with $(NAME) expanded and the run volume's path mapped to `run_dir`.
std::vector<std::string> container_args(const json::object& container,
                                        const std::map<std::string, std::string>& env,
                                        const std::filesystem::path& run_dir) {
  std::vector<std::string> args;
  for (const auto& a : container.at("args").as_array()) {
    std::string arg(a.as_string());
    for (const auto& [k, v] : env) {
      const std::string ref = "$(" + k + ")";
      for (auto at = arg.find(ref); at != std::string::npos; at = arg.find(ref)) {
        arg.replace(at, ref.size(), v);
      }
    }
    const std::string mount = "/var/run/morv-gateway";
    if (arg.starts_with(mount)) arg = run_dir.string() + arg.substr(mount.size());
    args.push_back(arg);
  }
  return args;
}

// The README's install, as written: the release manifest (`scripts/release`, here with a made-up
// image digest) applied on the server side, deploy/ applied with -k over it as from a clone, and
// the address-pool overlay with the pool set in its kustomization.yaml. The Deployment's pod cannot
// start here, so the binary runs as a process with the Deployment's arguments and environment and
// a token of its ServiceAccount: every request it makes passes deploy/'s RBAC or the test fails.
// Then the README's quick start (examples/quickstart/): its Gateway becomes Programmed and its
// echo Pods answer through the pool address.
TEST(ClusterInstall, TheReleaseManifestInstallsAndTheQuickStartServes) {
  Scope scope("install");
  ASSERT_FALSE(::testing::Test::HasFailure());
  const Cluster& cluster = scope.cluster;
  const morv_testing::cluster::InstallLock install(cluster);
  const std::string src(kClusterSourceDir);
  TempDir dir;

  const RunResult release = morv_testing::run(
      {src + "/scripts/release", "--manifest-only", "--digest", "sha256:" + std::string(64, 'e'),
       "--output", (dir.path() / "release").string(), "--allow-dirty"},
      {}, 300s);
  ASSERT_EQ(release.status, 0) << release.output;
  const std::string manifest = Cluster::trimmed(release.output.substr(
      release.output.rfind('\n', release.output.size() - 2) + 1));
  ASSERT_TRUE(manifest.ends_with(".yaml")) << release.output;
  RunResult r = cluster.kubectl({"apply", "--server-side", "-f", manifest});
  ASSERT_EQ(r.status, 0) << r.output;
  const auto released = cluster.get("deployment", "morv-system", "morv-gateway");
  ASSERT_TRUE(released);
  const std::string image(released->at("spec")
                              .at("template")
                              .at("spec")
                              .at("containers")
                              .at(0)
                              .at("image")
                              .as_string());
  EXPECT_TRUE(image.ends_with("@sha256:" + std::string(64, 'e'))) << image;
  r = cluster.kubectl({"apply", "-k", src + "/deploy/"});
  ASSERT_EQ(r.status, 0) << r.output;
  r = cluster.kubectl({"label", "node", "local", "morv.dev/gateway-node=true", "--overwrite"});
  ASSERT_EQ(r.status, 0) << r.output;

  // The operator sets the pool in the overlay's kustomization.yaml; here loopback addresses.
  const std::string pool = "127.71.1.1,127.71.1.2";
  std::filesystem::copy(src + "/deploy", dir.path() / "deploy",
                        std::filesystem::copy_options::recursive);
  const auto overlay = dir.path() / "deploy/overlays/address-pool/kustomization.yaml";
  std::string text = morv_testing::slurp(overlay);
  const std::string sample = "address-pool=192.0.2.10,192.0.2.11";
  ASSERT_NE(text.find(sample), std::string::npos) << text;
  text.replace(text.find(sample), sample.size(), "address-pool=" + pool);
  dir.write("deploy/overlays/address-pool/kustomization.yaml", text);
  r = cluster.kubectl({"apply", "-k", (dir.path() / "deploy/overlays/address-pool").string()});
  ASSERT_EQ(r.status, 0) << r.output;

  const auto deployment = cluster.get("deployment", "morv-system", "morv-gateway");
  ASSERT_TRUE(deployment);
  const auto& pod_spec = deployment->at("spec").at("template").at("spec").as_object();
  const auto& container = pod_spec.at("containers").as_array().at(0).as_object();
  const auto env = container_env(cluster, "morv-system", container, "127.71.1.250");
  ASSERT_EQ(env.at("ADDRESS_POOL"), pool);
  std::vector<std::string> argv = {std::string(kClusterGatewayBin)};
  for (auto& a : container_args(container, env, dir.path() / "run")) argv.push_back(a);
  std::filesystem::create_directories(dir.path() / "run");
  const std::string token =
      cluster.token("morv-system", std::string(pod_spec.at("serviceAccountName").as_string()));
  std::vector<std::string> process_env = {"KUBECONFIG=" + cluster.write_kubeconfig(dir, token)};
  for (const auto& [k, v] : env) process_env.push_back(k + "=" + v);

  // The quick start, as the README walks through it.
  struct DropQuickStart {
    const Cluster& cluster;
    std::string folder;
    ~DropQuickStart() {
      (void)cluster.kubectl({"delete", "-f", folder, "--wait=false", "--ignore-not-found"});
    }
  } const drop{cluster, src + "/examples/quickstart/"};
  r = cluster.kubectl({"apply", "-f", src + "/examples/gatewayclass.yaml", "-f",
                       src + "/examples/quickstart/"});
  ASSERT_EQ(r.status, 0) << r.output;
  Child gateway = Child::spawn(argv, SpawnOptions{.env = process_env});
  r = cluster.kubectl({"-n", "quickstart", "wait", "--for=condition=Programmed",
                       "gateway/quickstart", "--timeout=120s"},
                      150s);
  EXPECT_EQ(r.status, 0) << r.output << gateway.output();
  EXPECT_TRUE(eventually([&] { return has_ready_endpoint(cluster, "quickstart", "echo"); }));
  const auto gw = cluster.get("gateway", "quickstart", "quickstart");
  ASSERT_TRUE(gw);
  const auto& addresses = gw->at("status").at("addresses").as_array();
  ASSERT_EQ(addresses.size(), 1U) << json::serialize(*gw);
  const std::string address(addresses.at(0).at("value").as_string());
  EXPECT_TRUE(address == "127.71.1.1" || address == "127.71.1.2") << address;
  EXPECT_TRUE(echoes(address, 80, "quickstart", "/hello"))
      << fetch(address, 80, "/hello") << gateway.output();
  const auto route = cluster.get("httproute", "quickstart", "echo");
  ASSERT_TRUE(route);
  EXPECT_EQ(morv_testing::cluster::condition(
                route->at("status").at("parents").as_array().at(0).at("conditions"), "Accepted"),
            "True")
      << json::serialize(*route);
  expect_no_refusal(gateway);
}

// Statuses at the CRDs' limits: a Gateway of 64 listeners, some refused, and an HTTPRoute
// attached to 32 of them. The real server checks every status the gateway writes against the
// CRDs' schema (entries, conditions, reasons, message lengths); a status it refused would leave
// the objects without the generation's status and the refusal in the log.
TEST(ClusterStatus, StatusesAtTheCrdLimitsAreAccepted) {
  Scope scope("status");
  ASSERT_FALSE(::testing::Test::HasFailure());
  const Cluster& cluster = scope.cluster;
  TempDir dir;
  const std::uint16_t first = morv_testing::reserved_ports(64);
  json::array listeners;
  json::array parents;
  for (int i = 0; i < 64; ++i) {
    json::object l{{"name", "l" + std::to_string(i)},
                   {"port", first + i},
                   {"hostname", "h" + std::to_string(i) + ".example"}};
    if (i % 8 == 7) {
      // An HTTPS listener whose Secret does not exist, with a long name in its message.
      l["protocol"] = "HTTPS";
      l["tls"] = json::object{
          {"certificateRefs", json::array{json::object{{"name", "missing-" + std::string(200, 'x') +
                                                                    std::to_string(i)}}}}};
    } else if (i % 8 == 6) {
      // Without a hostname: the CRD's rules refuse one on a UDP listener.
      l["protocol"] = "UDP";
      l.erase("hostname");
    } else {
      l["protocol"] = "HTTP";
    }
    listeners.push_back(std::move(l));
    if (i < 32) {
      parents.push_back(json::object{{"name", "gw"}, {"sectionName", "l" + std::to_string(i)}});
    }
  }
  json::object gw{{"apiVersion", "gateway.networking.k8s.io/v1"},
                  {"kind", "Gateway"},
                  {"metadata", cluster_meta(scope.ns, "gw")},
                  {"spec", {{"gatewayClassName", scope.cls}, {"listeners", std::move(listeners)}}}};
  auto route = echo_route(scope.ns, "wide", "missing-backend");
  route["spec"].as_object()["parentRefs"] = std::move(parents);
  route["spec"].as_object()["hostnames"] = json::array{"*.example"};
  ASSERT_TRUE(cluster.apply(json::array{gateway_class(scope.cls, scope.controller), gw, route}));

  Child gateway = start_pool_gateway(scope, dir, "127.71.3.1");
  ASSERT_TRUE(eventually([&] {
    const auto g = cluster.get("gateway", scope.ns, "gw");
    if (!g || status_condition(g, "Accepted").empty()) return false;
    const auto* l = g->at("status").as_object().if_contains("listeners");
    return l != nullptr && l->as_array().size() == 64;
  })) << gateway.output();
  ASSERT_TRUE(eventually([&] {
    const auto r = cluster.get("httproute", scope.ns, "wide");
    if (!r || !r->contains("status")) return false;
    return r->at("status").at("parents").as_array().size() == 32;
  })) << gateway.output();
  // The statuses stand: nothing the server refused, and no status write left to retry.
  expect_no_refusal(gateway);
}

// What an operator reads in `kubectl describe` against a real server: the Events of a Gateway
// whose pool address cannot be bound and of a route in another namespace that every listener
// refuses, each an Event the server took, and that route's status naming each listener and what
// it takes. A second process, started on the same statuses, writes no event.
TEST(ClusterStatus, DescribeShowsWhyAGatewayOrRouteIsNotServed) {
  Scope scope("events");
  ASSERT_FALSE(::testing::Test::HasFailure());
  const Cluster& cluster = scope.cluster;
  const std::string apps = cluster.namespace_of("events-apps");
  struct DropApps {
    const Cluster& cluster;
    std::string ns;
    ~DropApps() { cluster.drop_namespace(ns); }
  } const drop_apps{cluster, apps};
  TempDir dir;
  const std::uint16_t port = morv_testing::reserved_port();
  const std::uint16_t grpc_port = morv_testing::reserved_port();
  json::object far = http_gateway(scope.ns, scope.cls, port);
  far["metadata"].as_object()["name"] = "remote";
  json::object gw = http_gateway(scope.ns, scope.cls, port);
  gw["spec"].as_object()["listeners"].as_array().push_back(
      json::object{{"name", "grpc"},
                   {"port", grpc_port},
                   {"protocol", "HTTP"},
                   {"allowedRoutes",
                    {{"namespaces", {{"from", "All"}}},
                     {"kinds", json::array{json::object{{"kind", "GRPCRoute"}}}}}}});
  auto route = echo_route(apps, "cross", "missing");
  route["spec"].as_object()["parentRefs"] =
      json::array{json::object{{"name", "gw"}, {"namespace", scope.ns}}};
  ASSERT_TRUE(
      cluster.apply(json::array{gateway_class(scope.cls, scope.controller), gw, far, route}));

  // The pool's second address is not on this host: "remote", which gets it (the Gateways listed
  // together take the addresses in the order of their names), cannot bind it.
  const auto start = [&] {
    return start_pool_gateway(scope, dir, "127.71.4.1,192.0.2.1", "certs",
                              {"MORV_LEASE_TIMINGS=1500,1000,200"});
  };
  std::optional<Child> gateway(start());
  const auto describe = [&](std::string_view kind, std::string_view ns, std::string_view name) {
    return cluster
        .kubectl({"describe", std::string(kind), std::string(name), "-n", std::string(ns)})
        .output;
  };
  const std::string cannot_bind =
      "cannot bind 192.0.2.1:" + std::to_string(port) + ": Cannot assign requested address";
  EXPECT_TRUE(eventually([&] {
    return has_line(describe("gateway", scope.ns, "remote"), {"Warning", "Pending", cannot_bind});
  })) << describe("gateway", scope.ns, "remote")
      << gateway->output();
  EXPECT_TRUE(eventually([&] {
    return has_line(describe("gateway", scope.ns, "gw"),
                    {"Normal", "Programmed", "Gateway programmed"});
  })) << describe("gateway", scope.ns, "gw")
      << gateway->output();
  const std::string refused =
      "no listener this parentRef selects takes this HTTPRoute: listener \"http\" takes routes "
      "of its own namespace \"" +
      scope.ns + "\" only (allowedRoutes.namespaces.from Same), not of this route's namespace \"" +
      apps + "\"; listener \"grpc\" takes GRPCRoute only";
  EXPECT_TRUE(eventually([&] {
    const auto r = cluster.get("httproute", apps, "cross");
    if (!r || !r->contains("status")) return false;
    const auto& parents = r->at("status").at("parents").as_array();
    return !parents.empty() &&
           morv_testing::cluster::condition(parents[0].at("conditions"), "Accepted") == "False";
  })) << gateway->output();
  const auto stored = cluster.get("httproute", apps, "cross");
  ASSERT_TRUE(stored);
  EXPECT_NE(json::serialize(*stored).find(json::serialize(json::string(refused))),
            std::string::npos)
      << json::serialize(*stored);
  EXPECT_TRUE(eventually([&] {
    return has_line(describe("httproute", apps, "cross"),
                    {"Warning", "NotAllowedByListeners", "listener \"grpc\" takes GRPCRoute only"});
  })) << describe("httproute", apps, "cross")
      << gateway->output();
  expect_no_refusal(*gateway);

  // A new process finds the statuses as it would write them: it writes no event.
  const std::size_t events = cluster.list("events.events.k8s.io", scope.ns, {}).size() +
                             cluster.list("events.events.k8s.io", apps, {}).size();
  gateway.reset();
  gateway.emplace(start());
  ASSERT_TRUE(gateway->wait_output("became the leader", 60s)) << gateway->output();
  ASSERT_TRUE(gateway->wait_output("caches synced", 60s)) << gateway->output();
  EXPECT_TRUE(eventually([&] { return fetch("127.71.4.1", port).ends_with("\n404"); }))
      << gateway->output();
  EXPECT_EQ(cluster.list("events.events.k8s.io", scope.ns, {}).size() +
                cluster.list("events.events.k8s.io", apps, {}).size(),
            events)
      << gateway->output();
  expect_no_refusal(*gateway);
}

// Two instances share a real Lease in the test's namespace: the first leads and writes the
// statuses, the second stands by; once the leader is killed the standby takes the Lease when it
// runs out, serves the pool address and writes the statuses of what changes next.
TEST(ClusterLeaderElection, TheStandbyTakesTheLeaseOfAKilledLeader) {
  Scope scope("leader");
  ASSERT_FALSE(::testing::Test::HasFailure());
  const Cluster& cluster = scope.cluster;
  TempDir dir;
  const std::uint16_t port = morv_testing::reserved_port();
  ASSERT_TRUE(cluster.apply(echo_backend(scope.ns, "echo")));
  ASSERT_TRUE(cluster.apply(json::array{gateway_class(scope.cls, scope.controller),
                                        http_gateway(scope.ns, scope.cls, port),
                                        echo_route(scope.ns, "echo", "echo")}));
  const auto start = [&](std::string_view name) {
    return start_pool_gateway(scope, dir, "127.71.2.1", name,
                              {"MORV_LEASE_TIMINGS=1500,1000,200"});
  };
  const auto holder = [&]() -> std::string {
    for (const auto& lease : cluster.list("leases", scope.ns)) {
      const auto* h = lease.at("spec").as_object().if_contains("holderIdentity");
      if (h != nullptr && h->is_string()) return std::string(h->as_string());
    }
    return "";
  };

  Child first = start("first");
  ASSERT_TRUE(first.wait_output("became the leader", 60s)) << first.output();
  ASSERT_TRUE(eventually([&] {
    return status_condition(cluster.get("gateway", scope.ns, "gw"), "Programmed") == "True";
  })) << first.output();
  const std::string first_identity = holder();
  ASSERT_FALSE(first_identity.empty());

  Child second = start("second");
  ASSERT_TRUE(second.wait_output("another instance holds the leader lease", 60s))
      << second.output();
  EXPECT_EQ(holder(), first_identity);

  first.signal(SIGKILL);
  ASSERT_TRUE(first.wait(30s));
  ASSERT_TRUE(second.wait_output("became the leader", 60s)) << second.output();
  EXPECT_NE(holder(), first_identity);
  EXPECT_TRUE(echoes("127.71.2.1", port, scope.ns)) << second.output();

  // A route added now gets its status from the new leader.
  ASSERT_TRUE(cluster.apply(echo_route(scope.ns, "later", "echo", "/later")));
  EXPECT_TRUE(eventually([&] {
    const auto r = cluster.get("httproute", scope.ns, "later");
    return r && r->contains("status") &&
           morv_testing::cluster::condition(
               r->at("status").at("parents").as_array().at(0).at("conditions"), "Accepted") ==
               "True";
  })) << second.output();
  expect_no_refusal(second);
}

// Service mode on a real server: the Gateway's Service is created in the gateway's namespace,
// found by the label selector the README's troubleshooting uses, leads the listener port to an
// internal port that serves the Gateway, and goes with the Gateway.
TEST(ClusterServiceMode, TheGatewaysServiceIsFoundByItsLabelAndServes) {
  Scope scope("svc");
  ASSERT_FALSE(::testing::Test::HasFailure());
  const Cluster& cluster = scope.cluster;
  TempDir dir;
  const std::uint16_t first = morv_testing::reserved_ports(8);
  ASSERT_TRUE(cluster.apply(echo_backend(scope.ns, "echo")));
  ASSERT_TRUE(cluster.apply(json::array{gateway_class(scope.cls, scope.controller),
                                        http_gateway(scope.ns, scope.cls, 80),
                                        echo_route(scope.ns, "echo", "echo")}));
  const std::string address = "127.71.4.1";
  Child gateway = start_service_gateway(scope, dir, address, first);

  json::array services;
  ASSERT_TRUE(eventually([&] {
    services = cluster.list("services", scope.ns, {"-l", "morv.dev/gateway-name=gw"});
    return services.size() == 1;
  })) << gateway.output();
  const auto& svc = services.at(0).as_object();
  const auto& ports = svc.at("spec").at("ports").as_array();
  ASSERT_EQ(ports.size(), 1U) << json::serialize(svc);
  EXPECT_EQ(ports.at(0).at("port").to_number<int>(), 80);
  const auto target = static_cast<std::uint16_t>(ports.at(0).at("targetPort").to_number<int>());
  EXPECT_GE(target, first);
  EXPECT_LE(target, first + 7);
  // The cluster IP the API server allocated becomes the Gateway's address.
  const std::string cluster_ip(svc.at("spec").at("clusterIP").as_string());
  EXPECT_TRUE(eventually([&] {
    const auto g = cluster.get("gateway", scope.ns, "gw");
    if (status_condition(g, "Programmed") != "True") return false;
    const auto* a = g->at("status").as_object().if_contains("addresses");
    return a != nullptr && !a->as_array().empty() &&
           a->as_array().at(0).at("value").as_string() == cluster_ip;
  })) << gateway.output()
      << json::serialize(*cluster.get("gateway", scope.ns, "gw"));
  // What the Service leads to serves the Gateway: the pod's address at the target port.
  EXPECT_TRUE(echoes(address, target, scope.ns)) << gateway.output();

  RunResult r = cluster.kubectl({"delete", "gateway", "gw", "-n", scope.ns});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(eventually([&] {
    return cluster.list("services", scope.ns, {"-l", "morv.dev/gateway-name=gw"}).empty();
  })) << gateway.output();
  expect_no_refusal(gateway);
}

// Service mode on a real server: the Gateway's spec.infrastructure labels and annotations reach
// its Service with the Gateway API's gateway-name label, never in place of the controller's own
// keys; a change of them is applied, and what the Gateway drops is taken off while the keys
// someone else put on the Service stay.
TEST(ClusterServiceMode, TheGatewaysInfrastructureLabelsAndAnnotationsReachItsService) {
  Scope scope("infra");
  ASSERT_FALSE(::testing::Test::HasFailure());
  const Cluster& cluster = scope.cluster;
  TempDir dir;
  const std::uint16_t first = morv_testing::reserved_ports(8);
  const auto with_infrastructure = [&](json::object labels, json::object annotations) {
    json::object gw = http_gateway(scope.ns, scope.cls, 80);
    json::object infrastructure;
    infrastructure["labels"] = std::move(labels);
    if (!annotations.empty()) infrastructure["annotations"] = std::move(annotations);
    gw["spec"].as_object()["infrastructure"] = std::move(infrastructure);
    return gw;
  };
  ASSERT_TRUE(cluster.apply(json::array{
      gateway_class(scope.cls, scope.controller),
      with_infrastructure({{"team", "edge"}, {"morv.dev/gateway-name", "not-gw"}},
                          {{"example.com/owner", "ops"}, {"morv.dev/gateway", "x/y"}})}));
  Child gateway = start_service_gateway(scope, dir, "127.71.4.3", first);

  // The Service found by the Gateway API's label, as its metadata stands.
  json::object labels;
  json::object annotations;
  std::string name;
  const auto service_shows = [&](const std::function<bool()>& wanted) {
    return eventually([&] {
      const json::array found =
          cluster.list("services", scope.ns, {"-l", "gateway.networking.k8s.io/gateway-name=gw"});
      if (found.size() != 1) return false;
      const auto& meta = found.at(0).at("metadata").as_object();
      name = std::string(meta.at("name").as_string());
      labels = meta.contains("labels") ? meta.at("labels").as_object() : json::object{};
      annotations =
          meta.contains("annotations") ? meta.at("annotations").as_object() : json::object{};
      return wanted();
    });
  };
  const auto has = [](const json::object& o, std::string_view key, std::string_view value) {
    const auto* v = o.if_contains(key);
    return v != nullptr && v->is_string() && v->as_string() == value;
  };
  ASSERT_TRUE(service_shows([&] {
    return has(labels, "team", "edge") && has(annotations, "example.com/owner", "ops");
  })) << gateway.output();
  EXPECT_TRUE(has(labels, "morv.dev/gateway-name", "gw")) << json::serialize(labels);
  EXPECT_TRUE(has(annotations, "morv.dev/gateway", scope.ns + "/gw"))
      << json::serialize(annotations);

  // Someone else's label on the Service; then the Gateway changes its own.
  RunResult r = cluster.kubectl({"label", "service", name, "-n", scope.ns, "operator=kept"});
  ASSERT_EQ(r.status, 0) << r.output;
  ASSERT_TRUE(cluster.apply(with_infrastructure({{"tier", "web"}}, {})));
  EXPECT_TRUE(service_shows([&] {
    return has(labels, "tier", "web") && !labels.contains("team") &&
           !annotations.contains("example.com/owner");
  })) << gateway.output()
      << json::serialize(labels) << json::serialize(annotations);
  EXPECT_TRUE(has(labels, "operator", "kept")) << json::serialize(labels);
  EXPECT_TRUE(has(labels, "morv.dev/gateway-name", "gw")) << json::serialize(labels);
  expect_no_refusal(gateway);
}

// Two controller names in one namespace on a real server: each makes and keeps the Service of its
// own class's Gateway, and neither deletes or changes the other's, nor the operator's Service
// that carries the gateway's label by hand.
TEST(ClusterServiceMode, TwoControllerNamesShareANamespace) {
  Scope scope("svc-two");
  ASSERT_FALSE(::testing::Test::HasFailure());
  const Cluster& cluster = scope.cluster;
  TempDir dir;
  const std::string other_cls = scope.cls + "-b";
  const std::string other_controller = scope.controller + "-b";
  json::object other_gateway = http_gateway(scope.ns, other_cls, 80);
  other_gateway["metadata"].as_object()["name"] = "gw-b";
  json::object labelled{{"apiVersion", "v1"},
                        {"kind", "Service"},
                        {"metadata",
                         {{"name", "metrics"},
                          {"namespace", scope.ns},
                          {"labels", {{"app.kubernetes.io/managed-by", "morv-gateway"}}}}},
                        {"spec", {{"ports", json::array{json::object{{"port", 9080}}}}}}};
  ASSERT_TRUE(cluster.apply(json::array{
      gateway_class(scope.cls, scope.controller), gateway_class(other_cls, other_controller),
      http_gateway(scope.ns, scope.cls, 80), other_gateway, labelled}));
  const auto start = [&](std::string_view controller, std::string_view address,
                         std::string_view certs) {
    const std::uint16_t first = morv_testing::reserved_ports(8);
    return Child::spawn(
        morv_testing::gateway_process::with_free_endpoints(
            {std::string(kClusterGatewayBin), "--gateway-service", "ClusterIP",
             "--gateway-service-ports", std::to_string(first) + "-" + std::to_string(first + 7),
             "--gateway-service-address", std::string(address), "--cert-dir",
             (dir.path() / certs).string(), "--controller-name", std::string(controller),
             "--leader-election-namespace", scope.ns}),
        SpawnOptions{.env = {"KUBECONFIG=" + cluster.kubeconfig(), "NO_COLOR=1",
                             "POD_NAMESPACE=" + scope.ns}});
  };
  Child mine = start(scope.controller, "127.71.5.1", "mine");
  Child theirs = start(other_controller, "127.71.5.2", "theirs");

  // The Service of the Gateway `name`: its uid and its number of ports; empty when none.
  const auto service_of = [&](std::string_view name) -> std::pair<std::string, std::size_t> {
    const auto found =
        cluster.list("services", scope.ns, {"-l", "morv.dev/gateway-name=" + std::string(name)});
    if (found.size() != 1) return {};
    const auto& svc = found.at(0).as_object();
    return {std::string(svc.at("metadata").at("uid").as_string()),
            svc.at("spec").at("ports").as_array().size()};
  };
  ASSERT_TRUE(eventually([&] {
    return status_condition(cluster.get("gateway", scope.ns, "gw"), "Programmed") == "True" &&
           status_condition(cluster.get("gateway", scope.ns, "gw-b"), "Programmed") == "True";
  })) << mine.output()
      << theirs.output();
  const auto mine_before = service_of("gw");
  const auto theirs_before = service_of("gw-b");
  ASSERT_FALSE(mine_before.first.empty());
  ASSERT_FALSE(theirs_before.first.empty());
  const auto metrics = cluster.get("service", scope.ns, "metrics");
  ASSERT_TRUE(metrics);

  // Each changes its own Service, in passes that see the other's.
  for (auto [name, cls] : {std::pair{std::string("gw"), scope.cls}, {"gw-b", other_cls}}) {
    json::object g = http_gateway(scope.ns, cls, 80);
    g["metadata"].as_object()["name"] = name;
    g["spec"].as_object()["listeners"].as_array().push_back(
        json::object{{"name", "alt"}, {"port", 8080}, {"protocol", "HTTP"}});
    ASSERT_TRUE(cluster.apply(g));
  }
  ASSERT_TRUE(eventually([&] {
    return service_of("gw").second == 2 && service_of("gw-b").second == 2;
  })) << mine.output()
      << theirs.output();
  EXPECT_EQ(service_of("gw").first, mine_before.first);
  EXPECT_EQ(service_of("gw-b").first, theirs_before.first);
  const auto metrics_after = cluster.get("service", scope.ns, "metrics");
  ASSERT_TRUE(metrics_after);
  EXPECT_EQ(metrics_after->at("metadata").at("resourceVersion"),
            metrics->at("metadata").at("resourceVersion"));
  for (const Child* c : {&mine, &theirs}) {
    EXPECT_EQ(c->output().find("action=delete"), std::string::npos) << c->output();
    expect_no_refusal(*c);
  }
}

// ListenerSets on a real server, in Service mode: a set in a namespace the Gateway's
// allowedListeners selects joins it, one elsewhere is refused (NotAllowed). The set's listener on
// a port of its own becomes a port of the Gateway's Service, and a route naming the set's listener
// is served there by the set's hostname; the set's listener whose hostname the Gateway's own
// listener holds is refused as a conflict on that listener alone. Every status the gateway writes
// for the sets passes the CRDs' schema.
TEST(ClusterListenerSet, AnAllowedSetJoinsItsGatewayAndItsServicePorts) {
  Scope scope("lset");
  ASSERT_FALSE(::testing::Test::HasFailure());
  const Cluster& cluster = scope.cluster;
  const std::string team = cluster.namespace_of("lset-team");
  const std::string stray = cluster.namespace_of("lset-stray");
  struct DropNamespaces {
    const Cluster& cluster;
    std::vector<std::string> names;
    ~DropNamespaces() {
      for (const auto& n : names) cluster.drop_namespace(n);
    }
  } const drop{cluster, {team, stray}};
  RunResult r = cluster.kubectl({"label", "namespace", team, "morv-test-team=" + team});
  ASSERT_EQ(r.status, 0) << r.output;
  TempDir dir;
  const std::uint16_t first = morv_testing::reserved_ports(8);

  json::object gw = http_gateway(scope.ns, scope.cls, 80);
  auto& spec = gw["spec"].as_object();
  spec["listeners"].as_array().at(0).as_object()["hostname"] = "gw.example";
  spec["allowedListeners"] = json::object{
      {"namespaces",
       {{"from", "Selector"}, {"selector", {{"matchLabels", {{"morv-test-team", team}}}}}}}};
  const auto listener = [](std::string_view name, int port, std::string_view hostname) {
    return json::object{{"name", name},
                        {"port", port},
                        {"protocol", "HTTP"},
                        {"hostname", hostname},
                        {"allowedRoutes", {{"namespaces", {{"from", "Same"}}}}}};
  };
  const auto set = [&](std::string_view ns, json::array listeners) {
    return json::object{{"apiVersion", "gateway.networking.k8s.io/v1"},
                        {"kind", "ListenerSet"},
                        {"metadata", cluster_meta(ns, "ls")},
                        {"spec",
                         {{"parentRef", {{"name", "gw"}, {"namespace", scope.ns}}},
                          {"listeners", std::move(listeners)}}}};
  };
  auto route = echo_route(team, "via-set", "echo");
  route["spec"].as_object()["parentRefs"] =
      json::array{json::object{{"group", "gateway.networking.k8s.io"},
                               {"kind", "ListenerSet"},
                               {"name", "ls"},
                               {"sectionName", "web"}}};
  ASSERT_TRUE(cluster.apply(echo_backend(team, "echo")));
  ASSERT_TRUE(cluster.apply(json::array{
      gateway_class(scope.cls, scope.controller), gw,
      set(team, json::array{listener("web", 81, "ls.example"), listener("dup", 80, "gw.example")}),
      set(stray, json::array{listener("web", 82, "stray.example")}), route}));

  const std::string address = "127.71.4.2";
  Child gateway = start_service_gateway(scope, dir, address, first);

  const auto reason_of = [](const json::value& conditions, std::string_view type) {
    for (const auto& c : conditions.as_array()) {
      if (c.at("type").as_string() == type) {
        return std::string(c.at("status").as_string()) + "/" +
               std::string(c.at("reason").as_string());
      }
    }
    return std::string();
  };
  std::optional<json::object> joined;
  ASSERT_TRUE(eventually([&] {
    joined = cluster.get("listenerset", team, "ls");
    return status_condition(joined, "Programmed") == "True";
  })) << gateway.output()
      << (joined ? json::serialize(*joined) : "");
  // One of its listeners is not valid, so the set says so while it is accepted.
  EXPECT_EQ(reason_of(joined->at("status").at("conditions"), "Accepted"), "True/ListenersNotValid");
  std::map<std::string, json::object> entries;
  for (const auto& l : joined->at("status").at("listeners").as_array()) {
    entries[std::string(l.at("name").as_string())] = l.as_object();
  }
  ASSERT_EQ(entries.size(), 2U) << json::serialize(*joined);
  EXPECT_EQ(reason_of(entries["web"].at("conditions"), "Programmed"), "True/Programmed");
  EXPECT_EQ(entries["web"].at("attachedRoutes").to_number<int>(), 1);
  EXPECT_EQ(reason_of(entries["dup"].at("conditions"), "Conflicted"), "True/HostnameConflict");
  EXPECT_EQ(reason_of(entries["dup"].at("conditions"), "Accepted"), "False/HostnameConflict");

  std::optional<json::object> refused;
  EXPECT_TRUE(eventually([&] {
    refused = cluster.get("listenerset", stray, "ls");
    return status_condition(refused, "Accepted") == "False";
  })) << gateway.output();
  EXPECT_EQ(reason_of(refused->at("status").at("conditions"), "Accepted"), "False/NotAllowed");

  EXPECT_TRUE(eventually([&] {
    const auto g = cluster.get("gateway", scope.ns, "gw");
    const auto* n = g ? g->at("status").as_object().if_contains("attachedListenerSets") : nullptr;
    return n != nullptr && n->to_number<int>() == 1;
  })) << gateway.output();
  const auto routed = cluster.get("httproute", team, "via-set");
  ASSERT_TRUE(routed);
  const auto& parent = routed->at("status").at("parents").as_array().at(0);
  EXPECT_EQ(parent.at("parentRef").at("kind").as_string(), "ListenerSet");
  EXPECT_EQ(morv_testing::cluster::condition(parent.at("conditions"), "Accepted"), "True");

  // The Service leads the set's port, and not the refused set's, to an internal port that serves
  // the set's route by its hostname.
  std::uint16_t target = 0;
  ASSERT_TRUE(eventually([&] {
    const auto services = cluster.list("services", scope.ns, {"-l", "morv.dev/gateway-name=gw"});
    if (services.size() != 1) return false;
    std::vector<int> ports;
    for (const auto& p : services.at(0).at("spec").at("ports").as_array()) {
      ports.push_back(p.at("port").to_number<int>());
      if (ports.back() == 81) {
        target = static_cast<std::uint16_t>(p.at("targetPort").to_number<int>());
      }
    }
    return ports == std::vector<int>{80, 81};
  })) << gateway.output();
  const auto served = [&] {
    const std::string out =
        morv_testing::run({"curl", "-s", "--max-time", "10", "-w", "\n%{http_code}", "-H",
                           "Host: ls.example",
                           "http://" + address + ":" + std::to_string(target) + "/echo"})
            .output;
    return out.ends_with("\n200") &&
           out.find("\"namespace\": \"" + team + "\"") != std::string::npos;
  };
  EXPECT_TRUE(eventually(served, 90s)) << gateway.output();
  expect_no_refusal(gateway);
}

}  // namespace
