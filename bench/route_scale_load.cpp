// What one request costs the morv-gateway process as the number of HTTPRoutes on its Gateway
// grows. For each route count N, a fresh process against the in-process API server double holds
// one Gateway (one HTTP listener) and N HTTPRoutes of one host name each, h(10000-N) to
// h9999.example.com, all to one Service whose endpoint is a keep-alive backend of this program;
// 16 kept-alive connections then ask for h9999.example.com, the route that sorts last, as fast
// as the answers come. The figures are the process's CPU time, and its data-plane threads'
// alone, per answered request, and the ratio of each count's figure to the first count's.
//
//   route_scale_load [--routes 10,10000] [--requests N] [--rounds N] [--connections N]
//                    [--threads N] [--settle 1|0] [--max-ratio R] [--gateway PATH]
//
// The counts run in turn, `rounds` times over, each with a fresh process, and the medians of the
// rounds are printed. --settle 0 starts the load as soon as the route is served, without waiting
// for the 10 000 route statuses to be written (seconds): the process's figure then holds the
// controller's work, the data-plane threads' does not. With --max-ratio the exit status is 1
// when the median ratio of the data-plane threads' figure, last count over first, exceeds R.
// --gateway runs another build of morv-gateway (an earlier commit's, to compare). PERF=file
// records the gateway during each measured load into file.<routes> (`perf record -g`).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iostream>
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

constexpr int kHosts = 10'000;

// CPU time in seconds of the process `pid`, and of those of its threads named `thread_name`.
struct Cpu {
  double process = 0;
  double threads = 0;
};

double stat_seconds(const std::string& path) {
  std::ifstream in(path);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(all.substr(close + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i >= 14) ticks += std::stod(f);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string comm_of(const std::string& path) {
  std::ifstream in(path);
  std::string name;
  std::getline(in, name);
  return name;
}

Cpu cpu_of(pid_t pid, const std::string& thread_name) {
  Cpu cpu;
  const std::string base = "/proc/" + std::to_string(pid);
  cpu.process = stat_seconds(base + "/stat");
  if (DIR* d = ::opendir((base + "/task").c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const std::string task = base + "/task/" + e->d_name;
      if (comm_of(task + "/comm") == thread_name) cpu.threads += stat_seconds(task + "/stat");
    }
    ::closedir(d);
  }
  return cpu;
}

int listen_loopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 256) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port = ntohs(a.sin_port);
  return fd;
}

// Reads one answer of a known, bodiless-or-Content-Length form from `fd` into `buf`, which may
// hold the start of the next one; false when the connection ended.
bool read_message(int fd, std::string& buf, std::string& first_line) {
  for (;;) {
    const auto head_end = buf.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::size_t length = 0;
      const std::string_view head(buf.data(), head_end);
      for (std::size_t at = 0; at < head.size();) {
        auto eol = head.find("\r\n", at);
        if (eol == std::string_view::npos) eol = head.size();
        const std::string_view line = head.substr(at, eol - at);
        if (line.size() > 15 && strncasecmp(line.data(), "content-length:", 15) == 0) {
          length = std::stoul(std::string(line.substr(15)));
        }
        at = eol + 2;
      }
      const std::size_t total = head_end + 4 + length;
      if (buf.size() >= total) {
        first_line = buf.substr(0, buf.find("\r\n"));
        buf.erase(0, total);
        return true;
      }
    }
    char chunk[16384];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

// A keep-alive HTTP/1.1 server on 127.0.0.1 answering every request with a short 200, one thread
// per connection.
class Backend {
 public:
  Backend() : fd_(listen_loopback(port_)) {
    acceptor_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        conns_.push_back(c);
        workers_.emplace_back([c] { serve(c); });
      }
    });
  }
  ~Backend() {
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (const int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& w : workers_) w.join();
    for (const int c : conns_) ::close(c);
    ::close(fd_);
  }
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;
  int port() const { return port_; }

 private:
  static void serve(int c) {
    static constexpr std::string_view kAnswer =
        "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Type: text/plain\r\n\r\nok\n";
    std::string buf;
    std::string line;
    while (read_message(c, buf, line)) {
      if (::write(c, kAnswer.data(), kAnswer.size()) != static_cast<ssize_t>(kAnswer.size())) {
        return;
      }
    }
  }

  int port_ = 0;
  int fd_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Built by appends: g++ 12 warns wrongly (-Wrestrict) on a literal plus a temporary string.
std::string host_name(int h) {
  std::string name = "h";
  name += std::to_string(h);
  name += ".example.com";
  return name;
}

