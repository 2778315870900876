// The morv-gateway process at scale, against the in-process API server double: 10 000 HTTPRoutes
// of one hostname each over 100 Gateways (20 of them with an HTTPS listener as well), and 100
// Services of 100 endpoints each. It measures how soon the cluster is served and its statuses
// written after start, the resident memory, how soon a route addition and an endpoint move are
// served, how soon each change of a steady stream 50 ms apart is served, and the memory after
// 30 route additions over 30 Gateways against a fresh start with the same objects.
//
//   scale_load [--routes N] [--gateways N] [--gateway PATH]
//
// --gateway runs another build of morv-gateway (an earlier commit's, to compare) instead of the
// one built beside this program.
// Gateway i (gw000 to gw099) listens on 127.0.0.(i+1); the endpoints of the filler Services are
// addresses in 127.1.0.0/16 that nothing is asked of. Only the measured routes lead to the backends
// that this program runs on 127.0.0.1, each answering with its own name.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/support/gateway_process_test_support.hpp"
#include "testing/support/reserved_port.hpp"

namespace {

namespace json = boost::json;
using morv_gateway::ApiServer;
using morv_gateway::Child;
using morv_gateway::meta;
using morv_gateway::SpawnOptions;
using morv_gateway::TempDir;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Resident memory of a process in MiB.
double rss_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// User and system CPU time of a process in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(all.substr(all.rfind(')') + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i >= 14) ticks += std::stod(f);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A loopback HTTP server answering every request with its name, one connection at a time.
class Backend {
 public:
  explicit Backend(std::string name) : name_(std::move(name)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 256) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("backend: cannot listen");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Backend() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;
  int port() const { return port_; }
  const std::string& name() const { return name_; }

