// The morv-gateway process against the API server double while Gateways and listeners come and
// go: the connections of every other listener stay open and untouched, whatever the new one's
// place among the listeners the gateway serves; a listener the gateway cannot serve as asked is
// refused and binds nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/kube_api/server.hpp"
#include "testing/process.hpp"
#include "testing/raw_client.hpp"
#include "testing/support/conn_http2_test_support.hpp"
#include "testing/support/gateway_process_support.hpp"
#include "testing/support/gateway_process_test_support.hpp"
#include "testing/support/reserved_port.hpp"

namespace morv_gateway::gateway_listeners_test {
namespace {

using morv_proxy::server::testing::H2Client;
using morv_testing::gateway_process::eventually;
using namespace std::chrono_literals;

sockaddr_in loopback(std::uint16_t port, const char* address = "127.0.0.1") {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

std::uint16_t local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("getsockname failed");
  }
  return ntohs(a.sin_port);
}

// A loopback TCP backend that echoes every byte of every connection, each on its own thread.
class TcpEcho {
 public:
  TcpEcho() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const sockaddr_in a = loopback(0);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 16) != 0) {
      throw std::runtime_error("echo backend: bind failed");
    }
    port_ = local_port(fd_);
    thread_ = std::thread([this] {
      for (int conn; (conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        conns_.emplace_back([conn] {
          char buf[4096];
          for (ssize_t n; (n = ::recv(conn, buf, sizeof buf, 0)) > 0;) {
            ::send(conn, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
          }
          ::close(conn);
        });
      }
    });
  }
  ~TcpEcho() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    // The gateway's relays end with the gateway, which the test stops first.
    for (std::thread& t : conns_) t.join();
    ::close(fd_);
  }
  TcpEcho(const TcpEcho&) = delete;
  TcpEcho& operator=(const TcpEcho&) = delete;
  std::uint16_t port() const noexcept { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::vector<std::thread> conns_;
};