const std::string& request_for_last() {
  static const std::string r = "GET /api/items?page=2 HTTP/1.1\r\nHost: " + host_name(kHosts - 1) +
                               "\r\nUser-Agent: route_scale_load\r\nAccept: */*\r\n\r\n";
  return r;
}

// `count` requests, one after the other, on a kept-alive connection (a new one when the gateway
// ends it after its per-connection request limit); the number answered 200.
long ask(std::uint16_t port, long count) {
  int fd = -1;
  std::string buf;
  std::string line;
  long ok = 0;
  int failures = 0;
  const std::string& request = request_for_last();
  for (long i = 0; i < count;) {
    if (fd < 0) {
      buf.clear();
      if ((fd = connect_to(port)) < 0) break;
    }
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()) ||
        !read_message(fd, buf, line)) {
      ::close(fd);
      fd = -1;
      if (++failures > 10) break;
      continue;
    }
    failures = 0;
    ++i;
    if (line.starts_with("HTTP/1.1 200 ")) ++ok;
  }
  if (fd >= 0) ::close(fd);
  return ok;
}

// `connections` connections asking `per_connection` requests each, side by side.
long load(std::uint16_t port, int connections, long per_connection) {
  std::atomic<long> ok{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < connections; ++c) {
    clients.emplace_back([&] { ok += ask(port, per_connection); });
  }
  for (auto& t : clients) t.join();
  return ok.load();
}

json::object route(int h) {
  return json::object{
      {"metadata", meta("default", std::string("r").append(std::to_string(h)))},
      {"spec",
       {{"parentRefs", json::array{json::object{{"name", "gw"}}}},
        {"hostnames", json::array{json::string(host_name(h))}},
        {"rules",
         json::array{json::object{
             {"backendRefs", json::array{json::object{{"name", "web"}, {"port", 80}}}}}}}}}};
}

struct Options {
  std::vector<int> routes{10, kHosts};
  long requests = 40'000;
  int rounds = 1;
  int connections = 16;
  int threads = 0;
  double max_ratio = 0;
  // Wait for the route statuses to be written before the load, so that the process's CPU time
  // is the requests' alone.
  bool settle = true;
  std::string binary{morv_gateway::kBin};
};