 private:
  void serve() {
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(name_.size()) +
        "\r\nConnection: close\r\n\r\n" + name_;
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      timeval tv{2, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string got;
      char buf[4096];
      while (got.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      if (got.find("\r\n\r\n") != std::string::npos) {
        [[maybe_unused]] auto w = ::write(c, answer.data(), answer.size());
      }
      ::close(c);
    }
  }

  std::string name_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The body of a 200 answer to GET / for `host` at `address`:`port`, or "" for anything else.
std::string fetch(const std::string& address, std::uint16_t port, const std::string& host) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string request = "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        got.append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  ::close(fd);
  if (!got.starts_with("HTTP/1.1 200 ")) return "";
  const auto body = got.find("\r\n\r\n");
  return body == std::string::npos ? "" : got.substr(body + 4);
}

// Asks until the answer is `want`; the milliseconds from `since`, or nothing after `limit`.
std::optional<double> served_after(Clock::time_point since, const std::string& address,
                                   std::uint16_t port, const std::string& host,
                                   const std::string& want, milliseconds limit) {
  const auto give_up = Clock::now() + limit;
  while (Clock::now() < give_up) {
    if (fetch(address, port, host) == want) return ms_since(since);
    std::this_thread::sleep_for(milliseconds(1));
  }
  return std::nullopt;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::ranges::sort(v);
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

// The pool's addresses go to the Gateways in the order of their names: gw000 gets 127.0.0.1.
std::string gateway_name(int gateway) {
  char name[16];
  std::snprintf(name, sizeof name, "gw%03d", gateway);
  return name;
}

std::string address_of(int gateway) { return "127.0.0." + std::to_string(gateway + 1); }

json::object service(const std::string& name) {
  return json::object{
      {"metadata", meta("default", name)},
      {"spec", {{"ports", json::array{json::object{{"name", "http"}, {"port", 80}}}}}}};
}

// The one EndpointSlice of Service `name`: each address on `port`.
json::object slice(const std::string& name, const std::vector<std::string>& addresses, int port) {
  json::array endpoints;
  for (const auto& a : addresses) {
    endpoints.push_back(json::object{{"addresses", json::array{json::string(a)}},
                                     {"conditions", {{"ready", true}}}});
  }
  return json::object{{"metadata",
                       {{"name", name + "-1"},
                        {"namespace", "default"},
                        {"labels", {{"kubernetes.io/service-name", name}}}}},
                      {"addressType", "IPv4"},
                      {"endpoints", std::move(endpoints)},
                      {"ports", json::array{json::object{{"name", "http"}, {"port", port}}}}};
}

json::object route(const std::string& name, const std::string& host, int gateway,
                   const std::string& service_name) {
  return json::object{
      {"metadata", meta("default", name)},
      {"spec",
       {{"parentRefs", json::array{json::object{{"name", gateway_name(gateway)}}}},
        {"hostnames", json::array{json::string(host)}},
        {"rules",
         json::array{json::object{
             {"backendRefs", json::array{json::object{{"name", service_name}, {"port", 80}}}}}}}}}};
}

// What the status writes have said so far, kept from the API server's request hook.
struct StatusLog {
  std::mutex mu;
  std::set<std::string> routes;
  std::set<std::string> programmed;
  Clock::time_point last{};

  void saw(const morv_testing::kube_api::Request& r) {
    if (r.method != "PATCH" || !r.path.ends_with("/status")) return;
    std::lock_guard lock(mu);
    if (r.path.find("/httproutes/") != std::string::npos) {
      routes.insert(r.path);
    } else if (r.path.find("/gateways/") != std::string::npos) {
      if (r.body.find(morv_gateway::kProgrammedTrue) != std::string::npos) {
        programmed.insert(r.path);
      } else {
        programmed.erase(r.path);
      }
    }
    last = Clock::now();
  }
  bool complete(std::size_t nroutes, std::size_t ngateways) {
    std::lock_guard lock(mu);
    return routes.size() >= nroutes && programmed.size() >= ngateways;
  }
  bool has_route(const std::string& name) {
    std::lock_guard lock(mu);
    return routes.contains("/apis/gateway.networking.k8s.io/v1/namespaces/default/httproutes/" +
                           name + "/status");
  }
  Clock::time_point last_write() {
    std::lock_guard lock(mu);
    return last;
  }
};

Child spawn(const std::string& binary, const TempDir& dir, const ApiServer& api, int gateways) {
  std::string pool;
  for (int g = 0; g < gateways; ++g) pool += (g ? "," : "") + address_of(g);
  return Child::spawn({binary, "--address-pool", pool, "--ensure-class", "morv", "--cert-dir",
                       (dir.path() / "certs").string(), "--health-probe-bind-address",
                       "127.0.0.1:0", "--metrics-bind-address", "127.0.0.1:0"},
                      SpawnOptions{.env = {"KUBECONFIG=" + morv_gateway::kubeconfig(dir, api.url()),
                                           "NO_COLOR=1", "SPDLOG_LEVEL=warn"}});
}

void row(const std::string& what, const std::string& value) {
  std::printf("| %s | %s |\n", what.c_str(), value.c_str());
  std::fflush(stdout);
}

std::string fmt_ms(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.0f ms", v);
  return b;
}

std::string fmt_p(const std::vector<double>& v) {
  return fmt_ms(percentile(v, 0.5)) + " / " + fmt_ms(percentile(v, 0.99)) + " (max " +
         fmt_ms(percentile(v, 1.0)) + ", n=" + std::to_string(v.size()) + ")";
}

std::string fmt_mib(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.0f MiB", v);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  int nroutes = 10'000;
  int ngateways = 100;
  std::string binary(morv_gateway::kBin);
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--routes") nroutes = std::stoi(argv[i + 1]);
    if (arg == "--gateways") ngateways = std::stoi(argv[i + 1]);
    if (arg == "--gateway") binary = argv[i + 1];
  }
  const int nhttps = ngateways / 5;
  const int nservices = 100;
  const int per_service = 100;
  constexpr int kBackends = 8;

  TempDir dir;
  auto log = std::make_shared<StatusLog>();
  morv_testing::kube_api::Options options;
  options.on_request = [log](const morv_testing::kube_api::Request& r) { log->saw(r); };
  ApiServer api(options);
  std::vector<std::unique_ptr<Backend>> backends;
  for (int b = 0; b < kBackends; ++b) {
    backends.push_back(std::make_unique<Backend>("b" + std::to_string(b)));
  }

  const std::uint16_t http_port = morv_testing::reserved_port();
  const std::uint16_t https_port = morv_testing::reserved_port();
  morv_testing::pki::Pki pki;
  api.upsert("namespaces", json::object{{"metadata", meta("", "default")}});
  for (int g = 0; g < ngateways; ++g) {
    std::vector<morv_gateway::ListenerSpec> listeners{{"http", http_port, "HTTP", ""}};
    if (g < nhttps) {
      const std::string secret = "cert" + std::to_string(g);
      const auto cert = pki.server(secret, {"*.scale.test"});
      morv_gateway::add_tls_secret(api, secret, cert);
      listeners.push_back({"https", https_port, "HTTPS", secret});
    }
    api.upsert("gateways", morv_gateway::gateway_object("default", gateway_name(g), listeners));
  }
  for (int s = 0; s < nservices; ++s) {
    const std::string name = "svc" + std::to_string(s);
    std::vector<std::string> addresses;
    for (int e = 0; e < per_service; ++e) {
      addresses.push_back("127.1." + std::to_string(s) + "." + std::to_string(e + 1));
    }
    api.upsert("services", service(name));
    api.upsert("endpointslices", slice(name, addresses, 8080));
  }
  // The measured Services: "live" on the first backend for route additions, "moving" whose
  // endpoint moves from backend to backend.
  api.upsert("services", service("live"));
  api.upsert("endpointslices", slice("live", {"127.0.0.1"}, backends[0]->port()));
  api.upsert("services", service("moving"));
  api.upsert("endpointslices", slice("moving", {"127.0.0.1"}, backends[0]->port()));
  const int last_gateway = ngateways - 1;
  for (int r = 0; r + 1 < nroutes; ++r) {
    api.upsert("httproutes", route("r" + std::to_string(r), "r" + std::to_string(r) + ".scale.test",
                                   r % ngateways, "svc" + std::to_string(r % nservices)));
  }
  api.upsert("httproutes", route("moving", "moving.scale.test", last_gateway, "moving"));

  std::printf("# %d HTTPRoutes, %d Gateways (%d with HTTPS), %d endpoints\n\n", nroutes, ngateways,
              nhttps, nservices * per_service + 2);
  std::printf("| measure | value |\n|---|---|\n");

  const auto started = Clock::now();
  Child gateway = spawn(binary, dir, api, ngateways);
  const auto served = served_after(started, address_of(last_gateway), http_port,
                                   "moving.scale.test", "b0", milliseconds(300'000));
  if (!served) {
    std::cerr << "never served\n" << gateway.output();
    return 1;
  }
  row("served after start", fmt_ms(*served));
  const auto give_up = Clock::now() + milliseconds(300'000);
  while (!log->complete(static_cast<std::size_t>(nroutes), static_cast<std::size_t>(ngateways))) {
    if (Clock::now() > give_up) {
      std::cerr << "statuses never complete\n" << gateway.output();
      return 1;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  row("all statuses written after start",
      fmt_ms(std::chrono::duration<double, std::milli>(log->last_write() - started).count()));
  row("RSS after start", fmt_mib(rss_mib(gateway.pid())));

  // Route additions, each on a Gateway not changed before.
  std::vector<double> additions;
  const double cpu_before = cpu_seconds(gateway.pid());
  constexpr int kAdditions = 30;
  for (int a = 0; a < kAdditions; ++a) {
    const int g = (a * 3) % ngateways;
    const std::string host = "add" + std::to_string(a) + ".scale.test";
    const auto t = Clock::now();
    api.upsert("httproutes", route("add" + std::to_string(a), host, g, "live"));
    const auto took = served_after(t, address_of(g), http_port, host, "b0", milliseconds(60'000));
    if (!took) {
      std::cerr << "addition " << a << " never served\n" << gateway.output();
      return 1;
    }
    additions.push_back(*took);
    // The next change comes once this one's status is written, so that it is not taken together
    // with the watch events of that write.
    const auto status_limit = Clock::now() + milliseconds(30'000);
    while (!log->has_route("add" + std::to_string(a)) && Clock::now() < status_limit) {
      std::this_thread::sleep_for(milliseconds(5));
    }
  }
  const double cpu_additions = cpu_seconds(gateway.pid()) - cpu_before;
  row("route addition served, p50 / p99", fmt_p(additions));
  row("CPU per route addition", fmt_ms(1000.0 * cpu_additions / static_cast<double>(kAdditions)));
  row("RSS after 30 route additions over 30 Gateways", fmt_mib(rss_mib(gateway.pid())));

  // Endpoint moves, one at a time, once the status writes of the additions have settled.
  while (Clock::now() - log->last_write() < milliseconds(1000)) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  std::vector<double> moves;
  const double cpu_before_moves = cpu_seconds(gateway.pid());
  constexpr int kMoves = 30;
  for (int m = 0; m < kMoves; ++m) {
    const Backend& to = *backends[static_cast<std::size_t>((m + 1) % kBackends)];
    const auto t = Clock::now();
    api.upsert("endpointslices", slice("moving", {"127.0.0.1"}, to.port()));
    const auto took = served_after(t, address_of(last_gateway), http_port, "moving.scale.test",
                                   to.name(), milliseconds(60'000));
    if (!took) {
      std::cerr << "move " << m << " never served\n";
      return 1;
    }
    moves.push_back(*took);
  }
  const double cpu_moves = cpu_seconds(gateway.pid()) - cpu_before_moves;
  row("endpoint move served, p50 / p99", fmt_p(moves));
  row("CPU per endpoint move", fmt_ms(1000.0 * cpu_moves / static_cast<double>(kMoves)));

  // A steady stream of moves 50 ms apart. An answer from backend k serves the latest move to k
  // made before it was asked for, and every move before that one.
  constexpr int kStream = 100;
  std::vector<Clock::time_point> made(kStream);
  std::vector<std::optional<double>> seen(kStream);
  std::atomic<int> issued{0};
  std::atomic<bool> streaming{true};
  std::thread watcher([&] {
    while (streaming.load()) {
      const int before = issued.load();
      const std::string body = fetch(address_of(last_gateway), http_port, "moving.scale.test");
      if (body.size() < 2 || before == 0) continue;
      const int k = std::stoi(body.substr(1));
      for (int i = before - 1; i >= 0; --i) {
        if (i % kBackends != k) continue;
        for (int j = 0; j <= i; ++j) {
          if (!seen[static_cast<std::size_t>(j)]) {
            seen[static_cast<std::size_t>(j)] =
                std::chrono::duration<double, std::milli>(Clock::now() -
                                                          made[static_cast<std::size_t>(j)])
                    .count();
          }
        }
        break;
      }
    }
  });
  const auto stream_start = Clock::now();
  for (int i = 0; i < kStream; ++i) {
    std::this_thread::sleep_until(stream_start + milliseconds(50) * i);
    made[static_cast<std::size_t>(i)] = Clock::now();
    api.upsert("endpointslices", slice("moving", {"127.0.0.1"},
                                       backends[static_cast<std::size_t>(i % kBackends)]->port()));
    issued.store(i + 1);
  }
  // The last move has until a second after it to be served.
  std::this_thread::sleep_for(milliseconds(1000));
  streaming.store(false);
  watcher.join();
  std::vector<double> stream;
  int missed = 0;
  for (const auto& s : seen) {
    if (s) {
      stream.push_back(*s);
    } else {
      ++missed;
    }
  }
  row("stream of endpoint moves 50 ms apart, each served after p50 / p99",
      fmt_p(stream) + (missed ? ", " + std::to_string(missed) + " never" : ""));
  const double rss_end = rss_mib(gateway.pid());
  row("RSS at the end", fmt_mib(rss_end));

  // A fresh start with the same objects.
  gateway.signal(SIGTERM);
  gateway.wait(milliseconds(30'000));
  const auto restarted = Clock::now();
  Child fresh = spawn(binary, dir, api, ngateways);
  const auto fresh_served = served_after(
      restarted, address_of(((kAdditions - 1) * 3) % ngateways), http_port,
      "add" + std::to_string(kAdditions - 1) + ".scale.test", "b0", milliseconds(300'000));
  if (fresh_served) {
    // Its statuses are the stored ones: settle for as long as the first start took to write.
    std::this_thread::sleep_for(milliseconds(2000));
    const double rss_fresh = rss_mib(fresh.pid());
    row("RSS of a fresh start with the same objects", fmt_mib(rss_fresh));
    char ratio[32];
    std::snprintf(ratio, sizeof ratio, "%.2f", rss_end / rss_fresh);
    row("RSS at the end / fresh start", ratio);
  }
  return 0;
}
