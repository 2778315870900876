// UDP listeners through the real data plane: loopback clients in front, loopback UDP peers (a
// DNS responder, echo peers that say which port each datagram came from) behind.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "morv_core/event.hpp"
#include "morv_k8s/dataplane.hpp"
#include "morv_proxy/metrics.hpp"
#include "morv_proxy/refusals.hpp"
#include "testing/dns_responder.hpp"
#include "testing/ir_builder.hpp"
#include "testing/raw_client.hpp"
#include "testing/support/reserved_port.hpp"

namespace morv_k8s::dataplane {
namespace {

using morv_core::event::Capture;
using morv_core::event::Record;
using morv_proxy::refusals::Reason;
using morv_proxy::server::conn::UdpSettings;
using namespace std::chrono_literals;

constexpr int kWaitMs = 20'000;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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

// A UDP peer that answers each datagram with "<its port> <sender's port> <payload>" and counts
// what it received.
class EchoPeer {
 public:
  EchoPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = loopback(0);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("echo peer: bind failed");
    }
    port_ = local_port(fd_);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }
  ~EchoPeer() {
    const std::uint64_t one = 1;
    static_cast<void>(::write(stop_, &one, sizeof one));
    thread_.join();
    ::close(stop_);
    ::close(fd_);
  }

  std::uint16_t port() const noexcept { return port_; }
  std::uint64_t received() const noexcept { return received_.load(); }

  // Sends `datagram` from the peer's own address and port to `port`, as a forger naming the peer
  // as its source would.
  void send_to(std::uint16_t port, const std::string& datagram) const {
    const sockaddr_in a = loopback(port);
    if (::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&a),
                 sizeof a) < 0) {
      throw std::runtime_error("echo peer: send failed");
    }
  }

 private:
  void serve() {
    char buf[2048];
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno == EINTR) continue;
      if (p[1].revents != 0) return;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n =
          ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      received_.fetch_add(1);
      const std::string answer = std::to_string(port_) + " " +
                                 std::to_string(ntohs(from.sin_port)) + " " +
                                 std::string(buf, static_cast<std::size_t>(n));
      static_cast<void>(::sendto(fd_, answer.data(), answer.size(), 0,
                                 reinterpret_cast<const sockaddr*>(&from), len));
    }
  }

  int fd_ = -1;
  int stop_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<std::uint64_t> received_{0};
  std::thread thread_;
};

// Who answered a datagram: the echo peer's port and the port the relay sent from.
struct Echoed {
  std::uint16_t backend = 0;
  std::uint16_t relay_port = 0;
  std::string payload;
  friend bool operator==(const Echoed&, const Echoed&) = default;
};

// A client socket connected to a listener: it takes datagrams from the listener's address only.
class UdpClient {
 public:
  explicit UdpClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = loopback(port);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("client: connect failed");
    }
  }
  ~UdpClient() { ::close(fd_); }
  UdpClient(const UdpClient&) = delete;
  UdpClient& operator=(const UdpClient&) = delete;

  std::uint16_t port() const { return local_port(fd_); }

  void send(const std::string& datagram) {
    if (::send(fd_, datagram.data(), datagram.size(), 0) < 0) {
      throw std::runtime_error("send failed");
    }
  }

  // The answer to `datagram`; none when the listener refused it (nothing bound there) or nothing
  // came back in time.
  std::optional<std::string> ask(const std::string& datagram) {
    if (::send(fd_, datagram.data(), datagram.size(), 0) < 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kWaitMs) != 1) return std::nullopt;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) {
      last_error_ = errno;
      return std::nullopt;
    }
    return std::string(buf, static_cast<std::size_t>(n));
  }

  std::optional<Echoed> echo(const std::string& payload) {
    const auto answer = ask(payload);
    if (!answer) return std::nullopt;
    std::istringstream in(*answer);
    Echoed e;
    in >> e.backend >> e.relay_port;
    in.get();
    std::getline(in, e.payload);
    return e;
  }

  int last_error() const noexcept { return last_error_; }

 private:
  int fd_ = -1;
  int last_error_ = 0;
};

