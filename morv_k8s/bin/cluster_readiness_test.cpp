// Readiness as a kubelet judges it, met where users meet it: the Pods of a Deployment behind a
// Service, their EndpointSlices written by kube-controller-manager from the Pods' Ready condition,
// and the requests the gateway sends them. A Pod whose readiness probe fails gets no traffic, in a
// rollout or once it starts failing; a Pod without a probe is Ready once its container started,
// whatever port its server listens on.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "testing/process.hpp"
#include "testing/support/cluster_objects.hpp"
#include "testing/support/cluster_support.hpp"
#include "testing/support/gateway_process_support.hpp"
#include "testing/support/reserved_port.hpp"

// A namespace of its own: the cluster tests are compiled in batches.
namespace readiness_test {

namespace json = boost::json;
using morv_testing::Child;
using morv_testing::RunResult;
using morv_testing::TempDir;
using morv_testing::cluster::Cluster;
using morv_testing::cluster::status_condition;
using namespace morv_testing::cluster::objects;
using morv_testing::gateway_process::eventually;
using namespace std::chrono_literals;

// The Pod that answered, from the echo server's body; "" when the answer is not a 200.
std::string pod_of(const std::string& answer) {
  if (!answer.ends_with("\n200")) return "";
  boost::system::error_code ec;
  const json::value body = json::parse(answer.substr(0, answer.rfind('\n')), ec);
  if (ec || !body.is_object()) return "";
  const auto* pod = body.as_object().if_contains("pod");
  return pod != nullptr && pod->is_string() ? std::string(pod->as_string()) : "";
}

// The echo server's container, listening on 3000, with `probe` as its readiness probe unless
// null.
json::object echo_container(json::value probe) {
  json::object c{{"name", "echo"},
                 {"image", kEchoImage},
                 {"ports", json::array{json::object{{"containerPort", 3000}}}},
                 {"env", json::array{field_env("POD_NAME", "metadata.name"),
                                     field_env("NAMESPACE", "metadata.namespace")}}};
  if (!probe.is_null()) c["readinessProbe"] = std::move(probe);
  return c;
}

// A readiness probe that asks GET `path` of the echo server every second.
json::object http_probe(std::string_view path) {
  return json::object{{"httpGet", {{"path", path}, {"port", 3000}}},
                      {"periodSeconds", 1},
                      {"failureThreshold", 1}};
}

// The Deployment `name` of `ns`: one replica of `container` labelled app=echo and track=`name`,
// rolled one new Pod at a time, the old one kept until the new one is Ready.
json::object echo_deployment(std::string_view ns, std::string_view name, json::object container) {
  json::object labels{{"app", "echo"}, {"track", name}};
  return json::object{
      {"apiVersion", "apps/v1"},
      {"kind", "Deployment"},
      {"metadata", cluster_meta(ns, name)},
      {"spec",
       {{"replicas", 1},
        {"selector", {{"matchLabels", labels}}},
        {"strategy",
         {{"type", "RollingUpdate"}, {"rollingUpdate", {{"maxSurge", 1}, {"maxUnavailable", 0}}}}},
        {"template",
         {{"metadata", {{"labels", labels}}},
          {"spec", {{"containers", json::array{std::move(container)}}}}}}}}};
}

// The Service echo of `ns` on 8080, in front of every Pod labelled app=echo.
json::object echo_service(std::string_view ns) {
  return json::object{
      {"apiVersion", "v1"},
      {"kind", "Service"},
      {"metadata", cluster_meta(ns, "echo")},
      {"spec",
       {{"selector", {{"app", "echo"}}},
        {"ports",
         json::array{json::object{{"name", "http"}, {"port", 8080}, {"targetPort", 3000}}}}}}};
}

// The endpoints of the Service echo of `ns`: address to whether it is ready.
std::vector<std::pair<std::string, bool>> echo_endpoints(const Cluster& cluster,
                                                         std::string_view ns) {
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& slice :
       cluster.list("endpointslices", ns, {"-l", "kubernetes.io/service-name=echo"})) {
    const auto* endpoints = slice.as_object().if_contains("endpoints");
    if (endpoints == nullptr || !endpoints->is_array()) continue;
    for (const auto& e : endpoints->as_array()) {
      const auto* ready = e.at("conditions").as_object().if_contains("ready");
      out.emplace_back(std::string(e.at("addresses").at(0).as_string()),
                       ready != nullptr && ready->is_bool() && ready->as_bool());
    }
  }
  return out;
}

