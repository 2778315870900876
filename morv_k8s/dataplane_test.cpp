#include "morv_k8s/dataplane.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "morv_core/event.hpp"
#include "morv_k8s/controller/program.hpp"
#include "testing/ir_builder.hpp"
#include "testing/pki.hpp"
#include "testing/process.hpp"
#include "testing/raw_client.hpp"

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
  const std::uint16_t plain = morv_testing::free_port();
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
  const std::uint16_t secure = morv_testing::free_port();
  ASSERT_TRUE(dp.apply(config({secure}, "hello", tls)));
  ASSERT_TRUE(wait_event(capture, "listening", secure));
  const auto t = morv_testing::run({"curl", "-s", "-i", "--cacert", pki.root().cert.string(),
                                    "https://127.0.0.1:" + std::to_string(secure) + "/"});
  EXPECT_EQ(t.status, 0) << t.output;
  EXPECT_NE(t.output.find("\r\n\r\nhello"), std::string::npos) << t.output;
  EXPECT_EQ(dp.generation(), 2u);
}

TEST(DataplaneTsan, LiveChangeKeepsGenerationAndRoutesOpenConnectionsByTheNewSnapshot) {
  Capture capture;
  const std::uint16_t port = morv_testing::free_port();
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

TEST(DataplaneTsan, ListenerChangeStartsAGenerationAndClosesConnections) {
  Capture capture;
  const std::uint16_t first = morv_testing::free_port();
  const std::uint16_t second = morv_testing::free_port();
  Dataplane dp;
  ASSERT_TRUE(dp.apply(config({first})));
  ASSERT_TRUE(wait_event(capture, "listening", first));
  morv_testing::RawClient open(first);
  open.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_EQ(open.read_responses(1).size(), 1u);

  ASSERT_TRUE(dp.apply(config({second})));
  EXPECT_EQ(dp.generation(), 2u);
  EXPECT_FALSE(capture.find("world applied"));
  EXPECT_TRUE(open.closed());
  ASSERT_TRUE(wait_event(capture, "listening", second));
  EXPECT_EQ(morv_testing::status_of(get(second)), 200);
}

TEST(DataplaneTsan, RefusalsLeaveTheOldGenerationServing) {
  Capture capture;
  Dataplane dp;
  const morv_ir::Endpoint endpoint{};
  const auto before = dp.apply_endpoints("app", std::span(&endpoint, 1));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(), "nothing is serving yet");

  const std::uint16_t port = morv_testing::free_port();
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

// A started data plane with one plain listener, its globals set by `tune`.
struct Started {
  Capture capture;
  std::uint16_t port = morv_testing::free_port();
  Dataplane dp;

  explicit Started(const std::function<void(morv_ir::Globals&)>& tune,
                   std::optional<morv_ir::TlsConfig> tls = {}) {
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

TEST(DataplaneTsan, WorkerConnectionsAdmitsOneAtATime) {
  Started s([](morv_ir::Globals& g) { g.worker_connections = 1; });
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
  std::uint16_t port = morv_testing::free_port();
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

// An upstream that takes one request and answers it only when told, with a large body, so that
// the request stays in flight for as long as a test needs.
class HeldPeer {
 public:
  explicit HeldPeer(std::string body) : body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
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

 private:
  void serve() {
    const int conn = ::accept(fd_, nullptr, nullptr);
    if (conn < 0) return;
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
    for (std::size_t sent = 0; sent < response.size();) {
      const ssize_t n = ::send(conn, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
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
};

// "/" answers `body`; "/held/" goes to the upstream on `peer`. One listener per port, each with
// `tls` when given (offering h2 when `h2`).
std::shared_ptr<const morv_ir::IrConfig> held_config(std::vector<std::uint16_t> ports,
                                                     std::string body, std::uint16_t peer,
                                                     std::optional<morv_ir::TlsConfig> tls = {},
                                                     bool h2 = false) {
  morv_testing::IrBuilder b;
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

// A body large enough to need many writes, with an end that shows it arrived whole.
std::string large_body() { return std::string(1 << 20, 'x') + "END"; }

// What `nghttp -v` printed of the response bodies: it writes each DATA frame's bytes and then a
// line about the frame, so the body's pieces are whatever precedes a frame line's "[".
std::string printed_body(std::string_view out) {
  std::string body;
  while (!out.empty()) {
    const auto end = out.find('\n');
    std::string_view line = out.substr(0, end);
    out = end == std::string_view::npos ? std::string_view() : out.substr(end + 1);
    if (line.starts_with("          ")) continue;  // a frame line's continuation
    body += line.substr(0, line.find('['));
  }
  return body;
}

TEST(DataplaneTsan, NewGenerationTakesTheAddressWhileTheOldOneDrains) {
  Capture capture;
  HeldPeer peer(large_body());
  const std::uint16_t port = morv_testing::free_port();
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

  // A second listener needs a new generation; the first address is served by both.
  capture.clear();
  ASSERT_TRUE(dp.apply(held_config({port, morv_testing::free_port()}, "new", peer.port())));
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
  morv_ir::TlsConfig tls;
  tls.certificates = {{cert.cert.string(), cert.key.string()}};
  tls.alpn = {"h2", "http/1.1"};
  const std::uint16_t port = morv_testing::free_port();
  Dataplane dp;
  ASSERT_TRUE(dp.apply(held_config({port}, "old", peer.port(), tls, true)));
  ASSERT_TRUE(wait_event(capture, "listening", port));

  morv_testing::Child client = morv_testing::Child::spawn(
      {"nghttp", "-v", "https://127.0.0.1:" + std::to_string(port) + "/held/"});
  ASSERT_TRUE(peer.wait_request()) << client.output();
  ASSERT_TRUE(
      dp.apply(held_config({port, morv_testing::free_port()}, "new", peer.port(), tls, true)));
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
  EXPECT_NE(printed_body(out).find(std::string(4096, 'x') + "END"), std::string::npos);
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
  const std::uint16_t port = morv_testing::free_port();
  morv_testing::IrBuilder b;
  const auto s = b.server({b.listener(port, tls)}, {"a"});
  b.returns(s, "/", 200, "hello");
  b.returns(s, "/again", 200, "again");
  const morv_ir::IrConfig config = b.build()->clone();

  Dataplane dp;
  std::shared_ptr<const morv_ir::IrConfig> last;
  const auto pass = [&](world::CertPem pem) {
    lower::Lowered lowered;
    lowered.config = config.clone();
    lowered.certs = {{base, std::move(pem)}};
    return controller::program(dp, last, lowered);
  };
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

  // The connection made before the renewal still works.
  earlier.write_stdin("GET /again HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_TRUE(earlier.wait_output("again", 20s)) << earlier.output();
}

}  // namespace
}  // namespace morv_k8s::dataplane