struct WeightedPort {
  std::uint16_t port;
  std::uint32_t weight = 1;
};

struct UdpListenerSpec {
  std::uint16_t port;
  std::vector<WeightedPort> backends;
};

// A UDP listener for each entry of `specs`, each with a server whose one stream route leads to an upstream of its
// own, named "udp<position>"; then, with `http`, an HTTP listener there answering "hello".
std::shared_ptr<const morv_ir::IrConfig> udp_config(const std::vector<UdpListenerSpec>& specs,
                                                    std::optional<std::uint16_t> http = {}) {
  morv_testing::IrBuilder b;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const std::uint64_t listener = b.listener(specs[i].port);
    b.config().listeners[listener].protocols = {.udp = true};
    const std::size_t server = b.server({listener});
    morv_ir::Upstream up;
    up.id = static_cast<std::uint32_t>(i);
    up.name = "udp" + std::to_string(i);
    for (const WeightedPort& backend : specs[i].backends) {
      up.endpoints.push_back(
          {.addr = morv_ir::SocketAddr(morv_ir::IpAddr::v4(127, 0, 0, 1), backend.port),
           .weight = backend.weight,
           .max_fails = 1,
           .fail_timeout_secs = 10});
    }
    b.config().upstreams.push_back(std::move(up));
    morv_ir::StreamRoute route;
    route.upstream = morv_ir::UpstreamRef{static_cast<std::uint32_t>(i)};
    b.config().servers[server].stream_routes.push_back(std::move(route));
  }
  if (http) b.returns(b.server({b.listener(*http)}), "/", 200, "hello");
  return b.build();
}

std::vector<morv_ir::Endpoint> endpoints(const std::vector<std::uint16_t>& ports) {
  std::vector<morv_ir::Endpoint> out;
  for (const std::uint16_t port : ports) {
    out.push_back({.addr = morv_ir::SocketAddr(morv_ir::IpAddr::v4(127, 0, 0, 1), port),
                   .weight = 1,
                   .max_fails = 1,
                   .fail_timeout_secs = 10});
  }
  return out;
}

bool listening(const Capture& capture, std::uint16_t port) {
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  return capture.wait_for(
      [&](const Record& r) { return r.message == "listening" && r.field("addr") == addr; }, 20s);
}

// Waits for the session of the client on `client_port` to close for `reason`.
bool session_closed(const Capture& capture, std::uint16_t client_port, std::string_view reason) {
  const std::string peer = "127.0.0.1:" + std::to_string(client_port);
  return capture.wait_for(
      [&](const Record& r) {
        return r.message == "UDP session closed" && r.field("peer") == peer &&
               r.field("reason") == reason;
      },
      20s);
}