// Whether the Service echo of `ns` lists `ip` with readiness `ready`.
bool endpoint_is(const Cluster& cluster, std::string_view ns, const std::string& ip, bool ready) {
  for (const auto& [address, is_ready] : echo_endpoints(cluster, ns)) {
    if (address == ip) return is_ready == ready;
  }
  return false;
}

struct PodSeen {
  std::string name;
  std::string ip;
  std::string ready;  // the Ready condition's status
};

// The Pods of `ns` with label `selector` that have an address.
std::vector<PodSeen> pods_of(const Cluster& cluster, std::string_view ns,
                             const std::string& selector) {
  std::vector<PodSeen> out;
  for (const auto& p : cluster.list("pods", ns, {"-l", selector})) {
    const auto& pod = p.as_object();
    const auto* ip = pod.at("status").as_object().if_contains("podIP");
    if (ip == nullptr || !ip->is_string() || ip->as_string().empty()) continue;
    out.push_back({std::string(pod.at("metadata").at("name").as_string()),
                   std::string(ip->as_string()), status_condition(pod, "Ready")});
  }
  return out;
}

// Whether `count` requests in a row through the gateway are all answered by `pod`; the Pods that
// answered go to `seen`.
bool all_answered_by(std::string_view address, std::uint16_t port, const std::string& pod,
                     int count, std::set<std::string>& seen) {
  bool all = true;
  for (int i = 0; i < count; ++i) {
    const std::string who = pod_of(fetch(address, port, "/echo"));
    seen.insert(who.empty() ? "(no answer)" : who);
    all = all && who == pod;
  }
  return all;
}

std::string joined(const std::set<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += n + " ";
  return out;
}

// A rollout to a template whose readiness probe fails: the new Pod runs, is listed in the
// Service's EndpointSlice as not ready, and no request reaches it; the old Pod stays and serves
// them all, as the rolling update waits for a Ready Pod that never comes.
TEST(ClusterReadiness, ARolloutSendsNoRequestToAPodWhoseProbeFails) {
  Scope scope("rollout");
  ASSERT_FALSE(::testing::Test::HasFailure());
  const Cluster& cluster = scope.cluster;
  TempDir dir;
  const std::uint16_t port = morv_testing::reserved_port();
  const std::string address = "127.71.11.1";
  ASSERT_TRUE(cluster.apply(json::array{
      echo_service(scope.ns),
      echo_deployment(scope.ns, "web", echo_container(http_probe("/health"))),
      gateway_class(scope.cls, scope.controller), http_gateway(scope.ns, scope.cls, port),
      echo_route(scope.ns, "echo", "echo")}));
  Child gateway = start_pool_gateway(scope, dir, address);
  ASSERT_TRUE(echoes(address, port, scope.ns)) << gateway.output();
  const auto before = pods_of(cluster, scope.ns, "app=echo");
  ASSERT_EQ(before.size(), 1U);
  const PodSeen old = before.front();
  EXPECT_EQ(old.ready, "True");

  // The new template's probe asks a path the echo server answers with 503.
  ASSERT_TRUE(cluster.apply(
      echo_deployment(scope.ns, "web", echo_container(http_probe("/status/503")))));
  std::optional<PodSeen> fresh;
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& p : pods_of(cluster, scope.ns, "app=echo")) {
          if (p.name != old.name) fresh = p;
        }
        return fresh && endpoint_is(cluster, scope.ns, fresh->ip, false);
      },
      60s))
      << json::serialize(cluster.list("pods", scope.ns)) << "\n"
      << json::serialize(cluster.list("endpointslices", scope.ns));
  const auto pod = cluster.get("pod", scope.ns, fresh->name);
  ASSERT_TRUE(pod);
  EXPECT_EQ(pod->at("status").at("phase").as_string(), "Running") << json::serialize(*pod);
  EXPECT_EQ(status_condition(pod, "Ready"), "False") << json::serialize(*pod);

  std::set<std::string> seen;
  EXPECT_TRUE(all_answered_by(address, port, old.name, 20, seen))
      << "answered by " << joined(seen) << "\n"
      << gateway.output();
  EXPECT_TRUE(endpoint_is(cluster, scope.ns, old.ip, true));
  EXPECT_TRUE(cluster.get("pod", scope.ns, old.name)) << "the old Pod went";
  expect_no_refusal(gateway);
}