struct Figures {
  double process_us = 0;
  double dataplane_us = 0;
  // Milliseconds from the start of the process until the route is served, until the statuses
  // are written, and of the measured load.
  double served_ms = 0;
  double settled_ms = 0;
  double load_ms = 0;
};

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// One fresh gateway holding `nroutes` routes, loaded once it serves and its statuses are written.
std::optional<Figures> measure(const Options& o, int nroutes, const Backend& backend) {
  TempDir dir;
  struct Statuses {
    std::mutex mu;
    std::set<std::string> routes;
    Clock::time_point last = Clock::now();
  };
  auto statuses = std::make_shared<Statuses>();
  morv_testing::kube_api::Options api_options;
  api_options.on_request = [statuses](const morv_testing::kube_api::Request& r) {
    if (r.method != "PATCH" || !r.path.ends_with("/status")) return;
    std::lock_guard lock(statuses->mu);
    if (r.path.find("/httproutes/") != std::string::npos) statuses->routes.insert(r.path);
    statuses->last = Clock::now();
  };
  ApiServer api(api_options);
  const std::uint16_t port = morv_testing::reserved_port();
  morv_gateway::add_gateway(
      api, morv_gateway::gateway_object("default", "gw", {{"http", port, "HTTP", ""}}));
  morv_gateway::add_web_service(api, backend.port());
  for (int h = kHosts - nroutes; h < kHosts; ++h) api.upsert("httproutes", route(h));

  std::vector<std::string> argv{o.binary,
                                "--address-pool",
                                "127.0.0.1",
                                "--ensure-class",
                                "morv",
                                "--cert-dir",
                                (dir.path() / "certs").string(),
                                "--health-probe-bind-address",
                                "127.0.0.1:0",
                                "--metrics-bind-address",
                                "127.0.0.1:0"};
  if (o.threads > 0) {
    argv.push_back("--data-plane-threads");
    argv.push_back(std::to_string(o.threads));
  }
  const auto started = Clock::now();
  Child gateway = Child::spawn(
      argv, SpawnOptions{.env = {"KUBECONFIG=" + morv_gateway::kubeconfig(dir, api.url()),
                                 "NO_COLOR=1", "SPDLOG_LEVEL=warn"}});
  const auto give_up = Clock::now() + milliseconds(120'000);
  while (ask(port, 1) != 1) {
    if (Clock::now() > give_up || gateway.exited()) {
      std::cerr << "never served\n" << gateway.output();
      return std::nullopt;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  const double served_ms = ms_since(started);
  // The controller's work after start (status writes) is done before the load starts.
  for (; o.settle;) {
    {
      std::lock_guard lock(statuses->mu);
      if (statuses->routes.size() >= static_cast<std::size_t>(nroutes) &&
          Clock::now() - statuses->last > milliseconds(300)) {
        break;
      }
    }
    if (Clock::now() > give_up) {
      std::cerr << "statuses never written\n" << gateway.output();
      return std::nullopt;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  const double settled_ms = ms_since(started);
  const long per_connection = o.requests / o.connections;
  // Warm-up: the upstream connections, caches and the allocator's pools.
  load(port, o.connections, std::max(1L, per_connection / 10));
  std::optional<Child> recorder;
  if (const char* perf = std::getenv("PERF"); perf != nullptr && *perf != '\0') {
    recorder = Child::spawn({"perf", "record", "-q", "-g", "-p", std::to_string(gateway.pid()),
                             "-o", std::string(perf) + "." + std::to_string(nroutes)});
    std::this_thread::sleep_for(milliseconds(500));
  }
  const Cpu before = cpu_of(gateway.pid(), "morv-gateway-dp");
  const auto load_start = Clock::now();
  const long ok = load(port, o.connections, per_connection);
  const Cpu after = cpu_of(gateway.pid(), "morv-gateway-dp");
  const double load_ms = ms_since(load_start);
  if (recorder) {
    recorder->signal(SIGINT);
    recorder->wait(milliseconds(30'000));
  }
  if (ok != per_connection * o.connections) {
    std::cerr << nroutes << " routes: " << ok << " of " << per_connection * o.connections
              << " requests answered 200\n";
    return std::nullopt;
  }
  Figures f;
  f.process_us = 1e6 * (after.process - before.process) / static_cast<double>(ok);
  f.dataplane_us = 1e6 * (after.threads - before.threads) / static_cast<double>(ok);
  f.served_ms = served_ms;
  f.settled_ms = settled_ms;
  f.load_ms = load_ms;
  return f;
}

double median(std::vector<double> v) {
  std::ranges::sort(v);
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    const std::string value = argv[i + 1];
    if (arg == "--routes") {
      o.routes.clear();
      std::stringstream list(value);
      for (std::string n; std::getline(list, n, ',');) o.routes.push_back(std::stoi(n));
    } else if (arg == "--requests") {
      o.requests = std::stol(value);
    } else if (arg == "--rounds") {
      o.rounds = std::stoi(value);
    } else if (arg == "--connections") {
      o.connections = std::stoi(value);
    } else if (arg == "--threads") {
      o.threads = std::stoi(value);
    } else if (arg == "--max-ratio") {
      o.max_ratio = std::stod(value);
    } else if (arg == "--settle") {
      o.settle = value != "0";
    } else if (arg == "--gateway") {
      o.binary = value;
    } else {
      std::cerr << "unknown option " << arg << "\n";
      return 2;
    }
  }
  Backend backend;
  std::vector<std::vector<Figures>> runs(o.routes.size());
  for (int r = 0; r < o.rounds; ++r) {
    for (std::size_t i = 0; i < o.routes.size(); ++i) {
      const auto f = measure(o, o.routes[i], backend);
      if (!f) return 1;
      runs[i].push_back(*f);
    }
  }
  std::printf("| routes | process CPU per request | ratio | data-plane threads' CPU per request "
              "| ratio | served after start | statuses written | load |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  double last_ratio = 0;
  for (std::size_t i = 0; i < o.routes.size(); ++i) {
    std::vector<double> process, dataplane, ratio, dataplane_ratio, served, settled, loaded;
    for (std::size_t r = 0; r < runs[i].size(); ++r) {
      const Figures& f = runs[i][r];
      process.push_back(f.process_us);
      dataplane.push_back(f.dataplane_us);
      ratio.push_back(f.process_us / runs[0][r].process_us);
      dataplane_ratio.push_back(f.dataplane_us / runs[0][r].dataplane_us);
      served.push_back(f.served_ms);
      settled.push_back(f.settled_ms);
      loaded.push_back(f.load_ms);
    }
    last_ratio = median(dataplane_ratio);
    std::printf("| %d | %.1f us | %.2f | %.1f us | %.2f | %.0f ms | %.0f ms | %.0f ms |\n",
                o.routes[i], median(process), median(ratio), median(dataplane), last_ratio,
                median(served), median(settled), median(loaded));
  }
  if (o.max_ratio > 0 && last_ratio > o.max_ratio) {
    std::fprintf(stderr, "data-plane CPU ratio %.2f above %.2f\n", last_ratio, o.max_ratio);
    return 1;
  }
  return 0;
}
