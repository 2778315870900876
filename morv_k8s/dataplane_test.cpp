#include "morv_k8s/dataplane.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "morv_core/event.hpp"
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

TEST(DataplaneTsan, LiveChangeKeepsGenerationAndConnectionsTheirSnapshot) {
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

  old.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  const auto kept = old.read_responses(1);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(morv_testing::body_of(kept[0]), "hello");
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

constexpr std::string_view kGet = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";

TEST(DataplaneTsan, KeepaliveRequestsEndsTheConnectionOnTheLast) {
  Started s([](morv_ir::Globals& g) { g.keepalive_requests = 3; });
  morv_testing::RawClient client(s.port);
  client.send(std::string(kGet) + std::string(kGet) + std::string(kGet));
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
  first->send(kGet);
  ASSERT_EQ(first->read_responses(1).size(), 1u);
  morv_testing::RawClient second(s.port);
  second.send(kGet);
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
  once.send(kGet);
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

}  // namespace
}  // namespace morv_k8s::dataplane
