// TCPRoutes and UDPRoutes through the morv-gateway process against a real API server
// (scripts/cluster): a connection to a TCP listener reaches a real Pod of the conformance echo
// server and comes back, each side's end passed on; a DNS query to a UDP listener is answered by
// the Pod of the suite's DNS image; the routes' statuses say why one cannot be served; and in
// Service mode the Gateway's Service carries each listener port over the protocols of its
// listeners.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "testing/process.hpp"
#include "testing/support/cluster_objects.hpp"
#include "testing/support/cluster_support.hpp"
#include "testing/support/gateway_process_support.hpp"
#include "testing/support/reserved_port.hpp"

namespace {

namespace json = boost::json;
using morv_testing::Child;
using morv_testing::SpawnOptions;
using morv_testing::TempDir;
using morv_testing::cluster::Cluster;
using morv_testing::cluster::condition;
using morv_testing::cluster::status_condition;
using morv_testing::gateway_process::eventually;
using namespace morv_testing::cluster::objects;
using namespace std::chrono_literals;

constexpr std::string_view kWelcome = "Gateway API Test TCP Server\n";
constexpr std::string_view kDnsImage = "registry.k8s.io/coredns/coredns:v1.12.2";

// The Deployment `name` of the conformance echo server in its TCP mode, and its Service on port
// 3000: it greets each connection, answers "TEST" with the pod's names and "PING" with "PONG", and
// closes once the client's stream ends.
json::array tcp_echo(std::string_view ns, std::string_view name) {
  json::object container{
      {"name", "echo"},
      {"image", kEchoImage},
      {"ports", json::array{json::object{{"containerPort", 3000}}}},
      {"readinessProbe", ready_on_port(3000)},
      {"env", json::array{json::object{{"name", "TCP_ECHO_SERVER"}, {"value", "1"}},
                          field_env("POD_NAME", "metadata.name"),
                          field_env("NAMESPACE", "metadata.namespace")}}};
  return deployment_and_service(
      ns, name, std::move(container),
      json::array{json::object{{"name", "tcp"}, {"port", 3000}, {"targetPort", 3000}}});
}

// The Deployment `name` of the suite's DNS server and its Service on UDP port 53.
json::array dns_server(std::string_view ns, std::string_view name) {
  return deployment_and_service(
      ns, name, json::object{{"name", "dns"}, {"image", kDnsImage}},
      json::array{json::object{
          {"name", "dns"}, {"protocol", "UDP"}, {"port", 53}, {"targetPort", 53}}});
}

json::object listener(std::string_view name, std::uint16_t port, std::string_view protocol) {
  return json::object{{"name", name}, {"port", port}, {"protocol", protocol}};
}

json::object gateway(std::string_view ns, std::string_view cls, json::array listeners) {
  return json::object{{"apiVersion", "gateway.networking.k8s.io/v1"},
                      {"kind", "Gateway"},
                      {"metadata", cluster_meta(ns, "gw")},
                      {"spec", {{"gatewayClassName", cls}, {"listeners", std::move(listeners)}}}};
}

// A TCPRoute `name` of `ns` on the listener `section` of gw, to the Service `backend` on 3000.
json::object tcp_route(std::string_view ns, std::string_view name, std::string_view section,
                       std::string_view backend) {
  return json::object{
      {"apiVersion", "gateway.networking.k8s.io/v1"},
      {"kind", "TCPRoute"},
      {"metadata", cluster_meta(ns, name)},
      {"spec",
       {{"parentRefs", json::array{json::object{{"name", "gw"}, {"sectionName", section}}}},
        {"rules", json::array{json::object{
                      {"backendRefs",
                       json::array{json::object{{"name", backend}, {"port", 3000}}}}}}}}}};
}

// One conversation with `address`:`port`: `say` sent, the sending side ended, and everything
// read until the other side closes or 10 s pass; "" when no connection could be made.
std::string converse(std::string_view address, std::uint16_t port, std::string_view say) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, std::string(address).c_str(), &addr.sin_addr);
  std::string out;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    static_cast<void>(::send(fd, say.data(), say.size(), MSG_NOSIGNAL));
    ::shutdown(fd, SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

// A query for the A record of foo.bar.com sent to `address`:`port` over UDP: whether an answer to
// it with one record came within a second.
bool dns_answers(std::string_view address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, std::string(address).c_str(), &addr.sin_addr);
  // Id 0x4d56, recursion desired, one question: foo.bar.com, type A, class IN.
  const std::string query("\x4d\x56\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
                          "\x03" "foo" "\x03" "bar" "\x03" "com" "\x00\x00\x01\x00\x01",
                          29);
  bool answered = false;
  if (::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&addr),
               sizeof addr) == static_cast<ssize_t>(query.size())) {
    pollfd p{fd, POLLIN, 0};
    unsigned char answer[512];
    if (::poll(&p, 1, 1000) == 1) {
      const ssize_t n = ::recv(fd, answer, sizeof answer, 0);
      answered = n >= 12 && answer[0] == 0x4d && answer[1] == 0x56 && (answer[2] & 0x80) != 0 &&
                 answer[6] == 0 && answer[7] == 1;
    }
  }
  ::close(fd);
  return answered;
}