// A DNS query for `name`, type A, with id 0x4d2a.
std::string dns_query(const std::string& name) {
  std::string q("\x4d\x2a\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  std::istringstream labels(name);
  for (std::string label; std::getline(labels, label, '.');) {
    q += static_cast<char>(label.size());
    q += label;
  }
  q += std::string("\x00\x00\x01\x00\x01", 5);
  return q;
}

// With a worker per CPU, each reading a socket of its own on the address.
TEST(DataplaneUdpTsan, RelaysDnsQueriesAndTheAnswersFromTheListenerAddress) {
  Capture capture;
  morv_testing::DnsResponder dns;
  dns.answer("svc.test", 30, {"10.1.2.3"});
  const std::uint16_t port = morv_testing::reserved_udp_port();
  Dataplane dp;
  ASSERT_TRUE(dp.apply(udp_config({{port, {{dns.port()}}}})));
  ASSERT_TRUE(listening(capture, port));

  for (int client_no = 0; client_no < 2; ++client_no) {
    UdpClient client(port);
    const auto answer = client.ask(dns_query("svc.test"));
    ASSERT_TRUE(answer) << "client " << client_no;
    ASSERT_GE(answer->size(), 12u);
    EXPECT_EQ(answer->substr(0, 2), "\x4d\x2a");
    // A response, NOERROR, one answer record ending in the address.
    EXPECT_EQ(static_cast<unsigned char>((*answer)[2]) & 0x80, 0x80);
    EXPECT_EQ(static_cast<unsigned char>((*answer)[3]) & 0x0f, 0);
    EXPECT_EQ(answer->substr(6, 2), std::string("\x00\x01", 2));
    EXPECT_TRUE(answer->ends_with(std::string("\x0a\x01\x02\x03", 4)));
  }
  EXPECT_EQ(dns.queries("svc.test", "A"), 2u);
}

// Each client address and port has a session of its own, bound to one endpoint: its datagrams all
// go there from one relay port. New sessions are spread over the endpoints by weight.
TEST(DataplaneUdp, SessionPerClientBoundToAnEndpointChosenByWeight) {
  Capture capture;
  EchoPeer light;
  EchoPeer heavy;
  const std::uint16_t port = morv_testing::reserved_udp_port();
  Dataplane dp(1);
  ASSERT_TRUE(dp.apply(udp_config({{port, {{light.port(), 1}, {heavy.port(), 3}}}})));
  ASSERT_TRUE(listening(capture, port));

  // Each session counts as an open connection, and its datagrams' bytes each way.
  using morv_proxy::metrics::Protocol;
  const auto totals = [] { return morv_proxy::metrics::collect(); };
  const auto open_before = totals().active[static_cast<std::size_t>(Protocol::Udp)];
  const auto from_before = totals().relayed[morv_proxy::metrics::relayed_index(Protocol::Udp, false)];
  const auto to_before = totals().relayed[morv_proxy::metrics::relayed_index(Protocol::Udp, true)];
  std::uint64_t sent = 0;
  std::vector<std::unique_ptr<UdpClient>> clients;
  std::map<std::uint16_t, int> sessions_by_backend;
  std::set<std::uint16_t> relay_ports;
  for (int i = 0; i < 8; ++i) {
    sent += ("first " + std::to_string(i) + "second " + std::to_string(i)).size();
    auto& client = clients.emplace_back(std::make_unique<UdpClient>(port));
    const auto first = client->echo("first " + std::to_string(i));
    const auto second = client->echo("second " + std::to_string(i));
    ASSERT_TRUE(first && second) << "client " << i;
    EXPECT_EQ(first->payload, "first " + std::to_string(i));
    EXPECT_EQ(first->backend, second->backend) << "client " << i;
    EXPECT_EQ(first->relay_port, second->relay_port) << "client " << i;
    ++sessions_by_backend[first->backend];
    relay_ports.insert(first->relay_port);
  }
  EXPECT_EQ(relay_ports.size(), 8u);
  EXPECT_EQ(totals().active[static_cast<std::size_t>(Protocol::Udp)], open_before + 8);
  EXPECT_EQ(totals().relayed[morv_proxy::metrics::relayed_index(Protocol::Udp, false)],
            from_before + sent);
  EXPECT_GE(totals().relayed[morv_proxy::metrics::relayed_index(Protocol::Udp, true)],
            to_before + sent);
  EXPECT_EQ(sessions_by_backend[light.port()], 2);
  EXPECT_EQ(sessions_by_backend[heavy.port()], 6);
}

// A session ends once nothing moved for the idle time; the client's next datagram opens another.
// With a bound of two sessions, a third client ends the least recently active one, counted.
TEST(DataplaneUdp, SessionsEndWhenIdleAndTheOldestIdleMakesRoom) {
  Capture capture;
  EchoPeer backend;
  const std::uint16_t idle_port = morv_testing::reserved_udp_port();
  const std::uint16_t bounded_port = morv_testing::reserved_udp_port();
  {
    Dataplane dp(1, UdpSettings{.idle = 200ms});
    ASSERT_TRUE(dp.apply(udp_config({{idle_port, {{backend.port()}}}})));
    ASSERT_TRUE(listening(capture, idle_port));
    UdpClient client(idle_port);
    const auto before = client.echo("a");
    ASSERT_TRUE(before);
    ASSERT_TRUE(session_closed(capture, client.port(), "idle"));
    const auto after = client.echo("b");
    ASSERT_TRUE(after);
    EXPECT_NE(before->relay_port, after->relay_port);
  }

  Dataplane dp(1, UdpSettings{.max_sessions = 2});
  ASSERT_TRUE(dp.apply(udp_config({{bounded_port, {{backend.port()}}}})));
  ASSERT_TRUE(listening(capture, bounded_port));
  UdpClient a(bounded_port);
  UdpClient b(bounded_port);
  UdpClient c(bounded_port);
  const auto a1 = a.echo("a1");
  const auto b1 = b.echo("b1");
  const auto a2 = a.echo("a2");
  ASSERT_TRUE(a1 && b1 && a2);
  const std::uint64_t evicted = morv_proxy::refusals::total(Reason::UdpSessionEvicted);
  ASSERT_TRUE(c.echo("c1"));
  EXPECT_TRUE(session_closed(capture, b.port(), "evicted"));
  EXPECT_EQ(morv_proxy::refusals::total(Reason::UdpSessionEvicted), evicted + 1);
  const auto a3 = a.echo("a3");
  ASSERT_TRUE(a3);
  EXPECT_EQ(a3->relay_port, a1->relay_port);
  const auto b2 = b.echo("b2");
  ASSERT_TRUE(b2);
  EXPECT_NE(b2->relay_port, b1->relay_port);
}

// Endpoint updates keep the sessions of endpoints that stay; a session whose endpoint is removed
// ends, and the client's next datagram goes to an endpoint still there. Without endpoints the
// datagrams are dropped, counted.
TEST(DataplaneUdp, EndpointUpdatesEndTheSessionsOfRemovedEndpointsOnly) {
  Capture capture;
  EchoPeer first;
  EchoPeer second;
  EchoPeer third;
  const std::uint16_t port = morv_testing::reserved_udp_port();
  Dataplane dp(1);
  ASSERT_TRUE(dp.apply(udp_config({{port, {{first.port()}}}})));
  ASSERT_TRUE(listening(capture, port));
  UdpClient client(port);
  const auto bound = client.echo("1");
  ASSERT_TRUE(bound);
  ASSERT_EQ(bound->backend, first.port());

  ASSERT_TRUE(dp.apply_endpoints("udp0", endpoints({first.port(), second.port()})));
  const auto kept = client.echo("2");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->relay_port, bound->relay_port);
  EXPECT_EQ(kept->backend, first.port());

  ASSERT_TRUE(dp.apply_endpoints("udp0", endpoints({second.port(), third.port()})));
  const std::uint64_t at_first = first.received();
  const auto moved = client.echo("3");
  ASSERT_TRUE(moved);
  EXPECT_NE(moved->backend, first.port());
  EXPECT_EQ(first.received(), at_first);
  EXPECT_TRUE(session_closed(capture, client.port(), "endpoint gone"));

  // A configuration whose route leads elsewhere ends the session the same way.
  ASSERT_TRUE(dp.apply(udp_config({{port, {{first.port()}}}})));
  const auto rerouted = client.echo("4");
  ASSERT_TRUE(rerouted);
  EXPECT_EQ(rerouted->backend, first.port());

  ASSERT_TRUE(dp.apply_endpoints("udp0", {}));
  const std::uint64_t dropped = morv_proxy::refusals::total(Reason::UdpNoEndpoint);
  client.send("5");
  const std::string peer = "127.0.0.1:" + std::to_string(client.port());
  EXPECT_TRUE(capture.wait_for(
      [&](const Record& r) {
        return r.message == "UDP datagram dropped" && r.field("peer") == peer &&
               r.field("reason") == "udp_no_endpoint";
      },
      20s));
  EXPECT_EQ(morv_proxy::refusals::total(Reason::UdpNoEndpoint), dropped + 1);
}

