#include "morv_k8s/dataplane.hpp"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "morv_core/event.hpp"
#include "morv_k8s/controller/program.hpp"
#include "morv_proxy/metrics.hpp"
#include "morv_proxy/server/conn/listener.hpp"
#include "testing/ir_builder.hpp"
#include "testing/pki.hpp"
#include "testing/process.hpp"
#include "testing/raw_client.hpp"
#include "testing/support/client_hello_bytes.hpp"
#include "testing/support/reserved_port.hpp"

namespace morv_k8s::dataplane {
namespace {

using morv_core::event::Capture;
using morv_core::event::Record;
using namespace std::chrono_literals;

// One server answering "/" with `body` on a listener per port; TLS on all of them when given.
std::shared_ptr<const morv_ir::IrConfig> config(
    std::vector<std::uint16_t> ports, std::string body = "hello",
    std::optional<morv_ir::TlsConfig> tls = {}, std::int32_t backlog = 0,
    const std::function<void(morv_ir::Globals&)>& globals = {}) {
  morv_testing::IrBuilder b;
  if (globals) globals(b.globals());
  std::vector<std::uint64_t> listeners;
  for (auto port : ports) {
    listeners.push_back(b.listener(port, tls));
    b.config().listeners.back().backlog = backlog;
  }
  const auto s = b.server(listeners, {"a"});
  b.returns(s, "/", 200, body);
  morv_ir::Upstream app;
  app.name = "app";
  app.endpoints.push_back({.addr = morv_ir::SocketAddr(morv_ir::IpAddr::v4(127, 0, 0, 1), 1),
                           .weight = 1,
                           .max_fails = 1,
                           .fail_timeout_secs = 10});
  b.config().upstreams.push_back(std::move(app));
  return b.build();
}

bool wait_event(const Capture& capture, std::string_view message, std::uint16_t port) {
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  return capture.wait_for(
      [&](const Record& r) { return r.message == message && r.field("addr") == addr; }, 20s);
}

std::string get(std::uint16_t port, std::string_view extra = "") {
  morv_testing::RawClient client(port);
  client.send("GET / HTTP/1.1\r\nHost: a\r\n" + std::string(extra) + "\r\n");
  auto responses = client.read_responses(1);
  return responses.empty() ? std::string() : responses[0];
}

TEST(DataplaneTsan, ApplyThenServePlainAndTls) {
  Capture capture;
  const std::uint16_t plain = morv_testing::reserved_port();
  Dataplane dp;
  ASSERT_TRUE(dp.apply(config({plain})));
  ASSERT_TRUE(wait_event(capture, "listening", plain));
  const auto r =
      morv_testing::run({"curl", "-s", "-i", "http://127.0.0.1:" + std::to_string(plain) + "/"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("HTTP/1.1 200 OK"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("\r\n\r\nhello"), std::string::npos) << r.output;
  EXPECT_EQ(dp.generation(), 1u);

  morv_testing::pki::Pki pki;
  const auto cert = pki.server("server", {"localhost"}, {"127.0.0.1"});
  morv_ir::TlsConfig tls;
  tls.certificates = {{cert.cert.string(), cert.key.string()}};
  const std::uint16_t secure = morv_testing::reserved_port();
  ASSERT_TRUE(dp.apply(config({secure}, "hello", tls)));
  ASSERT_TRUE(wait_event(capture, "listening", secure));
  const auto t = morv_testing::run({"curl", "-s", "-i", "--cacert", pki.root().cert.string(),
                                    "https://127.0.0.1:" + std::to_string(secure) + "/"});
  EXPECT_EQ(t.status, 0) << t.output;
  EXPECT_NE(t.output.find("\r\n\r\nhello"), std::string::npos) << t.output;
  // Listeners come and go in the running generation.
  EXPECT_EQ(dp.generation(), 1u);
}

TEST(DataplaneTsan, LiveChangeKeepsGenerationAndRoutesOpenConnectionsByTheNewSnapshot) {
  Capture capture;
  const std::uint16_t port = morv_testing::reserved_port();
  Dataplane dp;
  ASSERT_TRUE(dp.apply(config({port})));
  ASSERT_TRUE(wait_event(capture, "listening", port));
  morv_testing::RawClient old(port);
  old.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_EQ(old.read_responses(1).size(), 1u);

  // The backlog is not applied to the socket, so changing it alone is a live change.
  ASSERT_TRUE(dp.apply(config({port}, "changed", {}, 511)));
  const auto applied = capture.find("world applied");
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->field("version"), "2");
  EXPECT_EQ(applied->field("tier"), "Routing");
  EXPECT_EQ(dp.generation(), 1u);

  // A connection opened before the change stays open; its next request is routed by the
  // configuration in force when it arrives.
  old.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  const auto kept = old.read_responses(1);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(morv_testing::body_of(kept[0]), "changed");
  EXPECT_EQ(morv_testing::body_of(get(port)), "changed");
}

// A replaced configuration is let go once no connection uses it, whichever listeners served it:
// neither the generation's first one nor one a listener last took a connection at stays alive.
TEST(DataplaneTsan, ReplacedConfigurationsAreReleased) {
  Capture capture;
  const std::uint16_t first = morv_testing::reserved_port();
  const std::uint16_t second = morv_testing::reserved_port();
  Dataplane dp;
  std::vector<std::weak_ptr<const morv_ir::IrConfig>> replaced;
  const auto apply = [&](std::string body) {
    auto next = config({first, second}, std::move(body));
    replaced.push_back(next);
    return dp.apply(std::move(next)).has_value();
  };
  ASSERT_TRUE(apply("one"));
  ASSERT_TRUE(wait_event(capture, "listening", first));
  ASSERT_TRUE(wait_event(capture, "listening", second));
  EXPECT_EQ(morv_testing::body_of(get(first)), "one");
  ASSERT_TRUE(apply("two"));
  EXPECT_EQ(morv_testing::body_of(get(second)), "two");
  ASSERT_TRUE(apply("three"));
  EXPECT_EQ(dp.generation(), 1u);
  // The connections end on the generation's thread after the client has its answer.
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  const auto released = [&] { return replaced[0].expired() && replaced[1].expired(); };
  while (!released() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(replaced[0].expired()) << "the first configuration is still held";
  EXPECT_TRUE(replaced[1].expired()) << "the second configuration is still held";
  EXPECT_FALSE(replaced[2].expired());
  EXPECT_EQ(morv_testing::body_of(get(first)), "three");
}

TEST(DataplaneTsan, RefusalsLeaveTheOldGenerationServing) {
  Capture capture;
  Dataplane dp;
  const morv_ir::Endpoint endpoint{};
  const auto before = dp.apply_endpoints("app", std::span(&endpoint, 1));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(), "nothing is serving yet");

  const std::uint16_t port = morv_testing::reserved_port();
  ASSERT_TRUE(dp.apply(config({port})));
  ASSERT_TRUE(wait_event(capture, "listening", port));

  const auto unknown = dp.apply_endpoints("nope", std::span(&endpoint, 1));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "no upstream named \"nope\"");
  EXPECT_EQ(dp.endpoint_updates(), 0u);
  EXPECT_TRUE(dp.apply_endpoints("app", {}));
  EXPECT_EQ(dp.endpoint_updates(), 1u);

  morv_ir::TlsConfig missing;
  missing.certificates = {{"/nonexistent/site.crt", "/nonexistent/site.key"}};
  const auto refused = dp.apply(config({port}, "hello", missing));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("could not load listener material: "))
      << refused.error().message();
  EXPECT_EQ(dp.generation(), 1u);
  EXPECT_EQ(morv_testing::body_of(get(port)), "hello");
}

// A configuration the validator refuses never reaches the serving generation, whether its caller
// hands it over as it is or has the sink validate it first as the controller does; one the sink
// validated is applied live without a second look.
TEST(DataplaneTsan, InvalidChangesLeaveTheGenerationServing) {
  Capture capture;
  Dataplane dp;
  sink::GatewaySink& sink = dp;
  const std::uint16_t port = morv_testing::reserved_port();
  ASSERT_TRUE(dp.apply(config({port})));
  ASSERT_TRUE(wait_event(capture, "listening", port));

  auto bad = std::make_shared<morv_ir::IrConfig>(config({port}, "changed")->clone());
  bad->listeners[0].protocols.h2 = true;
  const std::string report =
      "listeners[0]: HTTP/2 enabled without TLS (h2c); set tls or disable h2\n";
  const auto direct = dp.apply(bad);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message(), "configuration is invalid: " + report);
  const auto checked = sink.validate(bad);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), report);
  EXPECT_FALSE(capture.find("world applied"));
  EXPECT_EQ(dp.generation(), 1u);
  EXPECT_EQ(morv_testing::body_of(get(port)), "hello");

  const auto valid = sink.validate(config({port}, "changed"));
  ASSERT_TRUE(valid) << valid.error();
  ASSERT_TRUE(sink.apply(*valid));
  const auto applied = capture.find("world applied");
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->field("version"), "2");
  EXPECT_EQ(dp.generation(), 1u);
  EXPECT_EQ(morv_testing::body_of(get(port)), "changed");
}

