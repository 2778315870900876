// The morv-gateway executable in Service mode against the Kubernetes API double: every Gateway
// gets a Service of its own in the gateway's namespace, whose ports lead to ports of the pod that
// only that Gateway's listeners bind, and the Gateway's addresses are read back from it.
#include "morv_k8s/controller/gateway_service.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/kube_api/server.hpp"
#include "testing/process.hpp"
#include "testing/raw_client.hpp"
#include "testing/support/held_backend.hpp"
#include "testing/support/process_test_support.hpp"
#include "testing/support/reserved_port.hpp"

namespace morv_gateway::service_mode {

namespace json = boost::json;
using morv_testing::Child;
using morv_testing::HeldBackend;
using morv_testing::SpawnOptions;
using morv_testing::TempDir;
using morv_testing::gateway_process::eventually;
using morv_testing::kube_api::ApiServer;
using namespace std::chrono_literals;

constexpr std::string_view kGatewayBin = MORV_GATEWAY_BIN;
constexpr std::string_view kOwnNamespace = "morv-system";
constexpr std::uint16_t kInternalPorts = 8;

// A Gateway `ns`/gw of class `cls` with an HTTP listener on each of `ports`, asking for
// `addresses`.
json::object gateway(std::string_view ns, std::vector<std::uint16_t> ports,
                     json::array addresses = {}, std::string_view cls = "morv") {
  json::array listeners;
  for (const std::uint16_t port : ports) {
    listeners.push_back(json::object{
        {"name", "http-" + std::to_string(port)}, {"port", port}, {"protocol", "HTTP"}});
  }
  json::object spec{{"gatewayClassName", cls}, {"listeners", std::move(listeners)}};
  if (!addresses.empty()) spec["addresses"] = std::move(addresses);
  return json::object{{"metadata", process_test::meta(ns, "gw")}, {"spec", std::move(spec)}};
}

// The gateway's own namespace and each of `tenants`, each tenant with a redirect HTTPRoute for
// "<tenant>.example".
void add_tenants(ApiServer& api, std::initializer_list<std::string_view> tenants) {
  api.upsert("namespaces", json::object{{"metadata", process_test::meta("", kOwnNamespace)}});
  for (std::string_view ns : tenants) {
    api.upsert("namespaces", json::object{{"metadata", process_test::meta("", ns)}});
    api.upsert("httproutes", process_test::redirect_route(ns, std::string(ns) + ".example"));
  }
}

std::string service_of(std::string_view ns) {
  return morv_k8s::controller::service_name({std::string(ns), "gw"});
}

std::optional<json::object> service(const ApiServer& api, std::string_view ns) {
  return api.get("services", kOwnNamespace, service_of(ns));
}

// Listener port -> the internal port the Service of `ns`/gw leads it to.
std::map<std::int64_t, std::uint16_t> target_ports(const ApiServer& api, std::string_view ns) {
  std::map<std::int64_t, std::uint16_t> out;
  const auto svc = service(api, ns);
  if (!svc) return out;
  for (const auto& p : svc->at("spec").at("ports").as_array()) {
    out[p.at("port").to_number<std::int64_t>()] =
        static_cast<std::uint16_t>(p.at("targetPort").to_number<std::int64_t>());
  }
  return out;
}

// The Service as a cloud's controller leaves it once its load balancer has `ingress`.
void give_load_balancer(ApiServer& api, std::string_view ns, json::object ingress) {
  auto svc = service(api, ns);
  ASSERT_TRUE(svc) << ns;
  (*svc)["status"] = json::object{{"loadBalancer", {{"ingress", json::array{ingress}}}}};
  api.upsert("services", std::move(*svc));
}

std::string programmed(const ApiServer& api, std::string_view ns) {
  const auto gw = api.get("gateways", ns, "gw");
  if (!gw || !gw->contains("status")) return "";
  return process_test::condition_of(gw->at("status").at("conditions"), "Programmed");
}

std::string accepted(const ApiServer& api, std::string_view ns) {
  const auto gw = api.get("gateways", ns, "gw");
  if (!gw || !gw->contains("status")) return "";
  return process_test::condition_of(gw->at("status").at("conditions"), "Accepted");
}

// The Gateway's status addresses as "Type=value" texts.
std::vector<std::string> addresses(const ApiServer& api, std::string_view ns) {
  std::vector<std::string> out;
  const auto gw = api.get("gateways", ns, "gw");
  if (!gw || !gw->contains("status")) return out;
  if (const auto* list = gw->at("status").as_object().if_contains("addresses")) {
    for (const auto& a : list->as_array()) {
      out.push_back(std::string(a.at("type").as_string()) + "=" +
                    std::string(a.at("value").as_string()));
    }
  }
  return out;
}

// "<status> <Location>" of a GET of `path` at `address`:`port`; "000 " when nothing answers.
std::string answer_at(std::string_view address, std::uint16_t port, std::string_view path = "/",
                      std::string_view max_time = "20") {
  return morv_testing::run(
             {"curl", "-s", "--max-time", std::string(max_time), "-o", "/dev/null", "-w",
              "%{http_code} %{redirect_url}",
              "http://" + std::string(address) + ":" + std::to_string(port) + std::string(path)})
      .output;
}

// Whether a request to `address`:`port` gets the redirect of namespace `ns`'s route.
bool serves(std::uint16_t port, std::string_view ns, std::string_view address = "127.0.0.1") {
  const std::string want = "301 http://" + std::string(ns) + ".example";
  return eventually([&] { return answer_at(address, port).starts_with(want); }, 60s);
}

// The Service of `ns`/gw as the test changes it by hand.
void edit_service(ApiServer& api, std::string_view ns,
                  const std::function<void(json::object&)>& change) {
  auto svc = service(api, ns);
  ASSERT_TRUE(svc) << ns;
  change(*svc);
  api.upsert("services", std::move(*svc));
}

// The requests of `method` to the Service of `ns`/gw.
std::size_t requests_to_service(const ApiServer& api, std::string_view method,
                                std::string_view ns) {
  const std::string path =
      "/api/v1/namespaces/" + std::string(kOwnNamespace) + "/services/" + service_of(ns);
  std::size_t n = 0;
  for (const auto& r : api.requests()) n += r.method == method && r.path == path ? 1U : 0U;
  return n;
}

// Status and text of the readiness probe at `probes`.
std::string readiness_at(std::uint16_t probes) {
  return morv_testing::run({"curl", "-s", "--max-time", "5", "-w", " %{http_code}",
                            "http://127.0.0.1:" + std::to_string(probes) + "/readyz"})
      .output;
}

// Later flags of `more` win over the defaults here.
Child start(const TempDir& dir, const ApiServer& api, std::string_view type,
            std::uint16_t first_port, std::string_view address = "127.0.0.1",
            std::vector<std::string> more = {}) {
  std::vector<std::string> argv = {
      std::string(kGatewayBin),
      "--gateway-service",
      std::string(type),
      "--gateway-service-ports",
      std::to_string(first_port) + "-" + std::to_string(first_port + kInternalPorts - 1),
      "--gateway-service-address",
      std::string(address),
      "--gateway-service-selector",
      "app=gw,tier=edge",
      "--health-probe-bind-address",
      "127.0.0.1:0",
      "--metrics-bind-address",
      "0",
      "--cert-dir",
      (dir.path() / "certs").string(),
      "--ensure-class",
      "morv"};
  argv.insert(argv.end(), more.begin(), more.end());
  return Child::spawn(
      std::move(argv),
      SpawnOptions{.env = {"KUBECONFIG=" + process_test::kubeconfig(dir, api.url()), "NO_COLOR=1",
                           "POD_NAMESPACE=" + std::string(kOwnNamespace)}});
}

// A stale Service is removed at start, and every Gateway gets a Service with a port per listener
// port leading to an internal port that serves that Gateway alone; the load balancer's address
// becomes the Gateway's, one it cannot honour is said, and the Service follows its Gateway's
// listeners and goes with it. A restart in ClusterIP mode keeps the internal ports and reports
// the cluster IP.
TEST(GatewayServiceMode, EveryGatewayIsReachedThroughItsOwnService) {
  TempDir dir;
  ApiServer api;
  const std::uint16_t first = morv_testing::reserved_ports(kInternalPorts);
  add_tenants(api, {"a", "b", "c", "d"});
  // Left by an earlier run for a Gateway that is gone; a Service of someone else stays, and so
  // does the operator's that carries the gateway's label without its controller's name.
  api.upsert("services",
             json::object{{"metadata",
                           {{"name", "morv-gone"},
                            {"namespace", kOwnNamespace},
                            {"labels", {{"app.kubernetes.io/managed-by", "morv-gateway"}}},
                            {"annotations",
                             {{"morv.dev/gateway", "gone/gw"},
                              {"morv.dev/controller", "morv.dev/gateway-controller"}}}}},
                          {"spec", {{"ports", json::array{json::object{{"port", 80}}}}}}});
  api.upsert("services",
             json::object{{"metadata",
                           {{"name", "morv-gateway-metrics"},
                            {"namespace", kOwnNamespace},
                            {"labels", {{"app.kubernetes.io/managed-by", "morv-gateway"}}}}},
                          {"spec", {{"ports", json::array{json::object{{"port", 9080}}}}}}});
  api.upsert("services",
             json::object{{"metadata", process_test::meta(kOwnNamespace, "other")},
                          {"spec", {{"ports", json::array{json::object{{"port", 80}}}}}}});
  api.upsert("gateways", gateway("a", {80}));
  api.upsert("gateways", gateway("b", {80}));
  api.upsert("gateways",
             gateway("c", {80},
                     json::array{json::object{{"type", "IPAddress"}, {"value", "192.0.2.50"}}}));
  api.upsert("gateways",
             gateway("d", {80}, json::array{json::object{{"type", "Hostname"}, {"value", "x.y"}}}));

  // The first Service the leader creates is refused (as without the Role's permission): it is
  // created again on the next pass.
  morv_testing::kube_api::Fault refused;
  refused.method = "POST";
  refused.path = "/api/v1/namespaces/morv-system/services";
  refused.code = 403;
  refused.times = 1;
  api.add_fault(refused);

  Child gw = start(dir, api, "LoadBalancer", first);
  ASSERT_TRUE(eventually([&] { return !api.get("services", kOwnNamespace, "morv-gone"); }))
      << gw.output();
  EXPECT_TRUE(api.get("services", kOwnNamespace, "other"));
  EXPECT_TRUE(api.get("services", kOwnNamespace, "morv-gateway-metrics"));

  ASSERT_TRUE(eventually([&] { return service(api, "a") && service(api, "b"); })) << gw.output();
  EXPECT_NE(gw.output().find("could not write Service"), std::string::npos) << gw.output();
  const auto a = *service(api, "a");
  EXPECT_EQ(a.at("spec").at("type").as_string(), "LoadBalancer");
  EXPECT_EQ(a.at("spec").at("selector").as_object(),
            (json::object{{"app", "gw"}, {"tier", "edge"}}));
  EXPECT_EQ(a.at("metadata").at("labels").as_object(),
            (json::object{{"app.kubernetes.io/managed-by", "morv-gateway"},
                          {"morv.dev/gateway-namespace", "a"},
                          {"morv.dev/gateway-name", "gw"},
                          {"gateway.networking.k8s.io/gateway-name", "gw"}}));
  EXPECT_EQ(a.at("metadata").at("annotations").as_object(),
            (json::object{{"morv.dev/gateway", "a/gw"},
                          {"morv.dev/controller", "morv.dev/gateway-controller"}}));
  const auto a_ports = target_ports(api, "a");
  const auto b_ports = target_ports(api, "b");
  ASSERT_EQ(a_ports.size(), 1u) << json::serialize(a);
  ASSERT_EQ(b_ports.size(), 1u);
  EXPECT_NE(a_ports.at(80), b_ports.at(80));
  for (const auto port : {a_ports.at(80), b_ports.at(80)}) {
    EXPECT_GE(port, first);
    EXPECT_LT(port, first + kInternalPorts);
  }
  // Both serve port 80, each on its own internal port.
  EXPECT_TRUE(serves(a_ports.at(80), "a")) << gw.output();
  EXPECT_TRUE(serves(b_ports.at(80), "b")) << gw.output();

  // No address until the load balancer gives one (the refused creation said first).
  const std::string waiting =
      "False AddressNotAssigned: waiting for the load balancer to give Service morv-system/" +
      service_of("a") + " an address";
  EXPECT_TRUE(eventually([&] { return programmed(api, "a") == waiting; })) << programmed(api, "a");
  EXPECT_TRUE(addresses(api, "a").empty());

  give_load_balancer(api, "a", json::object{{"ip", "192.0.2.7"}});
  give_load_balancer(api, "b", json::object{{"hostname", "lb.example.net"}});
  ASSERT_TRUE(eventually([&] { return programmed(api, "a").starts_with("True"); }))
      << programmed(api, "a") << gw.output();
  EXPECT_EQ(addresses(api, "a"), std::vector<std::string>{"IPAddress=192.0.2.7"});
  ASSERT_TRUE(eventually([&] { return programmed(api, "b").starts_with("True"); }));
  EXPECT_EQ(addresses(api, "b"), std::vector<std::string>{"Hostname=lb.example.net"});

  // spec.addresses: the load balancer is asked for the address, and told when it gave another;
  // an address of another type is refused with the Gateway, which gets no Service.
  ASSERT_TRUE(eventually([&] { return service(api, "c").has_value(); }));
  EXPECT_EQ(service(api, "c")->at("spec").at("loadBalancerIP").as_string(), "192.0.2.50");
  give_load_balancer(api, "c", json::object{{"ip", "192.0.2.51"}});
  ASSERT_TRUE(eventually([&] {
    return programmed(api, "c").find("NotUsable") != std::string::npos;
  })) << programmed(api, "c");
  EXPECT_EQ(programmed(api, "c"),
            "False AddressNotUsable: the load balancer gave Service morv-system/" +
                service_of("c") + " \"192.0.2.51\", not \"192.0.2.50\" as spec.addresses asks");
  ASSERT_TRUE(eventually([&] { return accepted(api, "d").starts_with("False"); }));
  EXPECT_EQ(accepted(api, "d"),
            "False UnsupportedAddress: spec.addresses type \"Hostname\" is not supported; only "
            "IPAddress is");
  EXPECT_FALSE(service(api, "d"));

  // A listener added: its port joins the Service and is served; the first stays where it was.
  api.upsert("gateways", gateway("a", {80, 8080}));
  ASSERT_TRUE(eventually([&] { return target_ports(api, "a").size() == 2; })) << gw.output();
  const auto grown = target_ports(api, "a");
  EXPECT_EQ(grown.at(80), a_ports.at(80));
  EXPECT_TRUE(serves(grown.at(8080), "a")) << gw.output();
  // The address the load balancer gave stays with the Service.
  EXPECT_EQ(
      service(api, "a")->at("status").at("loadBalancer").at("ingress").at(0).at("ip").as_string(),
      "192.0.2.7");

  // The Gateway deleted: its Service goes.
  ASSERT_TRUE(api.remove("gateways", "b", "gw"));
  ASSERT_TRUE(eventually([&] { return !service(api, "b"); })) << gw.output();

  gw.signal(SIGTERM);
  ASSERT_TRUE(gw.wait(30s)) << gw.output();

  // Another type: the Services are changed to it, keep their internal ports, and the Gateways
  // report the cluster IP; an address asked for cannot be given to such a Service.
  Child cluster = start(dir, api, "ClusterIP", first);
  ASSERT_TRUE(eventually([&] {
    const auto svc = service(api, "a");
    return svc && svc->at("spec").at("type").as_string() == "ClusterIP";
  })) << cluster.output();
  EXPECT_EQ(target_ports(api, "a"), grown);
  const std::string cluster_ip(service(api, "a")->at("spec").at("clusterIP").as_string());
  ASSERT_TRUE(eventually([&] {
    return addresses(api, "a") == std::vector<std::string>{"IPAddress=" + cluster_ip};
  })) << cluster.output();
  EXPECT_TRUE(programmed(api, "a").starts_with("True"));
  EXPECT_TRUE(serves(grown.at(80), "a")) << cluster.output();
  ASSERT_TRUE(
      eventually([&] { return programmed(api, "c").find("NotUsable") != std::string::npos; }));
  EXPECT_EQ(programmed(api, "c"),
            "False AddressNotUsable: spec.addresses asks for \"192.0.2.50\": a Service of type "
            "ClusterIP cannot be given an address; only the load balancer of a Service of type "
            "LoadBalancer is asked for one");
  EXPECT_FALSE(service(api, "c")->at("spec").as_object().contains("loadBalancerIP"));

  // A listener removed: its port leaves the Service, and its internal port serves no more.
  api.upsert("gateways", gateway("a", {8080}));
  ASSERT_TRUE(eventually([&] { return target_ports(api, "a").size() == 1; })) << cluster.output();
  EXPECT_EQ(target_ports(api, "a"),
            (std::map<std::int64_t, std::uint16_t>{{8080, grown.at(8080)}}));
  EXPECT_TRUE(eventually([&] { return answer_at("127.0.0.1", grown.at(80)).starts_with("000"); }));
  EXPECT_TRUE(serves(grown.at(8080), "a")) << cluster.output();

  EXPECT_TRUE(api.get("services", kOwnNamespace, "morv-gateway-metrics"));
  // Services are written in the gateway's own namespace only, where its Role grants it.
  for (const auto& r : api.requests()) {
    if (r.method == "GET" || r.path.find("/services") == std::string::npos) continue;
    EXPECT_TRUE(r.path.starts_with("/api/v1/namespaces/morv-system/services"))
        << r.method << " " << r.path;
  }
}

// One gateway process as a Service's endpoint: its own loopback address, as a pod's, and its
// readiness as the kubelet reads it.
struct Instance {
  std::string address;
  Child child;
  std::uint16_t probes = 0;