// Sends `datagram` to the listener on `addr` from that very address and port, as a forger would.
// The socket shares the address (SO_REUSEADDR, as the listener's sockets) and is connected
// elsewhere, so that the kernel hands it nothing meant for the listener.
void send_from_listener(const sockaddr_in& addr, const std::string& datagram) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  const sockaddr_in elsewhere = loopback(1);
  const bool sent =
      fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
      ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
      ::connect(fd, reinterpret_cast<const sockaddr*>(&elsewhere), sizeof elsewhere) == 0 &&
      ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&addr),
               sizeof addr) == static_cast<ssize_t>(datagram.size());
  if (fd >= 0) ::close(fd);
  if (!sent) throw std::runtime_error("sending from the listener's address failed");
}

bool dropped_from(const Capture& capture, const std::string& peer, std::string_view reason) {
  return capture.wait_for(
      [&](const Record& r) {
        return r.message == "UDP datagram dropped" && r.field("peer") == peer &&
               r.field("reason") == reason;
      },
      20s);
}

// A datagram whose source is where the relay sends - the route's endpoint, or a listener itself -
// opens no session: each answer would go back to where it comes from again as a new datagram, an
// echo service and the relay bouncing it without end. It is dropped, counted; other clients are
// served as before, and the endpoint sees their datagrams alone.
TEST(DataplaneUdp, DatagramsFromWhereTheRelaySendsOpenNoSession) {
  Capture capture;
  EchoPeer backend;
  const std::uint16_t port = morv_testing::reserved_udp_port();
  const std::uint16_t other_port = morv_testing::reserved_udp_port();
  auto config = std::make_shared<morv_ir::IrConfig>(
      *udp_config({{port, {{backend.port()}}}, {other_port, {{backend.port()}}}}));
  // The second listener on another loopback address: there the port's reservation, a socket on
  // 127.0.0.1 connected to itself, does not take what is sent from the listener's address.
  sockaddr_in other = loopback(other_port);
  other.sin_addr.s_addr = htonl(0x7f000002);
  config->listeners[1].addr = morv_ir::SocketAddr(morv_ir::IpAddr::v4(127, 0, 0, 2), other_port);
  const std::string other_addr = "127.0.0.2:" + std::to_string(other_port);
  Dataplane dp(1);
  ASSERT_TRUE(dp.apply(config));
  ASSERT_TRUE(listening(capture, port));
  ASSERT_TRUE(capture.wait_for(
      [&](const Record& r) { return r.message == "listening" && r.field("addr") == other_addr; },
      20s));
  const std::uint64_t looping = morv_proxy::refusals::total(Reason::UdpLoopingSource);

  backend.send_to(port, "forged by the endpoint");
  EXPECT_TRUE(
      dropped_from(capture, "127.0.0.1:" + std::to_string(backend.port()), "udp_looping_source"));
  send_from_listener(other, "forged by the listener");
  EXPECT_TRUE(dropped_from(capture, other_addr, "udp_looping_source"));

  UdpClient client(port);
  for (const std::string payload : {"first", "second"}) {
    const auto answer = client.echo(payload);
    ASSERT_TRUE(answer) << payload;
    EXPECT_EQ(answer->payload, payload);
  }
  // The forged datagrams came before the client's, so anything they set moving would have
  // reached the endpoint by now.
  EXPECT_EQ(backend.received(), 2u);
  EXPECT_EQ(morv_proxy::refusals::total(Reason::UdpLoopingSource), looping + 2);
}