TEST(DataplaneTsan, BindRetriesWhileThePortIsHeld) {
  Capture capture;
  // Hold the port the way another process would.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof sa;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::uint16_t port = ntohs(sa.sin_port);

  Dataplane dp;
  std::atomic<int> changes{0};
  dp.on_listener_change([&] { ++changes; });
  const morv_ir::SocketAddr addr(morv_ir::IpAddr::v4(127, 0, 0, 1), port);
  EXPECT_EQ(dp.listener_state(addr).kind, sink::ListenerState::Kind::Failed) << "nothing runs";
  ASSERT_TRUE(dp.apply(config({port})));
  // Two refusals show that it keeps trying; the state tells why, and changed once only.
  const auto refused = [](const Record& r) { return r.message == "bind failed; retrying"; };
  ASSERT_TRUE(capture.wait_for(refused, 20s));
  capture.clear();
  ASSERT_TRUE(capture.wait_for(refused, 20s));
  const sink::ListenerState held = dp.listener_state(addr);
  EXPECT_EQ(held.kind, sink::ListenerState::Kind::Failed);
  EXPECT_NE(held.error.find("Address already in use"), std::string::npos) << held.error;
  EXPECT_EQ(changes.load(), 1);
  ::close(holder);
  ASSERT_TRUE(wait_event(capture, "listening", port));
  EXPECT_EQ(dp.listener_state(addr), sink::ListenerState{});
  EXPECT_EQ(changes.load(), 2);
  EXPECT_EQ(morv_testing::status_of(get(port)), 200);
  // An address the configuration does not listen on is not served.
  EXPECT_EQ(dp.listener_state(morv_ir::SocketAddr(morv_ir::IpAddr::v4(127, 0, 0, 1), 1)).kind,
            sink::ListenerState::Kind::Failed);
}

// A started data plane with one plain listener, its globals set by `tune`, on `threads` worker
// threads (0: as many as there are CPUs).
struct Started {
  Capture capture;
  std::uint16_t port = morv_testing::reserved_port();
  Dataplane dp;

  explicit Started(const std::function<void(morv_ir::Globals&)>& tune,
                   std::optional<morv_ir::TlsConfig> tls = {}, std::size_t threads = 0)
      : dp(threads) {
    EXPECT_TRUE(dp.apply(config({port}, "hello", std::move(tls), 0, tune)));
    EXPECT_TRUE(wait_event(capture, "listening", port));
  }
};

constexpr std::string_view kGetSlash = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";

TEST(DataplaneTsan, KeepaliveRequestsEndsTheConnectionOnTheLast) {
  Started s([](morv_ir::Globals& g) { g.keepalive_requests = 3; });
  morv_testing::RawClient client(s.port);
  client.send(std::string(kGetSlash) + std::string(kGetSlash) + std::string(kGetSlash));
  const auto responses = client.read_responses(3);
  ASSERT_EQ(responses.size(), 3u);
  EXPECT_EQ(morv_testing::header_of(responses[0], "connection"), std::nullopt);
  EXPECT_EQ(morv_testing::header_of(responses[1], "connection"), std::nullopt);
  EXPECT_EQ(morv_testing::header_of(responses[2], "connection"), "close");
  EXPECT_TRUE(client.closed());
}

// The limit is per worker thread, as its name says: one thread here.
TEST(DataplaneTsan, WorkerConnectionsAdmitsOneAtATime) {
  Started s([](morv_ir::Globals& g) { g.worker_connections = 1; }, {}, 1);
  auto first = std::make_unique<morv_testing::RawClient>(s.port);
  first->send(kGetSlash);
  ASSERT_EQ(first->read_responses(1).size(), 1u);
  morv_testing::RawClient second(s.port);
  second.send(kGetSlash);
  EXPECT_EQ(second.read_to_close(), "");
  first.reset();
  // The slot comes back once the server has seen the first connection end.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  bool admitted = false;
  while (!admitted && std::chrono::steady_clock::now() < deadline) {
    admitted = morv_testing::status_of(get(s.port)) == 200;
  }
  EXPECT_TRUE(admitted);
}

TEST(DataplaneTsan, HeadTimersAndRefusedHeads) {
  Started s([](morv_ir::Globals& g) {
    g.client_header_timeout_secs = 1;
    g.keepalive_timeout_secs = 0;
  });
  // Idle: closed without a response.
  morv_testing::RawClient idle(s.port);
  EXPECT_EQ(idle.read_to_close(), "");
  // A head that never ends.
  morv_testing::RawClient slow(s.port);
  slow.send("GET / HTTP/1.1\r\nHost: a\r\n");
  EXPECT_EQ(slow.read_to_close(), "");
  // Without keep-alive the first head is still served, then the connection ends.
  morv_testing::RawClient once(s.port);
  once.send(kGetSlash);
  const std::string answered = once.read_to_close();
  EXPECT_EQ(morv_testing::status_of(answered), 200);
  EXPECT_EQ(morv_testing::header_of(answered, "connection"), "close");
  // A smuggling attempt is refused and ends the connection before the second request is read.
  morv_testing::RawClient smuggler(s.port);
  smuggler.send(
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n"
      "0\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n");
  const std::string refused = smuggler.read_to_close();
  EXPECT_EQ(morv_testing::status_of(refused), 400);
  EXPECT_EQ(refused.find("HTTP/1.1 200"), std::string::npos);
}

// A data plane with one TLS listener offering "h2" and "http/1.1", answering "/" with "hello";
// with `trust_clients` it asks for client certificates issued by the test authority.
struct StartedH2 {
  morv_testing::pki::Pki pki;
  morv_testing::pki::Material cert = pki.server("server", {"localhost"}, {"127.0.0.1"});
  Capture capture;
  std::uint16_t port = morv_testing::reserved_port();
  Dataplane dp;

  explicit StartedH2(bool trust_clients = false) {
    morv_ir::TlsConfig tls;
    tls.certificates = {{cert.cert.string(), cert.key.string()}};
    tls.alpn = {"h2", "http/1.1"};
    if (trust_clients) {
      tls.client_ca = pki.root().cert.string();
      tls.require_client_cert = true;
    }
    morv_testing::IrBuilder b;
    const auto listener = b.listener(port, tls);
    b.config().listeners[listener].protocols.h2 = true;
    b.returns(b.server({listener}, {"a"}), "/", 200, "hello");
    EXPECT_TRUE(dp.apply(b.build()));
    EXPECT_TRUE(wait_event(capture, "listening", port));
  }
  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port) + std::string(path);
  }
};

TEST(DataplaneTsan, AlpnOfferChoosesTheProtocolOnAListenerOfferingH2) {
  const StartedH2 s;
  struct Row {
    const char* name;
    std::vector<std::string> flags;
    std::string_view status_line;
  };
  const std::vector<Row> rows = {
      {"no ALPN offer", {"--http1.1", "--no-alpn"}, "HTTP/1.1 200"},
      {"http/1.1 offered alone", {"--http1.1"}, "HTTP/1.1 200"},
      {"h2 offered", {"--http2"}, "HTTP/2 200"},
  };
  for (const Row& r : rows) {
    std::vector<std::string> args = {"curl", "-s", "-i", "--cacert", s.pki.root().cert.string()};
    args.insert(args.end(), r.flags.begin(), r.flags.end());
    args.push_back(s.url("/"));
    const auto out = morv_testing::run(args);
    EXPECT_EQ(out.status, 0) << r.name << "\n" << out.output;
    EXPECT_TRUE(out.output.starts_with(r.status_line)) << r.name << "\n" << out.output;
    EXPECT_TRUE(out.output.ends_with("hello")) << r.name << "\n" << out.output;
  }
}

TEST(DataplaneTsan, RefusedClientCertificateAnswersEveryHttp2Stream) {
  const StartedH2 s(true);
  const auto trusted = s.pki.client("trusted");
  struct Row {
    const char* name;
    std::vector<std::string> cert;
    std::string status;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"no certificate", {}, "400", "No required SSL certificate was sent"},
      {"trusted certificate",
       {"--cert", trusted.cert.string(), "--key", trusted.key.string()},
       "200",
       "hello"},
  };
  for (const Row& r : rows) {
    // Two streams on one connection: each gets the connection's verdict.
    std::vector<std::string> args = {"nghttp", "-v"};
    args.insert(args.end(), r.cert.begin(), r.cert.end());
    args.push_back(s.url("/"));
    args.push_back(s.url("/?second"));
    const auto out = morv_testing::run(args);
    ASSERT_EQ(out.status, 0) << r.name << "\n" << out.output;
    std::size_t answers = 0;
    for (auto at = out.output.find(":status: " + r.status); at != std::string::npos;
         at = out.output.find(":status: " + r.status, at + 1)) {
      ++answers;
    }
    EXPECT_EQ(answers, 2u) << r.name << "\n" << out.output;
    EXPECT_NE(out.output.find(r.text), std::string::npos) << r.name << "\n" << out.output;
  }
}