// Whether the TCP echo Pod of `ns` answers through `address`:`port`: its greeting, its names
// for "TEST", "PONG" for "PING", and the close that follows the client's end.
bool relays_to_echo(std::string_view address, std::uint16_t port, std::string_view ns,
                    std::string* last) {
  return eventually(
      [&] {
        *last = converse(address, port, "TEST\nPING\n");
        return last->starts_with(kWelcome) && last->ends_with("}\nPONG\n") &&
               last->find("\"namespace\":\"" + std::string(ns) + "\"") != std::string::npos &&
               last->find("\"pod\":\"echo-") != std::string::npos;
      },
      90s);
}

// The condition `type` of the route's first parent entry; "" when it has none.
std::string route_condition(const Cluster& cluster, std::string_view ns, std::string_view name,
                            std::string_view type, std::string* reason = nullptr,
                            std::string_view resource = "tcproute") {
  const auto r = cluster.get(resource, ns, name);
  if (!r || !r->contains("status")) return "";
  const auto& parents = r->at("status").at("parents").as_array();
  if (parents.empty()) return "";
  for (const auto& c : parents[0].at("conditions").as_array()) {
    if (c.at("type").as_string() != type) continue;
    if (reason != nullptr) *reason = std::string(c.at("reason").as_string());
    return std::string(c.at("status").as_string());
  }
  return "";
}

// A TCPRoute to a real Pod: connections through the TCP listener reach it and come back, the
// client's end reaching the Pod and the Pod's close the client. Beside it, a route whose Service
// does not exist and one on an HTTP listener each say why they are not served.
TEST(ClusterTcpRoute, ConnectionsReachThePodAndStatusesSayWhyNot) {
  Scope scope("tcproute");
  ASSERT_FALSE(::testing::Test::HasFailure());
  const Cluster& cluster = scope.cluster;
  TempDir dir;
  const std::uint16_t first = morv_testing::reserved_ports(3);
  ASSERT_TRUE(cluster.apply(tcp_echo(scope.ns, "echo")));
  ASSERT_TRUE(cluster.apply(json::array{
      gateway_class(scope.cls, scope.controller),
      gateway(scope.ns, scope.cls,
              json::array{listener("tcp", first, "TCP"), listener("spare", first + 1, "TCP"),
                          listener("web", first + 2, "HTTP")}),
      tcp_route(scope.ns, "echo", "tcp", "echo"), tcp_route(scope.ns, "gone", "spare", "missing"),
      tcp_route(scope.ns, "on-web", "web", "echo")}));
  const std::string address = "127.71.8.1";
  Child gateway_process = start_pool_gateway(scope, dir, address);
  ASSERT_TRUE(eventually([&] {
    return status_condition(cluster.get("gateway", scope.ns, "gw"), "Programmed") == "True";
  })) << gateway_process.output();

  std::string last;
  EXPECT_TRUE(relays_to_echo(address, first, scope.ns, &last))
      << last << gateway_process.output();
  EXPECT_TRUE(eventually([&] {
    return route_condition(cluster, scope.ns, "echo", "Accepted") == "True" &&
           route_condition(cluster, scope.ns, "echo", "ResolvedRefs") == "True";
  })) << gateway_process.output();

  struct Refused {
    const char* route;
    const char* type;
    const char* reason;
  };
  for (const Refused& r : {Refused{"gone", "ResolvedRefs", "BackendNotFound"},
                           Refused{"on-web", "Accepted", "NotAllowedByListeners"}}) {
    std::string reason;
    EXPECT_TRUE(eventually([&] {
      return route_condition(cluster, scope.ns, r.route, r.type, &reason) == "False" &&
             reason == r.reason;
    })) << r.route << " " << reason << gateway_process.output();
  }
  // The listener whose route has no backend refuses its connections.
  EXPECT_EQ(converse(address, first + 1, "TEST\n"), "");

  // What the listeners say: the kind each takes and the routes attached.
  const auto gw = cluster.get("gateway", scope.ns, "gw");
  ASSERT_TRUE(gw);
  for (const auto& l : gw->at("status").at("listeners").as_array()) {
    const std::string name(l.at("name").as_string());
    const auto& kinds = l.at("supportedKinds").as_array();
    ASSERT_EQ(kinds.size(), name == "web" ? 2U : 1U) << json::serialize(l);
    if (name != "web") {
      EXPECT_EQ(kinds.at(0).at("kind").as_string(), "TCPRoute");
    }
    EXPECT_EQ(l.at("attachedRoutes").to_number<int>(), name == "web" ? 0 : 1) << name;
    EXPECT_EQ(condition(l.at("conditions"), "Programmed"), "True") << name;
  }
  expect_no_refusal(gateway_process);
}