// A TCP and a UDP listener on one address are two listeners, each serving its own; the address
// serves once both are bound.
TEST(DataplaneUdp, ATcpAndAUdpListenerShareAnAddress) {
  Capture capture;
  EchoPeer backend;
  const std::uint16_t port = morv_testing::reserved_tcp_and_udp_port();
  Dataplane dp(2);
  ASSERT_TRUE(dp.apply(udp_config({{port, {{backend.port()}}}}, port)));
  ASSERT_TRUE(listening(capture, port));
  morv_testing::RawClient http(port);
  ASSERT_TRUE(http.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  const auto responses = http.read_responses(1);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(morv_testing::body_of(responses[0]), "hello");
  UdpClient client(port);
  const auto answer = client.echo("both");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->payload, "both");
}

// An endpoint where nothing listens answers with port unreachable: its session ends, the failure
// counts against the endpoint, and the client's next datagram goes to another one.
TEST(DataplaneUdp, AnEndpointThatRefusesEndsItsSessionAndIsLeftOut) {
  Capture capture;
  EchoPeer backend;
  const std::uint16_t nobody = morv_testing::reserved_udp_port();
  const std::uint16_t port = morv_testing::reserved_udp_port();
  Dataplane dp(1);
  // The heavier endpoint is chosen first.
  ASSERT_TRUE(dp.apply(udp_config({{port, {{nobody, 1000}, {backend.port(), 1}}}})));
  ASSERT_TRUE(listening(capture, port));
  UdpClient client(port);
  client.send("lost");
  ASSERT_TRUE(session_closed(capture, client.port(), "endpoint refused"));
  const auto answered = client.echo("again");
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->backend, backend.port());
}

