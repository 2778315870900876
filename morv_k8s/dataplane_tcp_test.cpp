// Listeners that relay plain TCP: a connection goes, unopened, to an endpoint of the listener's
// one stream route, chosen by weight, the next endpoint taken when one refuses the connection;
// bytes go both ways, and each side's end of its stream reaches the other as a half close.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "morv_core/event.hpp"
#include "morv_k8s/dataplane.hpp"
#include "morv_proxy/metrics.hpp"
#include "testing/ir_builder.hpp"
#include "testing/raw_client.hpp"
#include "testing/support/reserved_port.hpp"

namespace morv_k8s::dataplane {
namespace {

using morv_core::event::Capture;
using morv_core::event::Record;
using namespace std::chrono_literals;

// A backend on 127.0.0.1 that serves one connection at a time: it says its name, echoes what it
// reads, and once the client's stream ends sends "bye" and closes.
class EchoBackend {
 public:
  explicit EchoBackend(std::string name)
      : name_(std::move(name)), fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("backend socket");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~EchoBackend() {
    // Wakes the accept in progress.
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  EchoBackend(const EchoBackend&) = delete;
  EchoBackend& operator=(const EchoBackend&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  std::size_t served() const noexcept { return served_.load(); }

 private:
  void serve() {
    while (true) {
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      ++served_;
      const std::string hello = name_ + ":";
      ::send(conn, hello.data(), hello.size(), MSG_NOSIGNAL);
      char buffer[4096];
      while (true) {
        const ssize_t n = ::recv(conn, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        ::send(conn, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
      }
      ::send(conn, "bye", 3, MSG_NOSIGNAL);
      ::close(conn);
    }
  }

  std::string name_;
  int fd_;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> served_{0};
  std::thread thread_;
};

// Reads until `want` bytes have come, the stream ends or 10 s pass.
std::string read_bytes(int fd, std::size_t want) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (out.size() < want && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, want - out.size()), 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// A data plane with one TCP relay listener whose route has these endpoints (port, weight) and
// refuses `refused_share` of its connections. One worker thread, so that the balancer's picks
// follow one sequence.
struct TcpPlane {
  Capture capture;
  std::uint16_t port = morv_testing::reserved_port();
  Dataplane dp{1};

  TcpPlane(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& endpoints,
           std::uint32_t refused_share = 0, bool with_route = true) {
    morv_testing::IrBuilder b;
    const std::uint64_t listener = b.listener(port);
    b.config().listeners[listener].protocols = {.tcp = true};
    const auto server = b.server({listener});
    morv_ir::Upstream u;
    u.id = 0;
    u.name = "relayed";
    for (const auto& [endpoint_port, weight] : endpoints) {
      u.endpoints.push_back(morv_ir::Endpoint{
          .addr = morv_ir::SocketAddr(morv_ir::IpAddr::v4(127, 0, 0, 1), endpoint_port),
          .weight = weight,
          .max_fails = 1,
          .fail_timeout_secs = 10});
    }
    b.config().upstreams.push_back(std::move(u));
    if (with_route) {
      morv_ir::StreamRoute route;
      route.upstream = morv_ir::UpstreamRef{0};
      route.refused_share = refused_share;
      b.config().servers[server].stream_routes.push_back(std::move(route));
    }
    EXPECT_TRUE(dp.apply(b.build()));
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    EXPECT_TRUE(capture.wait_for(
        [&](const Record& r) { return r.message == "listening" && r.field("addr") == addr; }, 20s));
  }
};

TEST(DataplaneTcp, BytesGoBothWaysAndEachEndIsPassedOn) {
  EchoBackend backend("a");
  TcpPlane plane({{backend.port(), 1}});
  morv_testing::RawClient client(plane.port);
  // The backend speaks first, and answers what the client sends while both are open.
  EXPECT_EQ(read_bytes(client.fd(), 2), "a:");
  ASSERT_TRUE(client.send("ping"));
  EXPECT_EQ(read_bytes(client.fd(), 4), "ping");
  // The client's end reaches the backend as a half close; what the backend sends after it still
  // reaches the client, and then the backend's end.
  ASSERT_TRUE(client.send(std::string(200000, 'x')));
  client.shutdown_send();
  const std::string rest = client.read_to_close(20s);
  EXPECT_EQ(rest, std::string(200000, 'x') + "bye");
}

// Relayed connections are open connections of their own protocol while they last, and the bytes
// they carry are counted each way.
TEST(DataplaneTcp, RelaysAreCountedAsOpenConnectionsWithTheirBytes) {
  using morv_proxy::metrics::Protocol;
  const auto open_tcp = [] {
    return morv_proxy::metrics::collect().active[static_cast<std::size_t>(Protocol::Tcp)];
  };
  const auto bytes = [](bool to_client) {
    return morv_proxy::metrics::collect()
        .relayed[morv_proxy::metrics::relayed_index(Protocol::Tcp, to_client)];
  };
  const auto eventually = [](const auto& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  };
  EchoBackend backend("a");
  TcpPlane plane({{backend.port(), 1}});
  const std::uint64_t open_before = open_tcp();
  const std::uint64_t from_before = bytes(false);
  const std::uint64_t to_before = bytes(true);
  {
    // The backend serves one at a time: the others are relayed to connections it has not taken
    // yet, and send nothing.
    std::vector<std::unique_ptr<morv_testing::RawClient>> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(std::make_unique<morv_testing::RawClient>(plane.port));
    EXPECT_EQ(read_bytes(clients[0]->fd(), 2), "a:");
    ASSERT_TRUE(clients[0]->send("ping"));
    EXPECT_EQ(read_bytes(clients[0]->fd(), 4), "ping");
    EXPECT_TRUE(eventually([&] { return open_tcp() == open_before + 3; })) << open_tcp();
    // The count follows each send, which the client can read before the relay's thread counts.
    EXPECT_TRUE(eventually([&] {
      return bytes(false) == from_before + 4 && bytes(true) == to_before + 6;
    })) << bytes(false) - from_before << " " << bytes(true) - to_before;
  }
  EXPECT_TRUE(eventually([&] { return open_tcp() == open_before; })) << open_tcp();
}

TEST(DataplaneTcp, ConnectionsGoToEndpointsByWeightAndPastThoseThatRefuse) {
  struct Row {
    const char* name;
    std::uint32_t weight_a;
    std::uint32_t weight_b;  // 0: b is no endpoint
    bool dead_endpoint_first;  // an endpoint that refuses connections comes first
    std::size_t connections;
    std::size_t want_a;
    std::size_t want_b;
  };
  const Row rows[] = {
      {"three to one", 3, 1, false, 40, 30, 10},
      {"a refused connect takes the next endpoint", 1, 0, true, 6, 6, 0},
  };
  for (const Row& row : rows) {
    EchoBackend a("a");
    EchoBackend b("b");
    std::vector<std::pair<std::uint16_t, std::uint32_t>> endpoints;
    if (row.dead_endpoint_first) endpoints.emplace_back(morv_testing::reserved_port(), 1);
    endpoints.emplace_back(a.port(), row.weight_a);
    if (row.weight_b > 0) endpoints.emplace_back(b.port(), row.weight_b);
    TcpPlane plane(endpoints);
    std::size_t answered = 0;
    for (std::size_t i = 0; i < row.connections; ++i) {
      morv_testing::RawClient client(plane.port);
      client.shutdown_send();
      const std::string said = client.read_to_close(20s);
      if (said == "a:bye" || said == "b:bye") ++answered;
    }
    EXPECT_EQ(answered, row.connections) << row.name;
    EXPECT_EQ(a.served(), row.want_a) << row.name;
    EXPECT_EQ(b.served(), row.want_b) << row.name;
  }
}

TEST(DataplaneTcp, ConnectionsWithoutAUsableBackendAreClosed) {
  struct Row {
    const char* name;
    std::uint32_t refused_share;
    bool with_route;
  };
  const Row rows[] = {
      {"the route's backends cannot be used", morv_ir::matcher::kShareScale, true},
      {"the listener has no route", 0, false},
  };
  for (const Row& row : rows) {
    EchoBackend backend("a");
    TcpPlane plane({{backend.port(), 1}}, row.refused_share, row.with_route);
    morv_testing::RawClient client(plane.port);
    EXPECT_TRUE(client.closed(20s)) << row.name;
    EXPECT_EQ(backend.served(), 0u) << row.name;
  }
}

}  // namespace
}  // namespace morv_k8s::dataplane