// A UDPRoute to a real Pod: a DNS query to the UDP listener is answered by the Pod through the
// gateway, and the route is accepted with its references resolved.
TEST(ClusterUdpRoute, ADnsQueryIsAnsweredByThePod) {
  Scope scope("udproute");
  ASSERT_FALSE(::testing::Test::HasFailure());
  const Cluster& cluster = scope.cluster;
  TempDir dir;
  const std::uint16_t port = morv_testing::reserved_port();
  json::object route{
      {"apiVersion", "gateway.networking.k8s.io/v1"},
      {"kind", "UDPRoute"},
      {"metadata", cluster_meta(scope.ns, "dns")},
      {"spec",
       {{"parentRefs", json::array{json::object{{"name", "gw"}}}},
        {"rules",
         json::array{json::object{
             {"backendRefs", json::array{json::object{{"name", "dns"}, {"port", 53}}}}}}}}}};
  ASSERT_TRUE(cluster.apply(dns_server(scope.ns, "dns")));
  ASSERT_TRUE(cluster.apply(
      json::array{gateway_class(scope.cls, scope.controller),
                  gateway(scope.ns, scope.cls, json::array{listener("dns", port, "UDP")}), route}));
  const std::string address = "127.71.8.3";
  Child gateway_process = start_pool_gateway(scope, dir, address);
  EXPECT_TRUE(eventually([&] { return dns_answers(address, port); }, 90s))
      << gateway_process.output();
  EXPECT_TRUE(eventually([&] {
    return route_condition(cluster, scope.ns, "dns", "Accepted", nullptr, "udproute") == "True" &&
           route_condition(cluster, scope.ns, "dns", "ResolvedRefs", nullptr, "udproute") ==
               "True";
  })) << gateway_process.output();
  expect_no_refusal(gateway_process);
}

// Service mode: the Gateway's Service has a port per listener port and protocol, a TCP and a UDP
// port of one number side by side where a TCP and a UDP listener share it, and the port of the TCP
// listener leads to an internal port that relays to the Pod.
TEST(ClusterServiceMode, TheServicePortsCarryTheListenersProtocols) {
  Scope scope("svc-l4");
  ASSERT_FALSE(::testing::Test::HasFailure());
  const Cluster& cluster = scope.cluster;
  TempDir dir;
  const std::uint16_t first = morv_testing::reserved_ports(8);
  ASSERT_TRUE(cluster.apply(tcp_echo(scope.ns, "echo")));
  ASSERT_TRUE(cluster.apply(json::array{
      gateway_class(scope.cls, scope.controller),
      gateway(scope.ns, scope.cls,
              json::array{listener("db", 5432, "TCP"), listener("dns", 53, "UDP"),
                          listener("dns-tcp", 53, "TCP"), listener("web", 80, "HTTP")}),
      tcp_route(scope.ns, "echo", "db", "echo")}));
  const std::string address = "127.71.8.2";
  Child gateway_process = start_service_gateway(scope, dir, address, first);

  // (port, protocol, name) of each Service port, and where the TCP listener's port leads.
  std::vector<std::tuple<int, std::string, std::string>> ports;
  std::uint16_t db_target = 0;
  ASSERT_TRUE(eventually([&] {
    const auto services = cluster.list("services", scope.ns, {"-l", "morv.dev/gateway-name=gw"});
    if (services.size() != 1) return false;
    ports.clear();
    for (const auto& p : services.at(0).at("spec").at("ports").as_array()) {
      ports.emplace_back(p.at("port").to_number<int>(), std::string(p.at("protocol").as_string()),
                         std::string(p.at("name").as_string()));
      if (p.at("port").to_number<int>() == 5432) {
        db_target = static_cast<std::uint16_t>(p.at("targetPort").to_number<int>());
      }
    }
    return ports.size() == 4;
  })) << gateway_process.output();
  const std::vector<std::tuple<int, std::string, std::string>> want = {
      {53, "TCP", "port-53"}, {53, "UDP", "udp-53"}, {80, "TCP", "port-80"},
      {5432, "TCP", "port-5432"}};
  EXPECT_EQ(ports, want);
  EXPECT_TRUE(eventually([&] {
    return status_condition(cluster.get("gateway", scope.ns, "gw"), "Programmed") == "True";
  })) << gateway_process.output();
  std::string last;
  EXPECT_TRUE(relays_to_echo(address, db_target, scope.ns, &last))
      << last << gateway_process.output();
  expect_no_refusal(gateway_process);
}

}  // namespace