// A loopback UDP backend that answers each datagram with the port it came from: a session kept
// is one whose datagrams keep coming from the same port of the gateway.
class UdpEcho {
 public:
  UdpEcho() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    const sockaddr_in a = loopback(0);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("echo backend: bind failed");
    }
    port_ = local_port(fd_);
    thread_ = std::thread([this] {
      char buf[2048];
      for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0 || std::string_view(buf, static_cast<std::size_t>(n)) == "stop") return;
        const std::string answer = std::to_string(ntohs(from.sin_port));
        ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~UdpEcho() {
    const int stop = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = loopback(port_);
    ::sendto(stop, "stop", 4, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    ::close(stop);
    thread_.join();
    ::close(fd_);
  }
  UdpEcho(const UdpEcho&) = delete;
  UdpEcho& operator=(const UdpEcho&) = delete;
  std::uint16_t port() const noexcept { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Waits up to 10 s for `fd` to be readable.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 10'000) == 1;
}

// What a datagram to the UDP listener on 127.0.0.1 `port` brings back: the port of the gateway
// that relayed it to the backend; "" when nothing comes.
class UdpSession {
 public:
  explicit UdpSession(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    const sockaddr_in a = loopback(port);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("client: connect failed");
    }
  }
  ~UdpSession() { ::close(fd_); }
  UdpSession(const UdpSession&) = delete;
  UdpSession& operator=(const UdpSession&) = delete;

  std::string relay_port() {
    if (::send(fd_, "x", 1, 0) != 1 || !readable(fd_)) return "";
    char buf[64];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }

 private:
  int fd_;
};

// Sends `bytes` on the relayed connection and reads as many back; what came back.
std::string echoed(morv_testing::RawClient& relay, const std::string& bytes) {
  if (!relay.send(bytes)) return "";
  std::string got;
  char buf[4096];
  while (got.size() < bytes.size() && readable(relay.fd())) {
    const ssize_t n = ::recv(relay.fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// "<status> <body>" of GET /who at `address`:`port` on a connection of its own; "" when no
// answer comes.
std::string who_at(const char* address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = loopback(port, address);
  std::string got;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
    const std::string_view request =
        "GET /who HTTP/1.1\r\nHost: a.test\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
        got.append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  ::close(fd);
  if (got.empty()) return "";
  return std::to_string(morv_testing::status_of(got)) + " " + morv_testing::body_of(got);
}

// The Service default/`name` with port 7000 of `protocol`, leading to 127.0.0.1 `port`.
void add_l4_service(ApiServer& api, std::string_view name, std::string_view protocol, int port) {
  const json::object service_port{{"name", "p"}, {"port", 7000}, {"protocol", protocol}};
  api.upsert("services", json::object{{"metadata", meta("default", name)},
                                      {"spec", {{"ports", json::array{service_port}}}}});
  api.upsert(
      "endpointslices",
      json::object{
          {"metadata",
           {{"name", std::string(name) + "-1"},
            {"namespace", "default"},
            {"labels", {{"kubernetes.io/service-name", name}}}}},
          {"addressType", "IPv4"},
          {"endpoints", json::array{json::object{{"addresses", json::array{"127.0.0.1"}},
                                                 {"conditions", {{"ready", true}}}}}},
          {"ports",
           json::array{json::object{{"name", "p"}, {"port", port}, {"protocol", protocol}}}}});
}

// The route default/`name` on the listener `section` of Gateway gw-b, to Service `name`.
json::object l4_route(std::string_view name, std::string_view section) {
  return json::object{
      {"metadata", meta("default", name)},
      {"spec",
       {{"parentRefs", json::array{json::object{{"name", "gw-b"}, {"sectionName", section}}}},
        {"rules",
         json::array{json::object{
             {"backendRefs", json::array{json::object{{"name", name}, {"port", 7000}}}}}}}}}};
}

// The HTTPRoute default/`name` under Gateway `parent`, sending everything to the Service web.
json::object web_route_of(std::string_view name, std::string_view parent) {
  return json::object{
      {"metadata", meta("default", name)},
      {"spec",
       {{"parentRefs", json::array{json::object{{"name", parent}}}},
        {"rules",
         json::array{json::object{
             {"backendRefs", json::array{json::object{{"name", "web"}, {"port", 80}}}}}}}}}};
}

// A TCP port and a UDP port on loopback, the TCP one the lower, and two more TCP ports above it:
// a listener on the first sorts before those on the others.
struct Ports {
  std::uint16_t lowest = 0;
  std::uint16_t http = 0;
  std::uint16_t tcp = 0;
  std::uint16_t udp = 0;
};
Ports ports_in_order() {
  Ports p;
  std::vector<std::uint16_t> tcp;
  for (int tries = 0; tries < 64 && (tcp.size() < 3 || tcp.front() > p.udp); ++tries) {
    tcp.push_back(morv_testing::reserved_port());
    p.udp = std::max(p.udp, morv_testing::reserved_udp_port());
    std::ranges::sort(tcp);
  }
  p.lowest = tcp[0];
  p.http = tcp[1];
  p.tcp = tcp[2];
  return p;
}

// Gateway gw-b serves an HTTP, a TCP and a UDP listener; a client holds on each of them what
// clients hold open: an HTTP/1.1 keep-alive connection, an h2c connection, a relayed TCP
// connection and a UDP session. A Gateway whose name sorts before gw-b's comes and goes, and gw-b
// gets a listener on a port below its others: each step leaves every held connection working on
// as it was (the UDP session relayed from the same port), and drains no listener but a removed
// one.
TEST(GatewayListeners, ListenersAndGatewaysAddedBeforeOthersLeaveTheirConnectionsOpen) {
  TempDir dir;
  dir.write("site/who", "web");
  int web_port = 0;
  Child web = serve_files(dir.path() / "site", web_port);
  ASSERT_NE(web_port, 0) << web.output();
  TcpEcho tcp_echo;
  UdpEcho udp_echo;

  ApiServer api;
  const Ports ports = ports_in_order();
  ASSERT_LT(ports.lowest, ports.udp);
  const std::uint16_t other_port = morv_testing::reserved_port();
  const json::object gw_b = gateway_object("default", "gw-b",
                                           {{"http", ports.http, "HTTP", ""},
                                            {"tcp", ports.tcp, "TCP", ""},
                                            {"udp", ports.udp, "UDP", ""}});
  add_gateway(api, gw_b);
  add_web_service(api, web_port);
  add_l4_service(api, "tcp-echo", "TCP", tcp_echo.port());
  add_l4_service(api, "udp-echo", "UDP", udp_echo.port());
  api.upsert("httproutes", web_route_of("web", "gw-b"));
  api.upsert("tcproutes", l4_route("tcp-echo", "tcp"));
  api.upsert("udproutes", l4_route("udp-echo", "udp"));
  // gw-b takes 127.0.0.1 and keeps it once its status says so; gw-a, which comes later, gets
  // 127.0.0.2.
  Child gateway = Child::spawn(
      morv_testing::gateway_process::with_free_endpoints(
          {std::string(kBin), "--address-pool", "127.0.0.1,127.0.0.2", "--ensure-class", "morv",
           "--cert-dir", (dir.path() / "certs").string()}),
      SpawnOptions{.env = {"KUBECONFIG=" + kubeconfig(dir, api.url()), "NO_COLOR=1"}});
  ASSERT_TRUE(wait_gateway_patch(api, "default", "gw-b", "127.0.0.1")) << gateway.output();
  ASSERT_TRUE(eventually([&] { return who_at("127.0.0.1", ports.http) == "200 web"; }))
      << gateway.output();

  morv_testing::RawClient keep_alive(ports.http);
  H2Client h2c(ports.http);
  morv_testing::RawClient relay(ports.tcp);
  UdpSession session(ports.udp);
  ASSERT_TRUE(eventually([&] { return !session.relay_port().empty(); })) << gateway.output();
  const std::string relayed_from = session.relay_port();
  int round = 0;
  // Each held connection answers again on itself.
  const auto held_connections_work = [&](std::string_view when) {
    ++round;
    ASSERT_TRUE(keep_alive.send("GET /who HTTP/1.1\r\nHost: a.test\r\nUser-Agent: held\r\n\r\n"))
        << when;
    const auto answers = keep_alive.read_responses(1);
    ASSERT_EQ(answers.size(), 1u) << when << ": the keep-alive connection closed";
    EXPECT_EQ(morv_testing::status_of(answers[0]), 200) << when;
    EXPECT_EQ(morv_testing::body_of(answers[0]), "web") << when;
    EXPECT_NE(morv_testing::header_of(answers[0], "connection"), "close") << when;

    const std::int32_t stream = h2c.request("GET", "/who");
    EXPECT_TRUE(h2c.wait_closed(stream)) << when;
    EXPECT_EQ(h2c.reply(stream).status(), "200") << when;
    EXPECT_EQ(h2c.reply(stream).body, "web") << when;
    EXPECT_FALSE(h2c.goaway) << when << ": the h2c connection was told GOAWAY";

    const std::string bytes = "round " + std::to_string(round);
    EXPECT_EQ(echoed(relay, bytes), bytes) << when;
    EXPECT_EQ(session.relay_port(), relayed_from) << when << ": the UDP session moved";
  };
  held_connections_work("at first");

  struct Step {
    const char* what;
    std::function<void()> change;
    // The output line that says the change is in force.
    std::string applied;
  };
  const std::string other_addr = "127.0.0.2:" + std::to_string(other_port);
  json::object gw_b_grown = gw_b;
  gw_b_grown["spec"].as_object()["listeners"].as_array().push_back(
      json::object{{"name", "low"}, {"port", ports.lowest}, {"protocol", "HTTP"}});
  const std::vector<Step> steps = {
      {"a Gateway that sorts first comes",
       [&] {
         api.upsert("gateways",
                    gateway_object("default", "gw-a", {{"http", other_port, "HTTP", ""}}));
         api.upsert("httproutes", web_route_of("web-a", "gw-a"));
       },
       "listening addr=" + other_addr},
      {"it goes again", [&] { api.remove("gateways", "default", "gw-a"); },
       "listener draining addr=" + other_addr},
      {"gw-b gets a listener on a port below its others",
       [&] { api.upsert("gateways", gw_b_grown); },
       "listening addr=127.0.0.1:" + std::to_string(ports.lowest)},
  };
  for (const Step& step : steps) {
    const std::size_t seen = gateway.output().size();
    step.change();
    ASSERT_TRUE(gateway.wait_output_after(seen, {step.applied}, 60s))
        << step.what << "\n"
        << gateway.output();
    held_connections_work(step.what);
    // What a removal drains is its own listener alone.
    const std::string since = gateway.output().substr(seen);
    for (auto at = since.find("listener draining"); at != std::string::npos;
         at = since.find("listener draining", at + 1)) {
      EXPECT_EQ(since.substr(at, since.find('\n', at) - at),
                "listener draining addr=" + other_addr)
          << step.what;
    }
  }
  EXPECT_EQ(who_at("127.0.0.1", ports.lowest), "200 web");
  EXPECT_TRUE(eventually([&] { return who_at("127.0.0.2", other_port).empty(); }))
      << "the removed Gateway still answers";
}

// The conditions of the Gateway's listener `name`; null when it has no status for it.
json::value listener_conditions_of(const ApiServer& api, std::string_view name) {
  const auto gw = api.get("gateways", "default", "gw");
  if (!gw || !gw->contains("status")) return nullptr;
  const auto* listeners = gw->at("status").as_object().if_contains("listeners");
  if (listeners == nullptr) return nullptr;
  for (const auto& l : listeners->as_array()) {
    if (l.at("name").as_string() == name) return l.at("conditions");
  }
  return nullptr;
}

morv_testing::RunResult fetch_hello(std::uint16_t port) {
  return morv_testing::run({"curl", "-sS", "--max-time", "20",
                            "http://127.0.0.1:" + std::to_string(port) + "/hello.txt"});
}

// A listener that asks for pre-routing request filters (external authentication), which the
// gateway does not run, is refused in the Gateway's status and serves nothing, while the other
// listener goes on serving; without the filters it is served. The API server double stands in
// here because a real API server whose CRDs lack the `filters` field prunes it before any
// controller could see it.
TEST(GatewayListeners, AListenerWithFiltersIsRefusedAndServesNothing) {
  TempDir dir;
  dir.write("site/hello.txt", "hello\n");
  int backend_port = 0;
  Child backend = serve_files(dir.path() / "site", backend_port);
  ASSERT_NE(backend_port, 0) << backend.output();

  ApiServer api;
  const std::uint16_t open_port = morv_testing::reserved_port();
  const std::uint16_t guarded_port = morv_testing::reserved_port();
  json::object gw = gateway_object(
      "default", "gw", {{"open", open_port, "HTTP", ""}, {"guarded", guarded_port, "HTTP", ""}});
  gw["spec"].as_object()["listeners"].as_array().at(1).as_object()["filters"] = json::parse(R"({
      "requests":[{"type":"ExternalAuth","externalAuth":{"protocol":"HTTP",
                   "backendRef":{"name":"auth","port":80}}}]})");
  add_gateway(api, gw);
  api.upsert("httproutes", web_route());
  add_web_service(api, backend_port);
  Child gateway = spawn_gateway(dir, api, dir.path() / "certs");

  ASSERT_TRUE(wait_gateway_patch(api, "default", "gw", kProgrammedTrue)) << gateway.output();
  ASSERT_TRUE(eventually([&] {
    const json::value c = listener_conditions_of(api, "guarded");
    return !c.is_null() && condition_of(c, "Accepted").starts_with("False UnsupportedValue:");
  })) << gateway.output();
  const json::value guarded = listener_conditions_of(api, "guarded");
  EXPECT_EQ(condition_of(guarded, "Accepted"),
            "False UnsupportedValue: filters is not supported: this gateway runs no pre-routing "
            "filters (external authentication included), so the listener serves no traffic until "
            "filters is removed; authentication can be set on routes instead");
  EXPECT_EQ(condition_of(guarded, "Programmed"),
            "False Invalid: listener not programmed: filters is not supported");
  EXPECT_TRUE(condition_of(listener_conditions_of(api, "open"), "Programmed").starts_with("True"));
  const auto stored = api.get("gateways", "default", "gw");
  ASSERT_TRUE(stored);
  EXPECT_EQ(condition_of(stored->at("status").at("conditions"), "Accepted"),
            "True ListenersNotValid: listeners not valid: guarded (UnsupportedValue); the other "
            "listeners are accepted");
  // The route is served through the other listener only.
  const auto route = api.get("httproutes", "default", "web");
  ASSERT_TRUE(route && route->contains("status")) << gateway.output();
  EXPECT_TRUE(condition_of(route->at("status").at("parents").at(0).at("conditions"), "Accepted")
                  .starts_with("True"));

  ASSERT_TRUE(morv_testing::wait_port(open_port, 30s)) << gateway.output();
  const auto served = fetch_hello(open_port);
  EXPECT_EQ(served.output, "hello\n") << gateway.output();
  // Both listeners would have been bound by the same programming: the refused one never is.
  const auto refused = fetch_hello(guarded_port);
  EXPECT_EQ(refused.status, 7) << refused.output;
  EXPECT_EQ(refused.output.find("hello"), std::string::npos) << refused.output;

  // Without the filters, the listener is served like the other one.
  add_gateway(api, gateway_object("default", "gw",
                                  {{"open", open_port, "HTTP", ""},
                                   {"guarded", guarded_port, "HTTP", ""}}));
  ASSERT_TRUE(eventually([&] {
    return condition_of(listener_conditions_of(api, "guarded"), "Programmed").starts_with("True");
  })) << gateway.output();
  ASSERT_TRUE(morv_testing::wait_port(guarded_port, 30s)) << gateway.output();
  EXPECT_EQ(fetch_hello(guarded_port).output, "hello\n") << gateway.output();
  EXPECT_FALSE(gateway.exited()) << gateway.output();
}

}  // namespace
}  // namespace morv_gateway::gateway_listeners_test
