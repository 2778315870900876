// The morv-gateway executable at its connection budget: the budget it starts with, idle
// connections that make room for a request, the refusals on its metrics endpoint, slow requests
// at a low descriptor limit, memory given back after a burst, and a budget setting that cannot be
// read.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/raw_client.hpp"
#include "testing/support/gateway_process_test_support.hpp"
#include "testing/support/process_test_support.hpp"
#include "testing/support/reserved_port.hpp"

namespace morv_gateway::gateway_limits_test {
namespace {

std::string on_loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

TEST(GatewayLimits, IdleConnectionsMakeRoomAndTheRefusalIsCounted) {
  TempDir dir;
  ApiServer api;
  const std::uint16_t port = morv_testing::reserved_port();
  morv_testing::gateway_process::add_http_gateway(api, port);
  api.upsert("httproutes", process_test::redirect_route("default", "elsewhere.example"));

  const std::uint16_t metrics = morv_testing::reserved_port();
  // One data-plane thread: connections are then accepted in the order the test opens them, and
  // the first one opened is the oldest.
  Child gateway =
      Child::spawn({std::string(kBin), "--address-pool", "127.0.0.1", "--cert-dir",
                    (dir.path() / "certs").string(), "--health-probe-bind-address", "0",
                    "--metrics-bind-address", on_loopback(metrics), "--data-plane-threads", "1"},
                   SpawnOptions{.env = {"KUBECONFIG=" + process_test::kubeconfig(dir, api.url()),
                                        "NO_COLOR=1", "MORV_CONNECTION_BUDGET=2"}});
  ASSERT_TRUE(gateway.wait_output("connection budget connections=2")) << gateway.output();
  ASSERT_TRUE(gateway.wait_output("listening addr=" + on_loopback(port), 60s)) << gateway.output();

  morv_testing::RawClient idle(port);
  morv_testing::RawClient also_idle(port);
  morv_testing::RawClient asking(port);
  asking.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  const auto answers = asking.read_responses(1);
  ASSERT_EQ(answers.size(), 1u) << gateway.output();
  EXPECT_EQ(morv_testing::status_of(answers[0]), 301);
  EXPECT_TRUE(idle.closed());
  EXPECT_TRUE(gateway.wait_output("idle connection closed to make room reason=idle_close"))
      << gateway.output();

  morv_testing::RawClient scrape(metrics);
  scrape.send("GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n");
  const auto scraped = scrape.read_responses(1);
  ASSERT_EQ(scraped.size(), 1u);
  const std::string text = morv_testing::body_of(scraped[0]);
  EXPECT_NE(text.find("morv_gateway_refusals_total{reason=\"idle_close\"} 1\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("morv_gateway_refusals_total{reason=\"connection_budget\"} 0\n"),
            std::string::npos)
      << text;
}

// A backend on 127.0.0.1 that takes every connection and reads its request head, and answers
// them only once released: each request it holds is one the gateway is answering, with a
// backend connection open.
class HoldingBackend {
 public:
  HoldingBackend() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_fd_, 4096) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("backend socket");
    }
    port_ = ntohs(addr.sin_port);
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    thread_ = std::thread([this] { run(); });
  }
  ~HoldingBackend() {
    stop_ = true;
    wake();
    thread_.join();
    ::close(wake_fd_);
    ::close(listen_fd_);
  }
  HoldingBackend(const HoldingBackend&) = delete;
  HoldingBackend& operator=(const HoldingBackend&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  // Request heads read and not answered yet.
  std::size_t held() const noexcept { return held_.load(); }
  // Answers every request held, and each one that comes later at once.
  void release() {
    released_ = true;
    wake();
  }

 private:
  struct Peer {
    int fd;
    std::string head;
    bool complete = false;
  };

  void wake() {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

  void run() {
    static constexpr std::string_view kAnswer =
        "HTTP/1.1 200 OK\r\ncontent-length: 4\r\nconnection: close\r\n\r\nheld";
    std::vector<Peer> peers;
    while (!stop_) {
      std::vector<pollfd> fds = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      for (const Peer& p : peers) fds.push_back({p.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      std::uint64_t count = 0;
      (void)!::read(wake_fd_, &count, sizeof count);
      for (int fd; (fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        peers.push_back(Peer{fd, {}});
      }
      for (std::size_t i = 0; i < peers.size(); ++i) {
        if (peers[i].complete || i + 2 >= fds.size() || fds[i + 2].revents == 0) continue;
        char buf[4096];
        const ssize_t n = ::recv(peers[i].fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) continue;
        peers[i].head.append(buf, static_cast<std::size_t>(n));
        if (peers[i].head.find("\r\n\r\n") != std::string::npos) {
          peers[i].complete = true;
          ++held_;
        }
      }
      std::erase_if(peers, [&](const Peer& p) {
        // A peer that went away without a complete head is dropped too.
        const bool answer = p.complete && released_;
        if (answer) {
          (void)!::send(p.fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
          --held_;
        }
        char c;
        const bool gone = !p.complete && ::recv(p.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
        if (answer || gone) ::close(p.fd);
        return answer || gone;
      });
    }
    for (const Peer& p : peers) ::close(p.fd);
  }

  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> held_{0};
  std::atomic<bool> released_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The value of a refusal counter on the metrics endpoint at `port`; none when it cannot be read.
std::optional<std::uint64_t> refusals_counted(std::uint16_t port, std::string_view reason) {
  morv_testing::RawClient scrape(port);
  scrape.send("GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n");
  const auto scraped = scrape.read_responses(1);
  if (scraped.size() != 1) return std::nullopt;
  const std::string text = morv_testing::body_of(scraped[0]);
  const std::string series = "morv_gateway_refusals_total{reason=\"" + std::string(reason) + "\"} ";
  const auto at = text.find(series);
  if (at == std::string::npos) return std::nullopt;
  return std::stoull(text.substr(at + series.size()));
}

// With a low descriptor limit and more slow requests than the budget admits, the budget is spent
// before the descriptors are: every admitted request reaches its backend and is answered, the
// others are refused and counted, no accept fails, and the controller keeps its connections to
// the Kubernetes API (it writes a status while the data plane is full).
TEST(GatewayLimits, SlowRequestsMeetTheBudgetBeforeTheDescriptorLimit) {
  TempDir dir;
  ApiServer api;
  HoldingBackend backend;
  const std::uint16_t port = morv_testing::reserved_port();
  morv_testing::gateway_process::add_web_gateway(api, port, backend.port());
  const std::uint16_t metrics = morv_testing::reserved_port();
  Child gateway = Child::spawn(
      {std::string(kBin), "--address-pool", "127.0.0.1", "--cert-dir",
       (dir.path() / "certs").string(), "--health-probe-bind-address", "0",
       "--metrics-bind-address", on_loopback(metrics), "--data-plane-threads", "2"},
      SpawnOptions{.env = {"KUBECONFIG=" + process_test::kubeconfig(dir, api.url()), "NO_COLOR=1"},
                   .descriptor_limit = 1024});
  ASSERT_TRUE(gateway.wait_output("connection budget connections=384 descriptor_limit=1024"))
      << gateway.output();
  ASSERT_TRUE(gateway.wait_output("listening addr=" + on_loopback(port), 60s)) << gateway.output();

  constexpr std::string_view kSlowGet = "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  std::vector<std::unique_ptr<morv_testing::RawClient>> clients;
  // The first one reaches the backend once the route and its endpoints are in force.
  clients.push_back(std::make_unique<morv_testing::RawClient>(port));
  clients.back()->send(kSlowGet);
  ASSERT_TRUE(morv_testing::gateway_process::eventually([&] { return backend.held() == 1; }))
      << gateway.output();
  constexpr std::size_t kClients = 600;
  constexpr std::size_t kBudget = 384;
  // One at a time, each once the one before reached the backend: every place then holds a
  // request in flight, and none waits to be closed for room.
  while (clients.size() < kBudget) {
    clients.push_back(std::make_unique<morv_testing::RawClient>(port));
    clients.back()->send(kSlowGet);
    ASSERT_TRUE(morv_testing::gateway_process::eventually(
        [&] { return backend.held() == clients.size(); }, 60s))
        << "held " << backend.held() << " of " << clients.size() << "\n"
        << gateway.output();
  }
  while (clients.size() < kClients) {
    clients.push_back(std::make_unique<morv_testing::RawClient>(port));
    clients.back()->send(kSlowGet);
  }
  ASSERT_TRUE(morv_testing::gateway_process::eventually(
      [&] {
        return refusals_counted(metrics, "connection_budget").value_or(0) == kClients - kBudget;
      },
      60s))
      << gateway.output();
  EXPECT_EQ(backend.held(), kBudget);

  // The controller still reaches the API: a new route is written its status.
  api.upsert("httproutes", process_test::redirect_route("default", "elsewhere.example"));
  EXPECT_TRUE(wait_patch(
      api, "/apis/gateway.networking.k8s.io/v1/namespaces/default/httproutes/r/status", "Accepted"))
      << gateway.output();

  backend.release();
  std::map<int, std::size_t> statuses;
  for (const auto& client : clients)
    ++statuses[morv_testing::status_of(client->read_to_close(60s))];
  EXPECT_EQ(statuses[200], kBudget);
  EXPECT_EQ(statuses[0], kClients - kBudget);
  EXPECT_EQ(statuses.size(), 2u);
  EXPECT_EQ(refusals_counted(metrics, "accept_failed"), 0u);
  const std::string out = gateway.output();
  EXPECT_EQ(out.find("Too many open files"), std::string::npos) << out;
}

// The resident size of process `pid` in bytes, from /proc; 0 when it cannot be read.
std::uint64_t resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Memory that a burst of large request heads took is given back to the system once the data
// plane has been quiet for a while, with no configuration change.
TEST(GatewayLimits, FreedMemoryGoesBackOnceTheDataPlaneIsQuiet) {
  TempDir dir;
  ApiServer api;
  const std::uint16_t port = morv_testing::reserved_port();
  morv_testing::gateway_process::add_http_gateway(api, port);
  api.upsert("httproutes", process_test::redirect_route("default", "elsewhere.example"));
  Child gateway = Child::spawn(
      morv_testing::gateway_process::with_free_endpoints(
          {std::string(kBin), "--address-pool", "127.0.0.1", "--cert-dir",
           (dir.path() / "certs").string(), "--data-plane-threads", "1"}),
      SpawnOptions{.env = {"KUBECONFIG=" + process_test::kubeconfig(dir, api.url()), "NO_COLOR=1",
                           "SPDLOG_LEVEL=info,morv_k8s::dataplane=debug"}});
  ASSERT_TRUE(gateway.wait_output("listening addr=" + on_loopback(port), 60s)) << gateway.output();
  const std::uint64_t before = resident_bytes(gateway.pid());
  ASSERT_GT(before, 0u);

  // Heads of 100 KB that never end: each connection's read buffer grows to hold its head.
  std::string head = "GET / HTTP/1.1\r\nHost: a\r\n";
  while (head.size() < 100'000) head += "x-filler: " + std::string(9990, 'f') + "\r\n";
  constexpr std::uint64_t kGrowth = 24u << 20;
  constexpr std::string_view kReleased = "free memory released";
  std::size_t released = 0;
  std::uint64_t peak = 0;
  {
    std::vector<std::unique_ptr<morv_testing::RawClient>> clients;
    for (int i = 0; i < 300; ++i) {
      clients.push_back(std::make_unique<morv_testing::RawClient>(port));
      ASSERT_TRUE(clients.back()->send(head)) << i;
    }
    ASSERT_TRUE(morv_testing::gateway_process::eventually(
        [&] { return resident_bytes(gateway.pid()) >= before + kGrowth; }, 60s))
        << before << " -> " << resident_bytes(gateway.pid());
    peak = resident_bytes(gateway.pid());
    // A quiet spell while the heads waited may have released already, with the buffers in use.
    released = morv_testing::gateway_process::occurrences(gateway.output(), kReleased);
  }
  // The closing clients are the last work: the release after them gives the buffers back.
  ASSERT_TRUE(morv_testing::gateway_process::eventually(
      [&] {
        return morv_testing::gateway_process::occurrences(gateway.output(), kReleased) > released;
      },
      90s))
      << gateway.output();
  const std::uint64_t after = resident_bytes(gateway.pid());
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' allocators give blocks back when purged but keep their shadow and metadata:
  // about half of this growth comes back under them, against nearly all with tcmalloc.
  constexpr std::uint64_t kBackAtLeast = 3;
#else
  constexpr std::uint64_t kBackAtLeast = 2;
#endif
  EXPECT_LT(after, peak - (peak - before) / kBackAtLeast)
      << "before " << before << ", peak " << peak << ", after " << after;
}

TEST(GatewayLimits, ABudgetSettingThatIsNoNumberStopsStartUp) {
  for (const std::string setting : {"many", "0", "-5", "12x"}) {
    Child gateway = Child::spawn(morv_testing::gateway_process::with_free_endpoints(
                                     {std::string(kBin), "--address-pool", "127.0.0.1"}),
                                 SpawnOptions{.env = {"MORV_CONNECTION_BUDGET=" + setting}});
    const auto status = gateway.wait(30s);
    ASSERT_TRUE(status) << setting;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << setting;
    EXPECT_NE(
        gateway.output().find("MORV_CONNECTION_BUDGET is not a positive number of connections"),
        std::string::npos)
        << setting << ": " << gateway.output();
  }
}

}  // namespace
}  // namespace morv_gateway::gateway_limits_test