// A listener removed closes its socket, one added opens, and a listener that stays keeps its
// sessions through the change; through a new generation it keeps its socket.
TEST(DataplaneUdp, ListenerChangesLeaveTheOtherListenersAndTheirSessionsAlone) {
  Capture capture;
  EchoPeer backend;
  const std::uint16_t removed = morv_testing::reserved_udp_port();
  const std::uint16_t kept = morv_testing::reserved_udp_port();
  const std::uint16_t added = morv_testing::reserved_udp_port();
  Dataplane dp(1);
  ASSERT_TRUE(dp.apply(udp_config({{removed, {{backend.port()}}}, {kept, {{backend.port()}}}})));
  ASSERT_TRUE(listening(capture, removed));
  ASSERT_TRUE(listening(capture, kept));
  UdpClient on_removed(removed);
  UdpClient on_kept(kept);
  ASSERT_TRUE(on_removed.echo("r"));
  const auto before = on_kept.echo("k1");
  ASSERT_TRUE(before);

  // The listener that stays keeps its server, and so its settings.
  ASSERT_TRUE(dp.apply(udp_config({{added, {{backend.port()}}}, {kept, {{backend.port()}}}})));
  ASSERT_TRUE(session_closed(capture, on_removed.port(), "listener closed"));
  ASSERT_TRUE(listening(capture, added));
  const auto after = on_kept.echo("k2");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->relay_port, before->relay_port);
  EXPECT_FALSE(on_removed.ask("r2"));
  EXPECT_EQ(on_removed.last_error(), ECONNREFUSED);
  UdpClient on_added(added);
  EXPECT_TRUE(on_added.echo("a"));
  EXPECT_EQ(dp.generation(), 1u);

  // A change that needs a new generation: the old one's sessions end, and the new one reads the
  // same sockets, so that what the clients send meanwhile waits there for it.
  auto regenerated = std::make_shared<morv_ir::IrConfig>(
      *udp_config({{added, {{backend.port()}}}, {kept, {{backend.port()}}}}));
  regenerated->globals.worker_processes = morv_ir::WorkerCount::Fixed{2};
  ASSERT_TRUE(dp.apply(regenerated));
  EXPECT_EQ(dp.generation(), 2u);
  ASSERT_TRUE(session_closed(capture, on_kept.port(), "listener closed"));
  const auto regenerated_answer = on_kept.echo("k3");
  ASSERT_TRUE(regenerated_answer);
  EXPECT_EQ(regenerated_answer->payload, "k3");
}

}  // namespace
}  // namespace morv_k8s::dataplane