// Two Pods behind one Service, one of them ready as long as a port of the test accepts
// connections (its probe is a tcpSocket probe of it): both serve, then the port closes, the Pod
// goes NotReady and leaves the Service's ready endpoints, and every request reaches the other.
TEST(ClusterReadiness, APodWhoseProbeStartsFailingStopsGettingRequests) {
  Scope scope("unready");
  ASSERT_FALSE(::testing::Test::HasFailure());
  const Cluster& cluster = scope.cluster;
  TempDir dir;
  Child held = Child::spawn({"python3", "-c",
                             "import socket\n"
                             "s = socket.socket()\n"
                             "s.bind(('127.0.0.1', 0))\n"
                             "s.listen(64)\n"
                             "print('port', s.getsockname()[1], flush=True)\n"
                             "while True:\n"
                             "    s.accept()[0].close()\n"});
  const auto line = held.wait_line("port ", 30s);
  ASSERT_TRUE(line) << held.output();
  const std::string held_port = Cluster::trimmed(*line);

  const std::uint16_t port = morv_testing::reserved_port();
  const std::string address = "127.71.11.2";
  const json::object tcp_probe{
      {"tcpSocket", {{"host", "127.0.0.1"}, {"port", std::stoi(held_port)}}},
      {"periodSeconds", 1},
      {"failureThreshold", 1}};
  ASSERT_TRUE(cluster.apply(json::array{
      echo_service(scope.ns),
      echo_deployment(scope.ns, "steady", echo_container(http_probe("/health"))),
      echo_deployment(scope.ns, "held", echo_container(tcp_probe)),
      gateway_class(scope.cls, scope.controller), http_gateway(scope.ns, scope.cls, port),
      echo_route(scope.ns, "echo", "echo")}));
  Child gateway = start_pool_gateway(scope, dir, address);
  std::set<std::string> seen;
  EXPECT_TRUE(eventually(
      [&] {
        const std::string pod = pod_of(fetch(address, port, "/echo"));
        if (!pod.empty()) seen.insert(pod);
        return seen.size() == 2;
      },
      120s))
      << "answered by " << joined(seen) << "\n"
      << gateway.output();
  const auto steady = pods_of(cluster, scope.ns, "track=steady");
  const auto unready = pods_of(cluster, scope.ns, "track=held");
  ASSERT_EQ(steady.size(), 1U);
  ASSERT_EQ(unready.size(), 1U);

  held.signal(SIGKILL);
  (void)held.wait(10s);
  EXPECT_TRUE(eventually(
      [&] {
        return status_condition(cluster.get("pod", scope.ns, unready.front().name), "Ready") ==
                   "False" &&
               endpoint_is(cluster, scope.ns, unready.front().ip, false);
      },
      30s))
      << json::serialize(cluster.list("endpointslices", scope.ns));
  EXPECT_TRUE(endpoint_is(cluster, scope.ns, steady.front().ip, true));
  // The gateway follows the EndpointSlice: once it has, no request reaches the unready Pod.
  EXPECT_TRUE(eventually(
      [&] {
        seen.clear();
        return all_answered_by(address, port, steady.front().name, 10, seen);
      },
      30s))
      << "answered by " << joined(seen) << "\n"
      << gateway.output();
  seen.clear();
  EXPECT_TRUE(all_answered_by(address, port, steady.front().name, 20, seen))
      << "answered by " << joined(seen);
  expect_no_refusal(gateway);
}

// A Pod without a readiness probe is Ready once its container started, as with a kubelet, even
// when its server listens on another port than the one it declares.
TEST(ClusterReadiness, APodWithoutAProbeIsReadyWhateverPortItsServerListensOn) {
  Scope scope("noprobe");
  ASSERT_FALSE(::testing::Test::HasFailure());
  const Cluster& cluster = scope.cluster;
  json::object container = echo_container(nullptr);
  container["ports"] = json::array{json::object{{"containerPort", 9999}}};
  ASSERT_TRUE(cluster.apply(json::object{
      {"apiVersion", "v1"},
      {"kind", "Pod"},
      {"metadata", cluster_meta(scope.ns, "elsewhere")},
      {"spec", {{"containers", json::array{std::move(container)}}}}}));
  const RunResult r = cluster.kubectl(
      {"-n", scope.ns, "wait", "--for=condition=Ready", "pod/elsewhere", "--timeout=60s"}, 90s);
  EXPECT_EQ(r.status, 0) << r.output
                         << json::serialize(
                                cluster.get("pod", scope.ns, "elsewhere").value_or(json::object{}));
  const auto pod = cluster.get("pod", scope.ns, "elsewhere");
  ASSERT_TRUE(pod);
  // Its server answers on its own port; nothing does on the declared one.
  const std::string ip(pod->at("status").at("podIP").as_string());
  EXPECT_TRUE(eventually([&] { return fetch(ip, 3000, "/echo").ends_with("\n200"); }, 30s));
  EXPECT_TRUE(fetch(ip, 9999, "/").ends_with("\n000"));
}

}  // namespace readiness_test