TEST(DataplaneTsan, SilentTlsClientIsBoundedByTheHeaderTimeout) {
  morv_testing::pki::Pki pki;
  const auto cert = pki.server("server", {"localhost"}, {"127.0.0.1"});
  morv_ir::TlsConfig tls;
  tls.certificates = {{cert.cert.string(), cert.key.string()}};
  Started s([](morv_ir::Globals& g) { g.client_header_timeout_secs = 1; }, tls);
  morv_testing::RawClient silent(s.port);
  EXPECT_TRUE(silent.closed(20s));
}

// 0 is no limit for the header timeout, as for every timeout: neither a handshake nor a request
// that comes a while after the connection is cut.
TEST(DataplaneTsan, HeaderTimeoutZeroIsNoLimit) {
  morv_testing::pki::Pki pki;
  const auto cert = pki.server("server", {"localhost"}, {"127.0.0.1"});
  morv_ir::TlsConfig tls;
  tls.certificates = {{cert.cert.string(), cert.key.string()}};
  const auto no_limit = [](morv_ir::Globals& g) { g.client_header_timeout_secs = 0; };
  Started plain(no_limit);
  Started secure(no_limit, tls);

  morv_testing::RawClient late(plain.port);
  // Long enough for a deadline of 0 s to have passed before the request comes.
  std::this_thread::sleep_for(200ms);
  late.send(kGetSlash);
  const auto answered = late.read_responses(1);
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(morv_testing::status_of(answered[0]), 200);

  const auto out = morv_testing::run({"curl", "-s", "-i", "--cacert", pki.root().cert.string(),
                                      "https://127.0.0.1:" + std::to_string(secure.port) + "/"});
  EXPECT_EQ(out.status, 0) << out.output;
  EXPECT_TRUE(out.output.starts_with("HTTP/1.1 200")) << out.output;
}

// A socket listening on 127.0.0.1 at a free port, which `port` receives.
int loopback_listener(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return fd;
}