  std::string readiness() const {
    // As a kubelet, which takes a probe that does not answer in time for a failure.
    return morv_testing::run({"curl", "-s", "--max-time", "2", "-o", "/dev/null", "-w",
                              "%{http_code}",
                              "http://127.0.0.1:" + std::to_string(probes) + "/readyz"})
        .output;
  }
};

// Requests spread over the ready instances, as a Service spreads them over its ready endpoints:
// an instance takes requests from the moment its readiness says 200 to the moment it says
// anything else, and every request sent must be answered.
class Load {
 public:
  Load(std::uint16_t port, std::string ns) : port_(port), ns_(std::move(ns)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Load() { stop(); }
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

  void add(const Instance* instance) {
    std::lock_guard lock(mu_);
    instances_.push_back(instance);
  }
  // The answers of `address` so far.
  int served(const std::string& address) {
    std::lock_guard lock(mu_);
    return served_[address];
  }
  std::vector<std::string> failures() {
    std::lock_guard lock(mu_);
    return failures_;
  }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    const std::string want = "301 http://" + ns_ + ".example";
    for (std::size_t turn = 0; !stopping_; ++turn) {
      std::vector<const Instance*> all;
      {
        std::lock_guard lock(mu_);
        all = instances_;
      }
      if (all.empty()) continue;
      const Instance* next = all[turn % all.size()];
      if (next->readiness() != "200") continue;
      const std::string answer = answer_at(next->address, port_);
      std::lock_guard lock(mu_);
      if (answer.starts_with(want)) {
        ++served_[next->address];
      } else {
        failures_.push_back(next->address + ": " + answer);
      }
    }
  }

