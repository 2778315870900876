// The morv-gateway process with its data plane on several worker threads: connections are spread
// over the threads and every one is served, no request fails while routes, endpoints and
// listeners change under load, and a renewed certificate is what every thread hands out.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/kube_api/server.hpp"
#include "testing/pki.hpp"
#include "testing/process.hpp"
#include "testing/raw_client.hpp"
#include "testing/support/gateway_process_support.hpp"
#include "testing/support/gateway_process_test_support.hpp"
#include "testing/support/reserved_port.hpp"

namespace morv_gateway::gateway_threads_test {
namespace {

using morv_testing::gateway_process::eventually;

constexpr std::string_view kWorkers = "4";

// The gateway as spawn_gateway starts it, on four data-plane threads, its metrics on `metrics`.
Child spawn_threaded(const TempDir& dir, const ApiServer& api, std::uint16_t metrics) {
  return Child::spawn(
      {std::string(kBin), "--address-pool", "127.0.0.1", "--ensure-class", "morv", "--cert-dir",
       (dir.path() / "certs").string(), "--health-probe-bind-address", "127.0.0.1:0",
       "--metrics-bind-address", "127.0.0.1:" + std::to_string(metrics), "--data-plane-threads",
       std::string(kWorkers)},
      SpawnOptions{.env = {"KUBECONFIG=" + kubeconfig(dir, api.url()), "NO_COLOR=1"}});
}

// The accepted-connection counts of /metrics by worker thread.
std::vector<double> accepted_by_worker(std::uint16_t metrics) {
  const auto scraped =
      morv_testing::run({"curl", "-s", "--max-time", "10",
                         "http://127.0.0.1:" + std::to_string(metrics) + "/metrics"});
  std::vector<double> out;
  constexpr std::string_view kName = "morv_gateway_worker_connections_total{";
  for (std::size_t at = scraped.output.find(kName); at != std::string::npos;
       at = scraped.output.find(kName, at + 1)) {
    const std::size_t end = scraped.output.find('\n', at);
    const std::string line = scraped.output.substr(at, end - at);
    out.push_back(std::stod(line.substr(line.rfind(' ') + 1)));
  }
  return out;
}

// The route default/web, with a response header x-route: `version` once it is past the first, and
// /here answered by the gateway itself (a redirect).
json::object versioned_route(int version) {
  json::object route = web_route();
  auto& rules = route["spec"].as_object()["rules"].as_array();
  rules.push_back(json::object{
      {"matches",
       json::array{json::object{{"path", {{"type", "PathPrefix"}, {"value", "/here"}}}}}},
      {"filters",
       json::array{json::object{
           {"type", "RequestRedirect"},
           {"requestRedirect", {{"hostname", "elsewhere.test"}, {"statusCode", 301}}}}}}});
  if (version > 1) {
    auto& rule = rules[0].as_object();
    rule["filters"] = json::array{json::object{
        {"type", "ResponseHeaderModifier"},
        {"responseHeaderModifier",
         {{"set",
           json::array{json::object{{"name", "x-route"}, {"value", std::to_string(version)}}}}}}}};
  }
  return route;
}

// Clients that keep asking GET /who while the test changes what serves it, on connections of
// their own per request and on kept-alive ones; every answer that is no 200 is a failure.
class Load {
 public:
  explicit Load(std::uint16_t port) {
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this, port] { one_per_connection(port); });
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this, port] { kept_alive(port); });
  }
  ~Load() { stop(); }
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

  void stop() {
    done_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  std::uint64_t served() const { return served_; }
  // The last answer seen, whole.
  std::string last() const {
    std::lock_guard lock(mu_);
    return last_;
  }
  std::vector<std::string> failures() const {
    std::lock_guard lock(mu_);
    return failures_;
  }

 private:
  static constexpr std::string_view kAsk = "GET /who HTTP/1.1\r\nHost: threads.test\r\n";

  void seen(const std::string& response, std::string_view how) {
    if (morv_testing::status_of(response) == 200) {
      ++served_;
      std::lock_guard lock(mu_);
      last_ = response;
      return;
    }
    std::lock_guard lock(mu_);
    failures_.push_back(std::string(how) + ": " + response.substr(0, 200));
  }

  void one_per_connection(std::uint16_t port) {
    while (!done_) {
      morv_testing::RawClient c(port);
      c.send(std::string(kAsk) + "Connection: close\r\n\r\n");
      seen(c.read_to_close(std::chrono::seconds(20)), "own connection");
    }
  }

  // A connection the gateway ends after an answer that says so is replaced; one that ends
  // without an answer is a failure.
  void kept_alive(std::uint16_t port) {
    while (!done_) {
      morv_testing::RawClient c(port);
      for (bool open = true; open && !done_;) {
        c.send(std::string(kAsk) + "\r\n");
        const auto responses = c.read_responses(1, std::chrono::seconds(20));
        if (responses.empty()) {
          seen("", "kept alive");
          break;
        }
        seen(responses[0], "kept alive");
        std::string head = responses[0].substr(0, responses[0].find("\r\n\r\n"));
        std::transform(head.begin(), head.end(), head.begin(), ::tolower);
        open = head.find("connection: close") == std::string::npos;
      }
    }
  }

  std::atomic<bool> done_{false};
  std::atomic<std::uint64_t> served_{0};
  mutable std::mutex mu_;
  std::string last_;
  std::vector<std::string> failures_;
  std::vector<std::thread> threads_;
};