// The backend of relayed streams: takes `connections` connections one after another and answers
// every piece read with "got N" (N: the bytes read so far), and the end of the stream with
// "end N" and its close.
class CountingPeer {
 public:
  explicit CountingPeer(int connections) {
    fd_ = loopback_listener(port_);
    thread_ = std::thread([this, connections] {
      for (int i = 0; i < connections; ++i) {
        const int conn = ::accept(fd_, nullptr, nullptr);
        if (conn < 0) return;
        std::size_t total = 0;
        char buf[4096];
        while (true) {
          const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
          if (n > 0) total += static_cast<std::size_t>(n);
          const std::string line = (n > 0 ? "got " : "end ") + std::to_string(total) + "\n";
          ::send(conn, line.data(), line.size(), MSG_NOSIGNAL);
          if (n <= 0) break;
        }
        ::close(conn);
      }
    });
  }
  ~CountingPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const noexcept { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A passthrough listener on `port` that relays the server name relay.test to `backend` on
// 127.0.0.1.
morv_testing::IrBuilder passthrough_to(std::uint16_t port, std::uint16_t backend) {
  morv_testing::IrBuilder b;
  const std::uint64_t listener = b.listener(port);
  b.config().listeners[listener].protocols = {.tls_passthrough = true};
  const auto server = b.server({listener});
  morv_ir::Upstream up;
  up.name = "relayed";
  up.endpoints.push_back({.addr = morv_ir::SocketAddr(morv_ir::IpAddr::v4(127, 0, 0, 1), backend),
                          .weight = 1,
                          .max_fails = 1,
                          .fail_timeout_secs = 10});
  b.config().upstreams.push_back(std::move(up));
  morv_ir::StreamRoute route;
  route.names = {morv_ir::ServerName::Exact{"relay.test"}};
  route.upstream = morv_ir::UpstreamRef{0};
  b.config().servers[server].stream_routes.push_back(std::move(route));
  return b;
}

// A passthrough listener relays the ClientHello and what follows both ways, passes each end of
// stream on, and releases a connection still relaying when its data plane stops (the sanitizer
// finds whatever it leaves behind).
TEST(DataplaneTsan, PassthroughRelaysBothWaysAndStopsWithItsGeneration) {
  Capture capture;
  CountingPeer backend(2);
  const std::uint16_t port = morv_testing::reserved_port();
  morv_testing::IrBuilder b = passthrough_to(port, backend.port());
  const std::string hello = morv_testing::openssl_client_hello("relay.test");

  auto dp = std::make_unique<Dataplane>();
  ASSERT_TRUE(dp->apply(b.build()));
  ASSERT_TRUE(wait_event(capture, "listening", port));
  {
    morv_testing::RawClient client(port);
    ASSERT_TRUE(client.send(hello));
    ASSERT_TRUE(client.send("ping"));
    client.shutdown_send();
    const std::string answers = client.read_to_close();
    EXPECT_TRUE(answers.starts_with("got ")) << answers;
    EXPECT_TRUE(answers.ends_with("end " + std::to_string(hello.size() + 4) + "\n")) << answers;
  }
  morv_testing::RawClient held(port);
  ASSERT_TRUE(held.send(hello));
  // Relayed once the backend has read the whole ClientHello.
  const std::string relayed = "got " + std::to_string(hello.size()) + "\n";
  std::string answers;
  while (!answers.ends_with(relayed)) {
    pollfd p{held.fd(), POLLIN, 0};
    char buf[256];
    ASSERT_EQ(::poll(&p, 1, 20'000), 1) << answers;
    const ssize_t n = ::recv(held.fd(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << answers;
    answers.append(buf, static_cast<std::size_t>(n));
  }
  dp.reset();
  EXPECT_TRUE(held.closed());
}

// ClientHellos of every size up to 64 KiB are read whole and relayed, the large ones split over
// several records.
TEST(DataplaneTsan, PassthroughTakesClientHellosUpTo64KiB) {
  struct Row {
    const char* name;
    std::size_t extra;
  };
  const Row rows[] = {{"a plain hello", 0}, {"a hello over 32 KiB", 40'000},
                      {"a hello just under 64 KiB", 64'900}};
  Capture capture;
  CountingPeer backend(static_cast<int>(std::size(rows)));
  const std::uint16_t port = morv_testing::reserved_port();
  morv_testing::IrBuilder b = passthrough_to(port, backend.port());
  Dataplane dp;
  ASSERT_TRUE(dp.apply(b.build()));
  ASSERT_TRUE(wait_event(capture, "listening", port));
  for (const Row& row : rows) {
    const std::string hello = morv_testing::openssl_client_hello("relay.test", row.extra);
    ASSERT_GT(hello.size(), row.extra) << row.name;
    morv_testing::RawClient client(port);
    ASSERT_TRUE(client.send(hello)) << row.name;
    client.shutdown_send();
    const std::string answers = client.read_to_close();
    EXPECT_TRUE(answers.ends_with("end " + std::to_string(hello.size()) + "\n"))
        << row.name << ": " << answers.substr(answers.size() > 200 ? answers.size() - 200 : 0);
  }
}

// A TLS client over a socket to 127.0.0.1 that drives OpenSSL through memory buffers, so that its
// first flight can be sent in two writes: a listener that reads the ClientHello without taking it
// must still find the rest of it, and the handshake after it, in the socket.
class TlsClient {
 public:
  TlsClient(std::uint16_t port, const char* server_name, const std::filesystem::path& ca,
            bool split_first_flight = false)
      : client_(port), split_(split_first_flight) {
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_load_verify_locations(ctx_.get(), ca.c_str(), nullptr);
    ssl_.reset(SSL_new(ctx_.get()));
    SSL_set_bio(ssl_.get(), in_, out_);
    SSL_set_tlsext_host_name(ssl_.get(), server_name);
    SSL_set1_host(ssl_.get(), server_name);
  }
  // Whether the handshake completed with a certificate valid for the server name.
  bool handshake() {
    return drive([&] { return SSL_connect(ssl_.get()); }) &&
           SSL_get_verify_result(ssl_.get()) == X509_V_OK;
  }
  bool write(std::string_view bytes) {
    return drive(
        [&] { return SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size())); });
  }
  // Ends the client's side of the session (close_notify), reading on.
  bool close() {
    SSL_shutdown(ssl_.get());
    return flush();
  }
  // What the server sends until it ends the session or the connection.
  std::string read_to_end() {
    std::string got;
    char buf[4096];
    while (true) {
      const int n = SSL_read(ssl_.get(), buf, sizeof buf);
      const int err = SSL_get_error(ssl_.get(), n);
      if (n > 0) {
        got.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (!flush() || err != SSL_ERROR_WANT_READ || !receive()) return got;
    }
  }

 private:
  // Runs `step` until it succeeds (> 0) or fails, moving bytes between OpenSSL and the socket.
  template <typename Step>
  bool drive(Step step) {
    while (true) {
      const int r = step();
      const int err = SSL_get_error(ssl_.get(), r);
      if (!flush()) return false;
      if (r > 0) return true;
      if (err != SSL_ERROR_WANT_READ || !receive()) return false;
    }
  }
  // Hands OpenSSL what the socket has next; false at its end.
  bool receive() {
    pollfd p{client_.fd(), POLLIN, 0};
    if (::poll(&p, 1, 20'000) != 1) return false;
    char buf[16384];
    const ssize_t n = ::recv(client_.fd(), buf, sizeof buf, 0);
    if (n <= 0) return false;
    BIO_write(in_, buf, static_cast<int>(n));
    return true;
  }
  bool flush() {
    char* data = nullptr;
    const long size = BIO_get_mem_data(out_, &data);
    if (size <= 0) return true;
    std::string bytes(data, static_cast<std::size_t>(size));
    static_cast<void>(BIO_reset(out_));
    if (split_) {
      split_ = false;
      // Apart by a pause, so that the listener most likely reads the first part alone; were the
      // two read together, the test still holds.
      const std::size_t half = bytes.size() / 2;
      if (!client_.send(std::string_view(bytes).substr(0, half))) return false;
      std::this_thread::sleep_for(50ms);
      return client_.send(std::string_view(bytes).substr(half));
    }
    return client_.send(bytes);
  }

  morv_testing::RawClient client_;
  bool split_;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_{SSL_CTX_new(TLS_client_method()),
                                                         SSL_CTX_free};
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, SSL_free};
  BIO* in_ = BIO_new(BIO_s_mem());
  BIO* out_ = BIO_new(BIO_s_mem());
};

// A TLS server with its own certificate, the backend of passed-through connections: for each
// connection, answers what it read first with "tls backend got N" and ends the session.
class TlsPeer {
 public:
  explicit TlsPeer(const morv_testing::pki::Material& cert) {
    SSL_CTX_use_certificate_chain_file(ctx_.get(), cert.cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_.get(), cert.key.c_str(), SSL_FILETYPE_PEM);
    fd_ = loopback_listener(port_);
    thread_ = std::thread([this] {
      while (true) {
        const int conn = ::accept(fd_, nullptr, nullptr);
        if (conn < 0) return;
        const std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx_.get()), SSL_free);
        SSL_set_fd(ssl.get(), conn);
        if (SSL_accept(ssl.get()) == 1) {
          char buf[4096];
          const int n = SSL_read(ssl.get(), buf, sizeof buf);
          const std::string line = "tls backend got " + std::to_string(std::max(n, 0));
          SSL_write(ssl.get(), line.data(), static_cast<int>(line.size()));
          SSL_shutdown(ssl.get());
        }
        ::close(conn);
      }
    });
  }
  ~TlsPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const noexcept { return port_; }

 private:
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_{SSL_CTX_new(TLS_server_method()),
                                                         SSL_CTX_free};
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// One port passes the connections of some server names through, unopened, and terminates the
// others: for TLS streams on one listener, for HTTPS on another. A passed-through client meets
// the backend's own certificate; a terminated one the listener's. A name no route of its side
// takes is closed without a word when it is passed through, refused with an alert when
// terminated; a ClientHello that comes in two parts finds its way all the same.
TEST(DataplaneTsan, OnePortPassesSomeServerNamesThroughAndTerminatesTheOthers) {
  Capture capture;
  const morv_testing::pki::Pki pki;
  const auto backend_cert = pki.server("backend", {"pass.test"});
  const auto gateway_cert = pki.server("gateway", {"term.test", "www.test"});
  TlsPeer passed(backend_cert);
  CountingPeer plain(2);
  const std::uint16_t stream_port = morv_testing::reserved_port();
  const std::uint16_t https_port = morv_testing::reserved_port();

  morv_testing::IrBuilder b;
  morv_ir::TlsConfig tls;
  tls.certificates = {{gateway_cert.cert.string(), gateway_cert.key.string()}};
  tls.sni = {{.names = {morv_ir::ServerName::Exact{"term.test"}},
              .certificates = tls.certificates}};
  tls.passthrough = {morv_ir::ServerName::Exact{"pass.test"},
                     morv_ir::ServerName::SuffixWildcard{".dark.test"}};
  const std::uint64_t stream_listener = b.listener(stream_port, tls);
  b.config().listeners[stream_listener].protocols = {.tls_passthrough = true, .tls_stream = true};
  tls.alpn = {"http/1.1"};
  const std::uint64_t https_listener = b.listener(https_port, tls);
  b.config().listeners[https_listener].protocols = {.http1 = true, .tls_passthrough = true};
  for (const std::uint16_t peer : {passed.port(), plain.port()}) {
    morv_ir::Upstream up;
    up.id = static_cast<std::uint32_t>(b.config().upstreams.size());
    up.name = "peer" + std::to_string(up.id);
    up.endpoints.push_back({.addr = morv_ir::SocketAddr(morv_ir::IpAddr::v4(127, 0, 0, 1), peer),
                            .weight = 1,
                            .max_fails = 1,
                            .fail_timeout_secs = 10});
    b.config().upstreams.push_back(std::move(up));
  }
  const morv_ir::StreamRoute to_backend{.names = {morv_ir::ServerName::Exact{"pass.test"}},
                                        .upstream = morv_ir::UpstreamRef{0},
                                        .passthrough = true};
  const auto stream_server = b.server({stream_listener});
  b.config().servers[stream_server].stream_routes = {
      to_backend, {.names = {morv_ir::ServerName::Exact{"term.test"}},
                   .upstream = morv_ir::UpstreamRef{1}}};
  const auto https_server = b.server({https_listener}, {"www.test"});
  b.returns(https_server, "/", 200, "served here");
  b.config().servers[https_server].stream_routes = {to_backend};

  Dataplane dp;
  ASSERT_TRUE(dp.apply(b.build()));
  ASSERT_TRUE(wait_event(capture, "listening", stream_port));
  ASSERT_TRUE(wait_event(capture, "listening", https_port));

  for (const std::uint16_t port : {stream_port, https_port}) {
    for (const bool split : {false, true}) {
      SCOPED_TRACE(testing::Message() << "port " << port << (split ? ", split" : ""));
      TlsClient client(port, "pass.test", pki.root().cert, split);
      ASSERT_TRUE(client.handshake());
      ASSERT_TRUE(client.write("ping"));
      EXPECT_EQ(client.read_to_end(), "tls backend got 4");
    }
  }
  for (const bool split : {false, true}) {
    SCOPED_TRACE(split ? "split" : "whole");
    TlsClient client(stream_port, "term.test", pki.root().cert, split);
    ASSERT_TRUE(client.handshake());
    ASSERT_TRUE(client.write("ping"));
    // The end of the client's session reaches the backend as the end of its stream.
    ASSERT_TRUE(client.close());
    EXPECT_EQ(client.read_to_end(), "got 4\nend 4\n");
  }
  {
    TlsClient client(https_port, "www.test", pki.root().cert, true);
    ASSERT_TRUE(client.handshake());
    ASSERT_TRUE(client.write("GET / HTTP/1.1\r\nHost: www.test\r\nConnection: close\r\n\r\n"));
    const std::string answer = client.read_to_end();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_TRUE(answer.ends_with("served here")) << answer;
  }

  // Passed through, no route: closed without an alert. Terminated, no route: the alert
  // unrecognized_name (112), as the only record.
  struct Refused {
    const char* name;
    bool alert;
  };
  for (const Refused& row : {Refused{"x.dark.test", false}, Refused{"other.test", true}}) {
    morv_testing::RawClient client(stream_port);
    ASSERT_TRUE(client.send(morv_testing::openssl_client_hello(row.name)));
    const std::string answer = client.read_to_close();
    if (row.alert) {
      ASSERT_EQ(answer.size(), 7u) << row.name;
      EXPECT_EQ(answer[0], '\x15') << row.name;
      EXPECT_EQ(static_cast<unsigned char>(answer[6]), 112) << row.name;
    } else {
      EXPECT_EQ(answer, "") << row.name;
    }
  }
}

// An upstream that takes one request and answers it only when told, with a large body, so that
// the request stays in flight for as long as a test needs.
class HeldPeer {
 public:
  explicit HeldPeer(std::string body) : body_(std::move(body)) {
    fd_ = loopback_listener(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~HeldPeer() {
    release();
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

  std::uint16_t port() const noexcept { return port_; }
  bool wait_request() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return received_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Bytes of the answer that have reached the proxy's socket: what the peer's sends took, less
  // what still waits in its own send queue.
  std::size_t delivered() const {
    const std::size_t sent = sent_.load();
    int unsent = 0;
    const int conn = conn_.load();
    if (conn >= 0 && ::ioctl(conn, SIOCOUTQ, &unsent) != 0) unsent = 0;
    return sent - std::min(sent, static_cast<std::size_t>(unsent));
  }

 private:
  void serve() {
    const int conn = ::accept(fd_, nullptr, nullptr);
    if (conn < 0) return;
    conn_ = conn;
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    std::unique_lock lock(mu_);
    received_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    lock.unlock();
    const std::string response =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
        "\r\nConnection: close\r\n\r\n" + body_;
    // In pieces, so that what the socket took is known while a send waits.
    for (std::size_t sent = 0; sent < response.size();) {
      const std::size_t piece = std::min<std::size_t>(response.size() - sent, 16384);
      const ssize_t n = ::send(conn, response.data() + sent, piece, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
      sent_ = sent;
    }
    conn_ = -1;
    ::close(conn);
  }

  std::string body_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool received_ = false;
  bool released_ = false;
  std::atomic<std::size_t> sent_{0};
  std::atomic<int> conn_{-1};
};

// A listener's TLS with the pair of `cert`, offering h2 and http/1.1.
morv_ir::TlsConfig h2_tls(const morv_testing::pki::Material& cert) {
  morv_ir::TlsConfig tls;
  tls.certificates = {{cert.cert.string(), cert.key.string()}};
  tls.alpn = {"h2", "http/1.1"};
  return tls;
}

// "/" answers `body`; "/held/" goes to the upstream on `peer`. One listener per port, each with
// `tls` when given (offering h2 when `h2`).
std::shared_ptr<const morv_ir::IrConfig> held_config(
    std::vector<std::uint16_t> ports, std::string body, std::uint16_t peer,
    std::optional<morv_ir::TlsConfig> tls = {}, bool h2 = false,
    const std::function<void(morv_ir::Globals&)>& globals = {}) {
  morv_testing::IrBuilder b;
  if (globals) globals(b.globals());
  std::vector<std::uint64_t> listeners;
  for (auto port : ports) {
    listeners.push_back(b.listener(port, tls));
    b.config().listeners.back().protocols.h2 = h2;
  }
  const auto s = b.server(listeners, {"a"});
  b.returns(s, "/", 200, body);
  morv_ir::Upstream up;
  up.id = 0;
  up.name = "held";
  up.endpoints.push_back({.addr = morv_ir::SocketAddr(morv_ir::IpAddr::v4(127, 0, 0, 1), peer),
                          .weight = 1,
                          .max_fails = 1,
                          .fail_timeout_secs = 10});
  b.config().upstreams.push_back(std::move(up));
  morv_ir::phase::ContentHandler::Proxy p;
  p.target = morv_ir::phase::ProxyTarget::Upstream{morv_ir::UpstreamRef{0}};
  p.http_version_11 = true;
  morv_ir::Location& held = b.location(s, "/held/", morv_ir::phase::ContentHandler{p});
  held.limits.proxy_connect_timeout_secs = 30;
  held.limits.proxy_send_timeout_secs = 30;
  held.limits.proxy_read_timeout_secs = 30;
  return b.build();
}

// Globals that only a new generation can apply, for a change that starts one.
void another_generation(morv_ir::Globals& globals) {
  globals.worker_processes = morv_ir::WorkerCount::Fixed{2};
}

// A body large enough to need many writes, with an end that shows it arrived whole.
std::string large_body() { return std::string(1 << 20, 'x') + "END"; }

// The DATA that `nghttp -v -n` reports receiving on `stream_id`: the bytes summed and whether one
// frame ended the stream. nghttp writes a body and its frame lines through different buffers, so
// with the body printed a frame line can be cut by body bytes; with `-n` only frame lines remain.
struct ReceivedData {
  std::size_t bytes = 0;
  bool ended = false;
};
ReceivedData received_data(std::string_view out, std::string_view stream_id) {
  ReceivedData data;
  const std::string tail = ", stream_id=" + std::string(stream_id) + ">";
  while (!out.empty()) {
    const auto end = out.find('\n');
    std::string_view line = out.substr(0, end);
    out = end == std::string_view::npos ? std::string_view() : out.substr(end + 1);
    constexpr std::string_view kFrame = "recv DATA frame <length=";
    const auto at = line.find(kFrame);
    if (at == std::string_view::npos || !line.ends_with(tail)) continue;
    line.remove_prefix(at + kFrame.size());
    data.bytes += std::stoul(std::string(line.substr(0, line.find(','))));
    const auto flags = line.find("flags=0x");
    if (flags != std::string_view::npos &&
        (std::stoul(std::string(line.substr(flags + 8, 2)), nullptr, 16) & 0x1) != 0) {
      data.ended = true;
    }
  }
  return data;
}

TEST(DataplaneTsan, NewGenerationTakesTheAddressWhileTheOldOneDrains) {
  Capture capture;
  HeldPeer peer(large_body());
  const std::uint16_t port = morv_testing::reserved_port();
  Dataplane dp;
  ASSERT_TRUE(dp.apply(held_config({port}, "old", peer.port())));
  ASSERT_TRUE(wait_event(capture, "listening", port));

  morv_testing::RawClient idle(port);
  idle.send(kGetSlash);
  const auto first = idle.read_responses(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(morv_testing::body_of(first[0]), "old");
  morv_testing::RawClient in_flight(port);
  in_flight.send("GET /held/ HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(peer.wait_request());

  // A change that needs a new generation; the address is served by both.
  capture.clear();
  ASSERT_TRUE(dp.apply(held_config({port}, "new", peer.port(), {}, false, another_generation)));
  EXPECT_EQ(dp.generation(), 2u);

  // Accepted at once by the new generation and served by the new configuration.
  EXPECT_EQ(morv_testing::body_of(get(port)), "new");
  EXPECT_FALSE(capture.find("bind failed; retrying"));
  // Idle keep-alive connections of the old generation are closed.
  EXPECT_TRUE(idle.closed());

  // The request in flight gets its whole answer, which ends its connection.
  peer.release();
  const std::string answered = in_flight.read_to_close(20s);
  EXPECT_EQ(morv_testing::status_of(answered), 200);
  EXPECT_EQ(morv_testing::header_of(answered, "connection"), "close");
  EXPECT_EQ(morv_testing::body_of(answered), large_body());
}

TEST(DataplaneTsan, Http2ConnectionGetsGoawayAndItsOpenStreamCompletes) {
  Capture capture;
  HeldPeer peer(large_body());
  morv_testing::pki::Pki pki;
  const auto cert = pki.server("server", {"localhost"}, {"127.0.0.1"});
  const morv_ir::TlsConfig tls = h2_tls(cert);
  const std::uint16_t port = morv_testing::reserved_port();
  Dataplane dp;
  ASSERT_TRUE(dp.apply(held_config({port}, "old", peer.port(), tls, true)));
  ASSERT_TRUE(wait_event(capture, "listening", port));

  morv_testing::Child client = morv_testing::Child::spawn(
      {"nghttp", "-v", "-n", "https://127.0.0.1:" + std::to_string(port) + "/held/"});
  ASSERT_TRUE(peer.wait_request()) << client.output();
  ASSERT_TRUE(dp.apply(held_config({port}, "new", peer.port(), tls, true, another_generation)));
  // The notice first, then, with the stream still open, the GOAWAY that names it as the last.
  ASSERT_TRUE(client.wait_output("last_stream_id=2147483647", 20s)) << client.output();
  const std::string sent = client.output();
  const auto request = sent.find("send HEADERS frame");
  ASSERT_NE(request, std::string::npos) << sent;
  const auto id_at = sent.find("stream_id=", request) + 10;
  const std::string stream_id = sent.substr(id_at, sent.find('>', id_at) - id_at);
  ASSERT_TRUE(client.wait_output("last_stream_id=" + stream_id + ",", 20s)) << client.output();
  peer.release();
  const auto status = client.wait(20s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << client.output();
  const std::string out = client.output();
  EXPECT_NE(out.find(":status: 200"), std::string::npos) << out;
  const ReceivedData data = received_data(out, stream_id);
  EXPECT_EQ(data.bytes, large_body().size()) << out;
  EXPECT_TRUE(data.ended) << out;
}

// The rows of /proc/net/tcp for sockets in `state` ("0A" listening, "01" established) whose local
// (or, with `remote`, remote) port is `port`: their receive queues summed, which for listening
// sockets is the number of connections waiting to be accepted. Each worker thread listens on a
// socket of its own, so a port has several listening rows.
std::optional<std::size_t> receive_queue(std::uint16_t port, std::string_view state, bool remote) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  std::optional<std::size_t> total;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, peer, st, queues;
    fields >> slot >> local >> peer >> st >> queues;
    const std::string& address = remote ? peer : local;
    if (st != state || std::stoul(address.substr(address.find(':') + 1), nullptr, 16) != port) {
      continue;
    }
    total = total.value_or(0) + std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return total;
}

// Waits until the listener on `port` has accepted every connection made to it.
bool accepted_all(std::uint16_t port) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (receive_queue(port, "0A", false) == 0u) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// A TLS client over a TCP connection made first, so that a test chooses when the handshake comes.
// Its reads and writes block for at most 10 s.
class LateTls {
 public:
  explicit LateTls(std::uint16_t port) : tcp_(port) {
    const timeval limit{10, 0};
    ::setsockopt(tcp_.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(tcp_.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  ~LateTls() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  LateTls(const LateTls&) = delete;
  LateTls& operator=(const LateTls&) = delete;

  // `alpn` in the wire form, as "\x02h2".
  bool handshake(std::string_view alpn) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(alpn.data()),
                        static_cast<unsigned>(alpn.size()));
    SSL_set_fd(ssl_, tcp_.fd());
    return SSL_connect(ssl_) == 1;
  }
  bool send(std::string_view bytes) {
    std::size_t n = 0;
    return SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n) == 1 && n == bytes.size();
  }
  // Reads until `enough` holds for what came, or the connection ends or stays silent for 10 s.
  std::string read_until(const std::function<bool(std::string_view)>& enough) {
    std::string got;
    char buf[16384];
    while (!enough(got)) {
      std::size_t n = 0;
      if (SSL_read_ex(ssl_, buf, sizeof buf, &n) != 1) {
        ended_ = SSL_get_error(ssl_, 0) == SSL_ERROR_ZERO_RETURN || errno != EAGAIN;
        break;
      }
      got.append(buf, n);
    }
    return got;
  }
  // The connection ended (close_notify, end of stream or reset) rather than the wait timing out.
  bool ended() const noexcept { return ended_; }

 private:
  morv_testing::RawClient tcp_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool ended_ = false;
};

// Client connections each worker thread has taken so far, over every generation of the process.
std::map<std::size_t, std::uint64_t> taken_by_worker() {
  return morv_proxy::metrics::collect().accepted;
}

// However the kernel hashes the connections of one client to the threads' listening sockets, the
// threads end up holding about as many each: a thread holding clearly more than another hands
// the connections it accepts to that one, which serves them whatever the listener asks first (a
// TLS handshake, a PROXY header). Each client is answered before the next connects, so every
// hand-over is settled when the next connection is weighed.
TEST(DataplaneTsan, ConnectionsOfOneClientAreSpreadEvenlyOverTheWorkerThreads) {
  constexpr std::size_t kThreads = 4;
  constexpr std::size_t kClients = 96;
  morv_testing::pki::Pki pki;
  const auto cert = pki.server("server", {"localhost"}, {"127.0.0.1"});
  morv_ir::TlsConfig tls;
  tls.certificates = {{cert.cert.string(), cert.key.string()}};
  constexpr std::string_view kProxied =
      "PROXY TCP4 192.0.2.7 127.0.0.1 40000 80\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n";
  struct Case {
    const char* name;
    bool tls;
    bool proxy_header;
  };
  for (const Case& c : {Case{"plain", false, false}, Case{"tls", true, false},
                        Case{"proxy header", false, true}}) {
    Capture capture;
    const std::uint16_t port = morv_testing::reserved_port();
    auto cfg = std::make_shared<morv_ir::IrConfig>(
        *config({port}, "hello", c.tls ? std::optional(tls) : std::nullopt));
    if (c.proxy_header) {
      cfg->listeners[0].proxy_protocol = morv_ir::ProxyProtocol::V1;
      cfg->listeners[0].proxy_trusted = {*morv_ir::IpCidr::parse("127.0.0.0/8")};
    }
    const auto before = taken_by_worker();
    Dataplane dp(kThreads);
    ASSERT_TRUE(dp.apply(cfg)) << c.name;
    ASSERT_TRUE(wait_event(capture, "listening", port)) << c.name;
    std::vector<std::unique_ptr<morv_testing::RawClient>> plain;
    std::vector<std::unique_ptr<LateTls>> secure;
    for (std::size_t i = 0; i < kClients; ++i) {
      std::string answer;
      if (c.tls) {
        secure.push_back(std::make_unique<LateTls>(port));
        ASSERT_TRUE(secure.back()->handshake("\x08http/1.1")) << c.name << " client " << i;
        ASSERT_TRUE(secure.back()->send(kGetSlash)) << c.name << " client " << i;
        answer = secure.back()->read_until(
            [](std::string_view got) { return got.find("\r\n\r\nhello") != got.npos; });
      } else {
        plain.push_back(std::make_unique<morv_testing::RawClient>(port));
        plain.back()->send(c.proxy_header ? kProxied : kGetSlash);
        const auto responses = plain.back()->read_responses(1);
        if (!responses.empty()) answer = responses[0];
      }
      ASSERT_EQ(morv_testing::status_of(answer), 200) << c.name << " client " << i << ": "
                                                      << answer;
    }
    const auto after = taken_by_worker();
    std::uint64_t least = kClients;
    std::uint64_t most = 0;
    std::uint64_t total = 0;
    std::string spread;
    for (std::size_t worker = 0; worker < kThreads; ++worker) {
      const auto now = after.find(worker);
      const auto then = before.find(worker);
      const std::uint64_t taken = (now == after.end() ? 0 : now->second) -
                                  (then == before.end() ? 0 : then->second);
      least = std::min(least, taken);
      most = std::max(most, taken);
      total += taken;
      spread += " " + std::to_string(taken);
    }
    EXPECT_EQ(total, kClients) << c.name << ":" << spread;
    EXPECT_LE(most - least, morv_proxy::server::conn::kSpreadMargin) << c.name << ":" << spread;
  }
}

// Whether `bytes`, read from an HTTP/2 server after the client preface, hold a GOAWAY frame.
bool holds_goaway(std::string_view bytes) {
  for (std::size_t at = 0; at + 9 <= bytes.size();) {
    const auto byte = [&](std::size_t i) {
      return std::size_t{static_cast<unsigned char>(bytes[i])};
    };
    const std::size_t length = (byte(at) << 16) | (byte(at + 1) << 8) | byte(at + 2);
    if (bytes[at + 3] == 0x7) return true;
    at += 9 + length;
  }
  return false;
}

// A plain listener and a TLS one offering h2 and http/1.1.
std::shared_ptr<const morv_ir::IrConfig> drain_config(
    std::uint16_t plain, std::uint16_t secure, const morv_testing::pki::Material& cert,
    const std::function<void(morv_ir::Globals&)>& globals = {}) {
  const morv_ir::TlsConfig tls = h2_tls(cert);
  morv_testing::IrBuilder b;
  if (globals) globals(b.globals());
  std::vector<std::uint64_t> listeners = {b.listener(plain), b.listener(secure, tls)};
  b.config().listeners.back().protocols.h2 = true;
  b.returns(b.server(listeners, {"a"}), "/", 200, "hello");
  return b.build();
}

// Connections that the old generation holds when a change starts its drain, but that have no
// request to finish: a TLS handshake or a request head not complete yet. A handshake that
// completes after the drain began starts drained; one that does not come, like a head that
// stays half-sent, is closed at once rather than holding the drain to its limit.
TEST(DataplaneTsan, ConnectionsWithoutARequestWhenTheDrainBeginsAreDrainedAtOnce) {
  Capture capture;
  morv_testing::pki::Pki pki;
  const auto cert = pki.server("server", {"localhost"}, {"127.0.0.1"});
  const std::uint16_t plain = morv_testing::reserved_port();
  const std::uint16_t secure = morv_testing::reserved_port();
  Dataplane dp;
  ASSERT_TRUE(dp.apply(drain_config(plain, secure, cert)));
  ASSERT_TRUE(wait_event(capture, "listening", plain));
  ASSERT_TRUE(wait_event(capture, "listening", secure));

  // A change that starts a new generation, and with it the drain of the one serving.
  std::uint64_t workers = 1;
  const auto change = [&] {
    capture.clear();
    const auto tune = [count = ++workers](morv_ir::Globals& g) {
      g.worker_processes = morv_ir::WorkerCount::Fixed{count};
    };
    ASSERT_TRUE(dp.apply(drain_config(plain, secure, cert, tune)));
    ASSERT_TRUE(
        capture.wait_for([](const Record& r) { return r.message == "generation draining"; }, 20s));
  };

  LateTls http1(secure);
  LateTls h2(secure);
  ASSERT_TRUE(accepted_all(secure));
  change();

  // Its first answer says that the connection closes, and it does.
  ASSERT_TRUE(http1.handshake("\x08http/1.1"));
  ASSERT_TRUE(http1.send(kGetSlash));
  const std::string answered = http1.read_until([](std::string_view) { return false; });
  EXPECT_TRUE(http1.ended());
  EXPECT_EQ(morv_testing::status_of(answered), 200) << answered;
  EXPECT_EQ(morv_testing::header_of(answered, "connection"), "close") << answered;

  // Told GOAWAY without having to ask anything.
  ASSERT_TRUE(h2.handshake("\x02h2"));
  ASSERT_TRUE(h2.send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                      std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9)));
  const std::string frames = h2.read_until(holds_goaway);
  EXPECT_TRUE(holds_goaway(frames)) << frames.size() << " bytes, ended " << h2.ended();

  // Neither a silent connection nor a half-sent head waits for its header timeout (60 s) or the
  // drain limit (30 s).
  morv_testing::RawClient silent(secure);
  morv_testing::RawClient half(plain);
  half.send("GET / HTTP/1.1\r\nHost: a\r\n");
  ASSERT_TRUE(accepted_all(secure));
  ASSERT_TRUE(accepted_all(plain));
  change();
  EXPECT_TRUE(silent.closed(10s));
  EXPECT_TRUE(half.closed(10s));
}

// Whether `bytes`, read from an HTTP/2 server, hold a whole frame for which `match(type, flags,
// stream)` holds.
bool holds_frame(std::string_view bytes,
                 const std::function<bool(int, int, std::uint32_t)>& match) {
  const auto byte = [&](std::size_t i) {
    return std::size_t{static_cast<unsigned char>(bytes[i])};
  };
  for (std::size_t at = 0; at + 9 <= bytes.size();) {
    const std::size_t length = (byte(at) << 16) | (byte(at + 1) << 8) | byte(at + 2);
    if (at + 9 + length > bytes.size()) break;
    const auto stream = static_cast<std::uint32_t>(
        ((byte(at + 5) & 0x7f) << 24) | (byte(at + 6) << 16) | (byte(at + 7) << 8) | byte(at + 8));
    if (match(static_cast<int>(byte(at + 3)), static_cast<int>(byte(at + 4)), stream)) return true;
    at += 9 + length;
  }
  return false;
}

// An HTTP/2 client on a TLS connection that negotiated h2: GET / with Host "a", one stream after
// the other. Keeps every byte the server sent after its preface.
class H2Get {
 public:
  explicit H2Get(LateTls& tls) : tls_(tls) {}

  // The preface, then the settings acknowledged once the server's have come.
  bool start() {
    if (!tls_.send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                   std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9))) {
      return false;
    }
    const bool settings =
        read([](int type, int flags, std::uint32_t) { return type == 0x4 && (flags & 0x1) == 0; });
    return settings && tls_.send(std::string("\x00\x00\x00\x04\x01\x00\x00\x00\x00", 9));
  }
  // Asks on the next stream; whether its answer ended.
  bool get() {
    const std::uint32_t id = next_;
    next_ += 2;
    // :method GET, :scheme https, :path /, :authority "a" (literal, not indexed).
    const std::string block(
        "\x82\x87\x84\x01\x01"
        "a",
        6);
    std::string frame("\x00\x00\x06\x01\x05", 5);
    for (int shift = 24; shift >= 0; shift -= 8) {
      frame.push_back(static_cast<char>((id >> shift) & 0xff));
    }
    if (!tls_.send(frame + block)) return false;
    return read([id](int type, int flags, std::uint32_t stream) {
      return stream == id && (type == 0x0 || type == 0x1) && (flags & 0x1) != 0;
    });
  }
  bool goaway_came() {
    return read([](int type, int, std::uint32_t) { return type == 0x7; });
  }
  const std::string& received() const noexcept { return received_; }

 private:
  bool read(const std::function<bool(int, int, std::uint32_t)>& match) {
    const auto enough = [&](std::string_view fresh) {
      return holds_frame(received_ + std::string(fresh), match);
    };
    received_ += tls_.read_until(enough);
    return holds_frame(received_, match);
  }

  LateTls& tls_;
  std::string received_;
  std::uint32_t next_ = 1;
};

// One HTTP/1.1 answer read over `tls`.
std::string h1_answer(LateTls& tls) {
  return tls.read_until(
      [](std::string_view got) { return morv_testing::response_length(got).has_value(); });
}

// Waits until a connection to `port` is refused: nothing listens on it any more.
bool refused(std::uint16_t port) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    const int err = errno;
    ::close(fd);
    if (r != 0 && err == ECONNREFUSED) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// A change that adds or removes a listener leaves the connections of the other listeners alone:
// an HTTP/1.1 keep-alive connection and an HTTP/2 one stay open and are served by the
// configuration in force, never told GOAWAY or "connection: close". The added listener serves;
// the removed one stops accepting and drains its own connections: an idle one closes, an HTTP/2
// one is told GOAWAY, a request in flight gets its whole answer.
TEST(DataplaneTsan, ListenersAddedOrRemovedLeaveTheConnectionsOfTheOthersOpen) {
  Capture capture;
  HeldPeer peer(large_body());
  morv_testing::pki::Pki pki;
  const auto cert = pki.server("server", {"localhost"}, {"127.0.0.1"});
  const morv_ir::TlsConfig tls = h2_tls(cert);
  const std::uint16_t kept = morv_testing::reserved_port();
  const std::uint16_t other = morv_testing::reserved_port();
  Dataplane dp;
  ASSERT_TRUE(dp.apply(held_config({kept}, "one", peer.port(), tls, true)));
  ASSERT_TRUE(wait_event(capture, "listening", kept));

  LateTls http1(kept);
  ASSERT_TRUE(http1.handshake("\x08http/1.1"));
  LateTls http2(kept);
  ASSERT_TRUE(http2.handshake("\x02h2"));
  H2Get h2(http2);
  ASSERT_TRUE(h2.start());
  // The same two connections answer again, with the body of the configuration in force.
  const auto served = [&](std::string_view body, std::string_view when) {
    ASSERT_TRUE(http1.send(kGetSlash)) << when;
    const std::string answer = h1_answer(http1);
    EXPECT_EQ(morv_testing::status_of(answer), 200) << when << ": " << answer;
    EXPECT_EQ(morv_testing::body_of(answer), body) << when;
    EXPECT_NE(morv_testing::header_of(answer, "connection"), "close") << when;
    const std::size_t before = h2.received().size();
    ASSERT_TRUE(h2.get()) << when;
    EXPECT_NE(h2.received().find(body, before), std::string::npos) << when;
    EXPECT_FALSE(holds_goaway(h2.received())) << when;
  };
  served("one", "at first");

  ASSERT_TRUE(dp.apply(held_config({kept, other}, "two", peer.port(), tls, true)));
  ASSERT_TRUE(wait_event(capture, "listening", other));
  served("two", "after a listener was added");

  LateTls idle(other);
  ASSERT_TRUE(idle.handshake("\x08http/1.1"));
  ASSERT_TRUE(idle.send(kGetSlash));
  EXPECT_EQ(morv_testing::body_of(h1_answer(idle)), "two");
  LateTls gone_tls(other);
  ASSERT_TRUE(gone_tls.handshake("\x02h2"));
  H2Get gone(gone_tls);
  ASSERT_TRUE(gone.start());
  ASSERT_TRUE(gone.get());
  LateTls in_flight(other);
  ASSERT_TRUE(in_flight.handshake("\x08http/1.1"));
  ASSERT_TRUE(in_flight.send("GET /held/ HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(peer.wait_request());

  ASSERT_TRUE(dp.apply(held_config({kept}, "three", peer.port(), tls, true)));
  EXPECT_TRUE(gone.goaway_came());
  idle.read_until([](std::string_view) { return false; });
  EXPECT_TRUE(idle.ended());
  peer.release();
  const std::string answered = in_flight.read_until([](std::string_view) { return false; });
  EXPECT_TRUE(in_flight.ended());
  EXPECT_EQ(morv_testing::status_of(answered), 200);
  EXPECT_EQ(morv_testing::header_of(answered, "connection"), "close");
  EXPECT_EQ(morv_testing::body_of(answered), large_body());
  EXPECT_TRUE(refused(other));
  served("three", "after a listener was removed");
  EXPECT_EQ(dp.generation(), 1u);
}

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(
      std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

// Times `needle` occurs in `text`.
std::size_t occurrences(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// A client that asks for a file on many HTTP/2 streams and opens none of their windows: the
// streams wait for the send timeout, and must not hold a descriptor each meanwhile, or a few such
// clients would leave the process none to accept with.
TEST(DataplaneTsan, StalledHttp2StreamsDoNotHoldADescriptorEach) {
  constexpr std::size_t kStreams = 100;
  Capture capture;
  morv_testing::TempDir files;
  files.write("files/big.bin", std::string(1 << 20, 'x'));
  morv_testing::pki::Pki pki;
  const auto cert = pki.server("server", {"localhost"}, {"127.0.0.1"});
  const morv_ir::TlsConfig tls = h2_tls(cert);
  const std::uint16_t port = morv_testing::reserved_port();
  morv_testing::IrBuilder b;
  const auto listener = b.listener(port, tls);
  b.config().listeners[listener].protocols.h2 = true;
  morv_ir::phase::ContentHandler::StaticFiles serve{
      morv_ir::var::Template::literal(files.path().string()), false, {}, false};
  b.location(b.server({listener}, {"a"}), "/files/", morv_ir::phase::ContentHandler{serve});
  Dataplane dp;
  ASSERT_TRUE(dp.apply(b.build()));
  ASSERT_TRUE(wait_event(capture, "listening", port));

  const std::size_t before = open_descriptors();
  morv_testing::Child client =
      morv_testing::Child::spawn({"nghttp", "-v", "-n", "-w", "0", "-m", std::to_string(kStreams),
                                  "https://127.0.0.1:" + std::to_string(port) + "/files/big.bin"});
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (occurrences(client.output(), ":status: 200") < kStreams &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(occurrences(client.output(), ":status: 200"), kStreams) << client.output();
  const std::size_t during = open_descriptors();
  EXPECT_LT(during, before + 24) << "descriptors before " << before << ", with the streams open "
                                 << during;
}

// An HTTP/2 stream whose window stays closed on a proxied body: the upstream is not read ahead
// for it (it would pin the body's bytes in memory, stream after stream), and is held back by its
// own socket instead.
TEST(DataplaneTsan, ProxiedBodyOfAStalledHttp2StreamIsNotReadAhead) {
  Capture capture;
  HeldPeer peer(std::string(8 << 20, 'x'));
  morv_testing::pki::Pki pki;
  const auto cert = pki.server("server", {"localhost"}, {"127.0.0.1"});
  const morv_ir::TlsConfig tls = h2_tls(cert);
  const std::uint16_t port = morv_testing::reserved_port();
  Dataplane dp;
  ASSERT_TRUE(dp.apply(held_config({port}, "x", peer.port(), tls, true)));
  ASSERT_TRUE(wait_event(capture, "listening", port));

  morv_testing::Child client = morv_testing::Child::spawn(
      {"nghttp", "-v", "-n", "-w", "0", "https://127.0.0.1:" + std::to_string(port) + "/held/"});
  ASSERT_TRUE(peer.wait_request()) << client.output();
  peer.release();
  ASSERT_TRUE(client.wait_output(":status: 200", 20s)) << client.output();
  // What the proxy has read: what reached its socket less what waits there unread. Sampled for a
  // while, since reading ahead would go on after the head was sent.
  std::size_t most = 0;
  for (int i = 0; i < 20; ++i) {
    const std::size_t delivered = peer.delivered();
    const std::size_t unread = receive_queue(peer.port(), "01", true).value_or(0);
    most = std::max(most, delivered - std::min(delivered, unread));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LT(most, 128u * 1024) << "bytes of the body read from the upstream";
}

world::CertPem pem_of(const morv_testing::pki::Material& m) {
  world::CertPem pem;
  pem.cert.assign(m.cert_pem.begin(), m.cert_pem.end());
  pem.key.assign(m.key_pem.begin(), m.key_pem.end());
  return pem;
}

std::string serial_of_file(const std::filesystem::path& cert) {
  return morv_testing::run({"openssl", "x509", "-noout", "-serial", "-in", cert.string()}).output;
}

std::string served_serial(std::uint16_t port) {
  return morv_testing::run({"sh", "-c",
                            "openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                                " </dev/null 2>/dev/null | openssl x509 -noout -serial"})
      .output;
}

// A renewal is a Secret whose content changes under the same name: the controller's pass writes
// the files again, and the listener serves the new pair without closing what is open.
TEST(DataplaneTsan, RenewedCertificateIsServedWhileEarlierConnectionsGoOn) {
  Capture capture;
  morv_testing::pki::Pki pki;
  const auto first = pki.server("first", {"localhost"}, {"127.0.0.1"});
  const auto second = pki.server("second", {"localhost"}, {"127.0.0.1"});
  morv_testing::TempDir dir;
  const std::string base = (dir.path() / "certs" / "default_edge").string();
  morv_ir::TlsConfig tls;
  tls.certificates = {{base + ".crt", base + ".key"}};
  const std::uint16_t port = morv_testing::reserved_port();
  const auto config_for = [&](std::vector<std::uint16_t> ports) {
    morv_testing::IrBuilder b;
    std::vector<std::uint64_t> listeners;
    for (const std::uint16_t p : ports) listeners.push_back(b.listener(p, tls));
    const auto s = b.server(listeners, {"a"});
    b.returns(s, "/", 200, "hello");
    b.returns(s, "/again", 200, "again");
    return b.build()->clone();
  };
  const morv_ir::IrConfig config = config_for({port});

  Dataplane dp;
  std::shared_ptr<const morv_ir::IrConfig> last;
  const auto pass_with = [&](const morv_ir::IrConfig& with, world::CertPem pem) {
    lower::Lowered lowered;
    lowered.config = with.clone();
    lowered.certs = {{base, std::move(pem)}};
    return controller::write_certificates(lowered).empty() &&
           controller::program(dp, last, lowered).has_value();
  };
  const auto pass = [&](world::CertPem pem) { return pass_with(config, std::move(pem)); };
  ASSERT_TRUE(pass(pem_of(first)));
  ASSERT_TRUE(wait_event(capture, "listening", port));
  ASSERT_TRUE(serial_of_file(first.cert).starts_with("serial="));
  ASSERT_NE(serial_of_file(first.cert), serial_of_file(second.cert));
  ASSERT_EQ(served_serial(port), serial_of_file(first.cert));

  morv_testing::Child earlier = morv_testing::Child::spawn(
      {"openssl", "s_client", "-quiet", "-connect", "127.0.0.1:" + std::to_string(port)},
      morv_testing::SpawnOptions{.stdin_pipe = true});
  earlier.write_stdin("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(earlier.wait_output("hello", 20s)) << earlier.output();

  ASSERT_TRUE(pass(pem_of(second)));
  EXPECT_TRUE(wait_event(capture, "listener certificate reloaded", port));
  EXPECT_EQ(served_serial(port), serial_of_file(second.cert));
  EXPECT_EQ(dp.generation(), 1u);

  // A pair that does not load leaves the renewed one serving, and says why.
  world::CertPem broken = pem_of(first);
  broken.key.assign({'n', 'o', ' ', 'k', 'e', 'y'});
  capture.clear();
  ASSERT_TRUE(pass(std::move(broken)));
  const auto refused = capture.find("listener certificate not reloaded");
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->field("err").value_or("").find("no private key found"), std::string::npos);
  EXPECT_EQ(served_serial(port), serial_of_file(second.cert));

  // A key of another pair is refused as well, by the refresh and by a listener added with it
  // alike, rather than serving a pair that fails every handshake.
  world::CertPem crossed = pem_of(first);
  crossed.key = pem_of(second).key;
  capture.clear();
  ASSERT_TRUE(pass(crossed));
  const auto mismatch = capture.find("listener certificate not reloaded");
  ASSERT_TRUE(mismatch);
  EXPECT_NE(mismatch->field("err").value_or("").find("private key does not match the certificate"),
            std::string::npos);
  EXPECT_FALSE(capture.find("listener certificate reloaded"));
  EXPECT_EQ(served_serial(port), serial_of_file(second.cert));
  lower::Lowered crossed_listener;
  crossed_listener.config = config_for({port, morv_testing::reserved_port()}).clone();
  crossed_listener.certs = {{base, crossed}};
  ASSERT_TRUE(controller::write_certificates(crossed_listener).empty());
  const auto added = controller::program(dp, last, crossed_listener);
  ASSERT_FALSE(added);
  EXPECT_NE(added.error().message().find("private key does not match"), std::string::npos)
      << added.error().message();
  EXPECT_EQ(dp.generation(), 1u);
  EXPECT_EQ(served_serial(port), serial_of_file(second.cert));

  // The connection made before the renewal still works.
  earlier.write_stdin("GET /again HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_TRUE(earlier.wait_output("again", 20s)) << earlier.output();
}

}  // namespace
}  // namespace morv_k8s::dataplane