  std::uint16_t port_;
  std::string ns_;
  std::mutex mu_;
  std::vector<const Instance*> instances_;
  std::map<std::string, int> served_;
  std::vector<std::string> failures_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Two instances serve one Gateway behind its Service while a client keeps sending; a third
// comes up and one of the first is stopped as a rolling update replaces a pod. The stopped one
// turns unready at once while its listeners still serve, finishes the request it has in flight
// after they closed and exits; no request of the client fails.
TEST(GatewayServiceMode, AnInstanceIsReplacedUnderLoadWithoutLosingARequest) {
  TempDir dir;
  ApiServer api;
  HeldBackend backend;
  const std::uint16_t first = morv_testing::reserved_ports(kInternalPorts);
  for (std::string_view ns : {kOwnNamespace, std::string_view("default")}) {
    api.upsert("namespaces", json::object{{"metadata", process_test::meta("", ns)}});
  }
  morv_testing::gateway_process::add_web_backend(api, backend.port());
  json::object slow_rule{
      {"matches",
       json::array{json::object{{"path", {{"type", "PathPrefix"}, {"value", "/slow"}}}}}},
      {"backendRefs", json::array{json::object{{"name", "web"}, {"port", 80}}}}};
  json::object route = process_test::redirect_route("default", "default.example");
  route["spec"].as_object()["rules"].as_array().insert(
      route["spec"].as_object()["rules"].as_array().begin(), std::move(slow_rule));
  api.upsert("httproutes", std::move(route));
  api.upsert("gateways", gateway("default", {80}));

  const std::vector<std::string> delay = {"--shutdown-delay", "5"};
  const auto launch = [&](std::string address) {
    Instance instance{address, start(dir, api, "ClusterIP", first, address, delay)};
    instance.probes = morv_testing::gateway_process::endpoint_port(instance.child, "probes");
    return instance;
  };
  Instance a = launch("127.0.0.1");
  Instance b = launch("127.0.0.2");
  ASSERT_NE(a.probes, 0) << a.child.output();
  ASSERT_NE(b.probes, 0) << b.child.output();
  ASSERT_TRUE(eventually([&] { return target_ports(api, "default").size() == 1; }));
  const std::uint16_t port = target_ports(api, "default").at(80);
  ASSERT_TRUE(serves(port, "default", a.address)) << a.child.output();
  ASSERT_TRUE(serves(port, "default", b.address)) << b.child.output();

  Load load(port, "default");
  load.add(&a);
  load.add(&b);
  ASSERT_TRUE(eventually([&] { return load.served(a.address) > 3 && load.served(b.address) > 3; }));

  // The new instance comes up and takes its share once ready.
  Instance c = launch("127.0.0.3");
  ASSERT_NE(c.probes, 0) << c.child.output();
  load.add(&c);
  ASSERT_TRUE(eventually([&] { return load.served(c.address) > 3; })) << c.child.output();

  // A request in flight on the instance about to go.
  std::string slow;
  std::thread in_flight([&] { slow = answer_at(a.address, port, "/slow", "120"); });
  bool taken = false;
  bool answered = false;
  // However the test ends, the request is answered and its client joined.
  struct Finish {
    HeldBackend& backend;
    std::thread& client;
    const bool& taken;
    const bool& answered;
    ~Finish() {
      if (taken && !answered) backend.answer(0);
      if (client.joinable()) client.join();
    }
  } const finish{backend, in_flight, taken, answered};
  taken = backend.take_request();
  ASSERT_TRUE(taken);

  // And a client that keeps its connection alive between requests.
  constexpr std::string_view kRequest = "GET / HTTP/1.1\r\nHost: default.example\r\n\r\n";
  morv_testing::RawClient kept(port);
  ASSERT_TRUE(kept.send(kRequest));
  ASSERT_EQ(kept.read_responses(1).size(), 1u);

  a.child.signal(SIGTERM);
  ASSERT_TRUE(eventually([&] { return a.readiness() == "503"; })) << a.child.output();
  // Unready, yet still serving: what a load balancer sends before it drops the endpoint is
  // answered, on new connections and on kept ones.
  EXPECT_TRUE(answer_at(a.address, port).starts_with("301")) << a.child.output();
  ASSERT_TRUE(kept.send(kRequest));
  const auto again = kept.read_responses(1);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(morv_testing::status_of(again[0]), 301);
  // Then the listeners close, and so does the idle kept connection; the request in flight is
  // answered after that.
  ASSERT_TRUE(eventually([&] { return answer_at(a.address, port).starts_with("000"); }))
      << a.child.output();
  EXPECT_TRUE(kept.closed(30s));
  backend.answer(0);
  answered = true;
  in_flight.join();
  EXPECT_EQ(slow, "200 ") << a.child.output();
  const auto status = a.child.wait(60s);
  ASSERT_TRUE(status) << a.child.output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  const std::string out = a.child.output();
  EXPECT_LT(out.find("stopping on signal"), out.find("closing the listeners")) << out;

  // The others carry on.
  const int b_before = load.served(b.address);
  const int c_before = load.served(c.address);
  ASSERT_TRUE(eventually([&] {
    return load.served(b.address) > b_before + 3 && load.served(c.address) > c_before + 3;
  }));
  load.stop();
  EXPECT_EQ(load.failures(), std::vector<std::string>{});

  // A second signal during the delay ends an instance at once.
  for (Instance* other : {&b, &c}) {
    other->child.signal(SIGTERM);
    ASSERT_TRUE(other->child.wait_output("stopping on signal", 30s)) << other->child.output();
    other->child.signal(SIGTERM);
    const auto ended = other->child.wait(30s);
    ASSERT_TRUE(ended) << other->child.output();
    EXPECT_EQ(other->child.output().find("closing the listeners"), std::string::npos);
  }
}

// Two controllers of other names share the gateway's namespace, as two installations would:
// each makes and keeps the Services of its own classes' Gateways and never deletes or changes
// the other's, nor an operator's Service that carries the gateway's label by hand.
TEST(GatewayServiceMode, TwoControllersShareANamespaceEachKeepingToItsOwnServices) {
  TempDir dir;
  TempDir other_dir;
  ApiServer api;
  const std::uint16_t first = morv_testing::reserved_ports(kInternalPorts);
  const std::uint16_t other_first = morv_testing::reserved_ports(kInternalPorts);
  add_tenants(api, {"a", "b"});
  api.upsert("services",
             json::object{{"metadata",
                           {{"name", "morv-gateway-metrics"},
                            {"namespace", kOwnNamespace},
                            {"labels", {{"app.kubernetes.io/managed-by", "morv-gateway"}}}}},
                          {"spec", {{"ports", json::array{json::object{{"port", 9080}}}}}}});
  api.upsert("gateways", gateway("a", {80}));
  api.upsert("gateways", gateway("b", {80}, {}, "other"));

  Child mine = start(dir, api, "ClusterIP", first);
  Child theirs = start(other_dir, api, "ClusterIP", other_first, "127.0.0.2",
                       {"--controller-name", "example.net/other", "--ensure-class", "other"});
  ASSERT_TRUE(eventually([&] {
    return programmed(api, "a").starts_with("True") && programmed(api, "b").starts_with("True");
  })) << mine.output()
      << theirs.output();
  const auto uid = [&](std::string_view ns) {
    const auto svc = service(api, ns);
    return svc ? std::string(svc->at("metadata").at("uid").as_string()) : std::string();
  };
  const std::string a_uid = uid("a");
  const std::string b_uid = uid("b");
  EXPECT_EQ(service(api, "b")->at("metadata").at("annotations").at("morv.dev/controller"),
            "example.net/other");
  EXPECT_TRUE(serves(target_ports(api, "a").at(80), "a")) << mine.output();
  EXPECT_TRUE(serves(target_ports(api, "b").at(80), "b", "127.0.0.2")) << theirs.output();

  // Each changes its own Service, in passes that see the other's.
  api.upsert("gateways", gateway("a", {80, 8080}));
  api.upsert("gateways", gateway("b", {80, 8080}, {}, "other"));
  ASSERT_TRUE(eventually([&] {
    return target_ports(api, "a").size() == 2 && target_ports(api, "b").size() == 2;
  })) << mine.output()
      << theirs.output();
  EXPECT_TRUE(serves(target_ports(api, "b").at(8080), "b", "127.0.0.2")) << theirs.output();

  EXPECT_EQ(uid("a"), a_uid);
  EXPECT_EQ(uid("b"), b_uid);
  EXPECT_TRUE(api.get("services", kOwnNamespace, "morv-gateway-metrics"));
  for (const auto& r : api.requests()) {
    if (r.path.find("/services") == std::string::npos) continue;
    EXPECT_NE(r.method, "DELETE") << r.path;
    EXPECT_EQ(r.path.find("morv-gateway-metrics"), std::string::npos) << r.method << " " << r.path;
  }
}

// A Service changed by hand is put back as the Gateway wants it, a selector key added to it
// included. One that something keeps changing back is reported on its Gateway and in the log,
// and not sent the same update again until it changes; once it can be, it is put right.
TEST(GatewayServiceMode, AServiceIsPutRightOrReported) {
  TempDir dir;
  ApiServer api;
  const std::uint16_t first = morv_testing::reserved_ports(kInternalPorts);
  add_tenants(api, {"a"});
  api.upsert("gateways", gateway("a", {80}));
  Child gw = start(dir, api, "ClusterIP", first);
  ASSERT_TRUE(eventually([&] { return programmed(api, "a").starts_with("True"); })) << gw.output();
  const json::object wanted{{"app", "gw"}, {"tier", "edge"}};
  const auto selector = [&] { return service(api, "a")->at("spec").at("selector").as_object(); };
  const auto add_canary = [](json::object& svc) {
    svc["spec"].as_object()["selector"].as_object()["canary"] = "yes";
  };

  edit_service(api, "a", add_canary);
  EXPECT_TRUE(eventually([&] { return selector() == wanted; })) << json::serialize(selector());

  // An admission webhook, say, puts the key back after every update.
  morv_testing::kube_api::Fault undone;
  undone.method = "PATCH";
  undone.path = "/api/v1/namespaces/morv-system/services/" + service_of("a");
  undone.action = morv_testing::kube_api::Fault::Action::Undo;
  api.add_fault(undone);
  const std::size_t patches = requests_to_service(api, "PATCH", "a");
  edit_service(api, "a", add_canary);
  const std::string reported = "False AddressNotUsable: Service morv-system/" + service_of("a") +
                               " cannot be put right: the API server took the update, yet its "
                               "selector is app=gw,canary=yes,tier=edge, not app=gw,tier=edge";
  ASSERT_TRUE(eventually([&] { return programmed(api, "a") == reported; }))
      << programmed(api, "a") << gw.output();
  EXPECT_TRUE(gw.wait_output("Service cannot be put right", 30s)) << gw.output();
  EXPECT_EQ(requests_to_service(api, "PATCH", "a"), patches + 1);

  // Passes for other changes send it no update.
  json::object later = process_test::redirect_route("a", "later.example");
  later["metadata"].as_object()["name"] = "later";
  api.upsert("httproutes", std::move(later));
  ASSERT_TRUE(eventually([&] {
    const auto r = api.get("httproutes", "a", "later");
    return r && r->contains("status");
  })) << gw.output();
  EXPECT_EQ(requests_to_service(api, "PATCH", "a"), patches + 1);
  EXPECT_EQ(programmed(api, "a"), reported);

  // The webhook gone, the next change of the Service is put right.
  api.clear_faults();
  edit_service(api, "a", [](json::object& svc) {
    svc["metadata"].as_object()["annotations"].as_object()["touched"] = "yes";
  });
  EXPECT_TRUE(eventually([&] { return selector() == wanted; })) << json::serialize(selector());
  EXPECT_TRUE(eventually([&] { return programmed(api, "a").starts_with("True"); }))
      << programmed(api, "a");
}

// A follower started with another --gateway-service-ports than the leader's binds the ports the
// Service leads to, not those of its own range, and says it is not ready until it has bound
// them.
TEST(GatewayServiceMode, AFollowerBindsThePortsTheServicesRecord) {
  TempDir dir;
  TempDir follower_dir;
  ApiServer api;
  const std::uint16_t first = morv_testing::reserved_ports(kInternalPorts);
  const std::uint16_t follower_first = morv_testing::reserved_ports(kInternalPorts);
  add_tenants(api, {"default"});
  api.upsert("gateways", gateway("default", {80}));
  Child leader = start(dir, api, "ClusterIP", first);
  ASSERT_TRUE(eventually([&] { return target_ports(api, "default").size() == 1; }))
      << leader.output();
  const std::uint16_t port = target_ports(api, "default").at(80);

  // Another process holds the port on the follower's address for now.
  const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(held, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  ASSERT_EQ(::inet_pton(AF_INET, "127.0.0.2", &at.sin_addr), 1);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(held, 1), 0);

  Child follower = start(follower_dir, api, "ClusterIP", follower_first, "127.0.0.2");
  const std::uint16_t probes = morv_testing::gateway_process::endpoint_port(follower, "probes");
  ASSERT_NE(probes, 0) << follower.output();
  const std::string unready =
      "not ready: the ports the Gateways' Services lead to are not all bound: 127.0.0.2:" +
      std::to_string(port) + " (default/gw)\n 503";
  EXPECT_TRUE(eventually([&] { return readiness_at(probes) == unready; }))
      << readiness_at(probes) << follower.output();
  EXPECT_NE(follower.output().find("another instance holds the leader lease"), std::string::npos)
      << follower.output();

  ::close(held);
  EXPECT_TRUE(eventually([&] { return readiness_at(probes) == "ok\n 200"; }))
      << readiness_at(probes) << follower.output();
  EXPECT_TRUE(serves(port, "default", "127.0.0.2")) << follower.output();
  EXPECT_TRUE(answer_at("127.0.0.2", follower_first).starts_with("000"));
  EXPECT_EQ(target_ports(api, "default").at(80), port);
}

// The process's own probe and metrics ports inside --gateway-service-ports are never given to a
// listener; a Gateway left without an internal port says so.
TEST(GatewayServiceMode, TheProcesssOwnPortsAreNeverHandedOut) {
  TempDir dir;
  ApiServer api;
  const std::uint16_t first = morv_testing::reserved_ports(3);
  add_tenants(api, {"a", "b"});
  api.upsert("gateways", gateway("a", {80}));
  api.upsert("gateways", gateway("b", {80}));
  const auto at = [](std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); };
  Child gw =
      start(dir, api, "ClusterIP", first, "127.0.0.1",
            {"--gateway-service-ports", std::to_string(first) + "-" + std::to_string(first + 2),
             "--health-probe-bind-address", at(first), "--metrics-bind-address", at(first + 1)});
  ASSERT_TRUE(eventually([&] { return target_ports(api, "a").size() == 1; })) << gw.output();
  EXPECT_EQ(target_ports(api, "a").at(80), first + 2);
  EXPECT_TRUE(serves(first + 2, "a")) << gw.output();
  EXPECT_TRUE(eventually([&] { return readiness_at(first) == "ok\n 200"; })) << readiness_at(first);

  const std::string exhausted = fmt::format(
      "False NoResources: no internal port left in --gateway-service-ports ({}-{}, "
      "all taken; 2 of them by the probes or the metrics of this process) for "
      "listener port 80: the Gateway is not served",
      first, first + 2);
  EXPECT_TRUE(eventually([&] { return programmed(api, "b") == exhausted; }))
      << programmed(api, "b") << gw.output();
  EXPECT_FALSE(service(api, "b"));
}

}  // namespace morv_gateway::service_mode