// Many connections at once are all served, and the kernel hands them to more than one thread;
// then, under load, a route change, an endpoint move and a new listener (a new generation, which
// takes over the listening sockets of all four threads) fail no request.
TEST(GatewayThreads, ConnectionsSpreadAndChangesUnderLoadFailNothing) {
  TempDir dir;
  dir.write("a/who", "a");
  dir.write("b/who", "b");
  int port_a = 0;
  int port_b = 0;
  Child backend_a = serve_files(dir.path() / "a", port_a);
  Child backend_b = serve_files(dir.path() / "b", port_b);
  ASSERT_NE(port_a, 0) << backend_a.output();
  ASSERT_NE(port_b, 0) << backend_b.output();

  ApiServer api;
  const std::uint16_t port = morv_testing::reserved_port();
  const std::uint16_t metrics = morv_testing::reserved_port();
  add_gateway(api, gateway_object("default", "gw", {{"http", port, "HTTP", ""}}));
  api.upsert("httproutes", versioned_route(1));
  add_web_service(api, port_a);
  Child gateway = spawn_threaded(dir, api, metrics);
  ASSERT_TRUE(wait_gateway_patch(api, "default", "gw", kProgrammedTrue)) << gateway.output();
  ASSERT_TRUE(gateway.wait_output("threads=4")) << gateway.output();

  // Each client keeps its connection open until all have been answered, by the gateway itself so
  // that no backend's backlog is measured.
  constexpr std::size_t kClients = 64;
  std::vector<std::unique_ptr<morv_testing::RawClient>> clients;
  for (std::size_t i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<morv_testing::RawClient>(port));
  }
  for (auto& c : clients) c->send("GET /here HTTP/1.1\r\nHost: threads.test\r\n\r\n");
  for (std::size_t i = 0; i < kClients; ++i) {
    const auto responses = clients[i]->read_responses(1, std::chrono::seconds(20));
    ASSERT_EQ(responses.size(), 1u) << i;
    EXPECT_EQ(morv_testing::status_of(responses[0]), 301) << i << responses[0];
  }
  clients.clear();
  const std::vector<double> spread = accepted_by_worker(metrics);
  ASSERT_EQ(spread.size(), 4u) << gateway.output();
  double total = 0;
  for (const double n : spread) total += n;
  EXPECT_GE(total, static_cast<double>(kClients));
  EXPECT_GE(std::count_if(spread.begin(), spread.end(), [](double n) { return n > 0; }), 2)
      << "the connections went to one thread";

  Load load(port);
  // Each change is seen served before the next, and answers go on meanwhile.
  const auto serves = [&](std::string_view text) {
    const std::uint64_t from = load.served();
    return eventually(
        [&] { return load.served() > from + 20 && load.last().find(text) != std::string::npos; },
        60s);
  };
  ASSERT_TRUE(serves("\r\n\r\na")) << load.last();
  api.upsert("httproutes", versioned_route(2));
  ASSERT_TRUE(serves("x-route: 2")) << load.last() << gateway.output();
  add_web_service(api, port_b);
  ASSERT_TRUE(serves("\r\n\r\nb")) << load.last() << gateway.output();
  const std::uint16_t second = morv_testing::reserved_port();
  add_gateway(api, gateway_object("default", "gw",
                                  {{"http", port, "HTTP", ""}, {"second", second, "HTTP", ""}}));
  ASSERT_TRUE(morv_testing::wait_port(second, 60s)) << gateway.output();
  ASSERT_TRUE(serves("\r\n\r\nb"));
  load.stop();
  EXPECT_EQ(load.failures(), std::vector<std::string>{}) << gateway.output();
}

// A Secret renewed under the same name is what every thread's new connections are handed.
TEST(GatewayThreads, RenewedCertificateReachesEveryThread) {
  morv_testing::pki::Pki pki;
  const auto first = pki.server("first", {"threads.test"}, {"127.0.0.1"});
  const auto second = pki.server("second", {"threads.test"}, {"127.0.0.1"});
  TempDir dir;
  ApiServer api;
  const std::uint16_t port = morv_testing::reserved_port();
  add_gateway(api, gateway_object("default", "gw", {{"https", port, "HTTPS", "edge"}}));
  add_tls_secret(api, "edge", first);
  api.upsert("httproutes", web_route());
  add_web_service(api, 1);
  Child gateway = spawn_threaded(dir, api, morv_testing::reserved_port());
  ASSERT_TRUE(wait_gateway_patch(api, "default", "gw", kProgrammedTrue)) << gateway.output();

  // The serial of the certificate that handshakes on new connections hand out: one connection
  // each, more than there are threads, so that every thread is asked with near certainty.
  const auto serial = [](const std::string& command) {
    return morv_testing::run({"sh", "-c", command + " | openssl x509 -noout -serial"}).output;
  };
  const auto served = [&] {
    std::vector<std::string> out;
    for (int i = 0; i < 24; ++i) {
      out.push_back(serial("openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                           " -servername threads.test </dev/null 2>/dev/null"));
    }
    return out;
  };
  const auto all_of = [](const std::vector<std::string>& seen, const std::string& expected) {
    return std::all_of(seen.begin(), seen.end(),
                       [&](const std::string& s) { return s == expected; });
  };
  const std::string first_serial = serial("cat " + first.cert.string());
  const std::string second_serial = serial("cat " + second.cert.string());
  ASSERT_TRUE(first_serial.starts_with("serial=")) << first_serial;
  ASSERT_NE(first_serial, second_serial);
  const auto before = served();
  ASSERT_TRUE(all_of(before, first_serial)) << before.front() << before.back();
  add_tls_secret(api, "edge", second);
  ASSERT_TRUE(gateway.wait_output("listener certificate reloaded", 60s)) << gateway.output();
  const auto renewed = served();
  EXPECT_TRUE(all_of(renewed, second_serial)) << renewed.front() << renewed.back();
}

}  // namespace
}  // namespace morv_gateway::gateway_threads_test
