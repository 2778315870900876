// The data plane at its connection budget, and what it says when it refuses: idle and slow
// connections give way to a client that sends a request, oldest first; a connection being answered
// never does; and every refusal is counted under its reason and logged.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "morv_core/event.hpp"
#include "morv_k8s/dataplane.hpp"
#include "morv_proxy/refusals.hpp"
#include "morv_proxy/server/conn/budget.hpp"
#include "testing/ir_builder.hpp"
#include "testing/pki.hpp"
#include "testing/raw_client.hpp"
#include "testing/support/client_hello_bytes.hpp"
#include "testing/support/gateway_process_support.hpp"
#include "testing/support/held_backend.hpp"
#include "testing/support/reserved_port.hpp"

namespace morv_k8s::dataplane {
namespace {

using morv_core::event::Capture;
using morv_core::event::Record;
using morv_proxy::refusals::Reason;
using morv_proxy::server::conn::ConnectionBudget;
using morv_testing::HeldBackend;
using namespace std::chrono_literals;

// The process's budget set for one test, and put back after it.
class BudgetOf {
 public:
  explicit BudgetOf(std::size_t limit,
                    std::chrono::steady_clock::duration slow_after = std::chrono::hours(1)) {
    budget().set_limit(limit);
    budget().set_slow_after(slow_after);
  }
  ~BudgetOf() {
    budget().set_limit(limit_);
    budget().set_slow_after(slow_after_);
  }
  BudgetOf(const BudgetOf&) = delete;
  BudgetOf& operator=(const BudgetOf&) = delete;

 private:
  static ConnectionBudget& budget() { return ConnectionBudget::process(); }
  std::size_t limit_ = budget().limit();
  std::chrono::steady_clock::duration slow_after_ = budget().slow_after();
};

// A data plane with one listener: "/" answered "hello", "/held/" proxied to `backend_port`
// (when given) with request bodies of at most 16 bytes. One worker thread unless told: the
// connections are then accepted in the order the test opens them, which the order of closing
// that these tests check follows.
struct LimitedPlane {
  Capture capture;
  std::uint16_t port = morv_testing::reserved_port();
  Dataplane dp;

  explicit LimitedPlane(std::optional<std::uint16_t> backend_port = {},
                        std::optional<morv_ir::TlsConfig> tls = {},
                        const std::function<void(morv_ir::Globals&)>& tune = {},
                        std::size_t threads = 1)
      : dp(threads) {
    morv_testing::IrBuilder b;
    if (tune) tune(b.globals());
    const auto s = b.server({b.listener(port, std::move(tls))}, {"a"});
    b.returns(s, "/", 200, "hello");
    b.loopback_upstream(0, "held", backend_port.value_or(1), 0);
    morv_ir::phase::ContentHandler::Proxy proxy;
    proxy.target = morv_ir::phase::ProxyTarget::Upstream{morv_ir::UpstreamRef{0}};
    proxy.pass_request_body = true;
    proxy.http_version_11 = true;
    morv_ir::Location& loc =
        b.location(s, "/held/", morv_ir::phase::ContentHandler{std::move(proxy)});
    loc.limits.proxy_read_timeout_secs = 60;
    loc.limits.client_max_body_size = 16;
    EXPECT_TRUE(dp.apply(b.build()));
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    EXPECT_TRUE(capture.wait_for(
        [&](const Record& r) { return r.message == "listening" && r.field("addr") == addr; }, 20s));
  }

  // A line for `reason` was logged.
  bool logged(Reason reason) const {
    const std::string label(morv_proxy::refusals::label(reason));
    return capture.wait_for([&](const Record& r) { return r.field("reason") == label; }, 20s);
  }
};

constexpr std::string_view kPlainGet = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";

// A client on a connection of its own that has been answered and stays open.
std::unique_ptr<morv_testing::RawClient> answered_client(std::uint16_t port) {
  auto client = std::make_unique<morv_testing::RawClient>(port);
  client->send(kPlainGet);
  const auto responses = client->read_responses(1);
  EXPECT_EQ(responses.size(), 1u);
  if (!responses.empty()) {
    EXPECT_EQ(morv_testing::status_of(responses[0]), 200);
  }
  return client;
}

// With the budget spent by connections that wait, each new client that sends a request is
// served, and the connection that has waited longest makes room for it: a head begun and not
// ended, then one that sent nothing, while a connection that was answered lately waits on.
TEST(DataplaneLimitsTsan, WaitingConnectionsMakeRoomOldestFirst) {
  const BudgetOf budget(3);
  LimitedPlane s;
  const auto slow_before = morv_proxy::refusals::total(Reason::SlowClose);
  const auto idle_before = morv_proxy::refusals::total(Reason::IdleClose);

  morv_testing::RawClient slow(s.port);
  slow.send("GET / HTTP/1.1\r\nHost: a\r\n");
  morv_testing::RawClient silent(s.port);
  const auto kept = answered_client(s.port);

  const auto first = answered_client(s.port);
  EXPECT_TRUE(slow.closed());
  EXPECT_EQ(morv_proxy::refusals::total(Reason::SlowClose), slow_before + 1);
  EXPECT_TRUE(s.logged(Reason::SlowClose));

  const auto second = answered_client(s.port);
  EXPECT_TRUE(silent.closed());
  EXPECT_EQ(morv_proxy::refusals::total(Reason::IdleClose), idle_before + 1);
  EXPECT_TRUE(s.logged(Reason::IdleClose));

  kept->send(kPlainGet);
  const auto again = kept->read_responses(1);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(morv_testing::status_of(again[0]), 200);
}

// Near the budget, a connection that has waited past the short time closes as a new one comes,
// before the budget is spent; the younger ones serve on.
TEST(DataplaneLimitsTsan, NearTheBudgetConnectionsThatWaitTooLongClose) {
  const BudgetOf budget(8, std::chrono::steady_clock::duration::zero());
  LimitedPlane s;
  std::vector<std::unique_ptr<morv_testing::RawClient>> waiting;
  for (int i = 0; i < 7; ++i) waiting.push_back(std::make_unique<morv_testing::RawClient>(s.port));
  const auto client = answered_client(s.port);
  EXPECT_TRUE(waiting[0]->closed());
  waiting[1]->send(kPlainGet);
  const auto served = waiting[1]->read_responses(1);
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(morv_testing::status_of(served[0]), 200);
}

// A connection whose request is being answered is never closed to make room: with every place
// taken by such, a new connection is refused, counted and logged; once one of them waits for its
// next request, it gives way.
TEST(DataplaneLimitsTsan, ConnectionsBeingAnsweredKeepTheirPlace) {
  const BudgetOf budget(2);
  HeldBackend backend;
  LimitedPlane s(backend.port());
  const auto refused_before = morv_proxy::refusals::total(Reason::ConnectionBudget);

  std::vector<std::unique_ptr<morv_testing::RawClient>> answered;
  for (int i = 0; i < 2; ++i) {
    answered.push_back(std::make_unique<morv_testing::RawClient>(s.port));
    answered.back()->send("GET /held/ HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(backend.take_request()) << i;
  }
  for (int i = 0; i < 3; ++i) {
    morv_testing::RawClient refused(s.port);
    refused.send(kPlainGet);
    EXPECT_EQ(refused.read_to_close(), "") << i;
    EXPECT_TRUE(refused.closed()) << i;
  }
  EXPECT_EQ(morv_proxy::refusals::total(Reason::ConnectionBudget), refused_before + 3);
  ASSERT_TRUE(s.logged(Reason::ConnectionBudget));
  // At most one line a second: the lines and the refusals they stand for add up to no more than
  // were made.
  std::uint64_t said = 0;
  for (const Record& r : s.capture.records()) {
    if (r.field("reason") != "connection_budget") continue;
    EXPECT_EQ(r.level, morv_core::event::Level::Warn);
    said += 1 + std::stoull(std::string(r.field("suppressed").value_or("0")));
  }
  EXPECT_LE(said, 3u);

  backend.answer(0);
  const auto held = answered[0]->read_responses(1);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(morv_testing::body_of(held[0]), "held");
  // The upstream ended its connection, not the client's: the client's waits for its next
  // request now, and makes room.
  const auto next = answered_client(s.port);
  EXPECT_TRUE(answered[0]->closed());
}

// A connection told to close to make room goes, even when its request arrives before it has
// closed: a burst of clients that each send a request at once never has more requests answered
// at the same time than the budget has places. Each client is either served (its request held at
// the backend) or closed; the served ones are counted once every client is one or the other.
TEST(DataplaneLimitsTsan, ConnectionsToldToCloseGoEvenWhenTheirRequestArrives) {
  constexpr std::size_t kPlaces = 4;
  constexpr std::size_t kClients = 48;
  const BudgetOf budget(kPlaces);
  HeldBackend backend;
  LimitedPlane s(backend.port());
  std::vector<std::unique_ptr<morv_testing::RawClient>> clients;
  for (std::size_t i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<morv_testing::RawClient>(s.port));
    clients.back()->send("GET /held/ HTTP/1.1\r\nHost: a\r\n\r\n");
  }
  // The backend takes what reaches it on a thread of its own, while the clients that the data
  // plane closes are counted here.
  std::atomic<std::size_t> served = 0;
  std::atomic<bool> done = false;
  std::thread taker([&] {
    while (!done.load() && backend.take_request()) served.fetch_add(1);
  });
  std::vector<bool> closed(kClients, false);
  std::size_t closed_count = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (closed_count + served.load() < kClients && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> fds;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < kClients; ++i) {
      if (closed[i]) continue;
      fds.push_back({clients[i]->fd(), POLLIN | POLLRDHUP, 0});
      which.push_back(i);
    }
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (std::size_t j = 0; j < fds.size(); ++j) {
      if (fds[j].revents == 0) continue;
      char byte;
      if (::recv(fds[j].fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) {
        closed[which[j]] = true;
        ++closed_count;
      }
    }
  }
  EXPECT_EQ(closed_count + served.load(), kClients);
  EXPECT_LE(served.load(), kPlaces);
  done = true;
  // Wakes the taker from its wait for a next request.
  clients.clear();
  { morv_testing::RawClient wake(backend.port()); wake.send("GET / HTTP/1.1\r\n\r\n"); }
  taker.join();
}

// With the budget spent by connections that wait on several worker threads, a client that sends
// a request is served whichever thread accepts it: a thread with no waiting connection of its own
// has another close its oldest.
TEST(DataplaneLimitsTsan, WaitingConnectionsOfOtherThreadsMakeRoom) {
  const BudgetOf budget(4);
  LimitedPlane s({}, {}, {}, 4);
  const auto idle_before = morv_proxy::refusals::total(Reason::IdleClose);
  const auto refused_before = morv_proxy::refusals::total(Reason::ConnectionBudget);
  std::vector<std::unique_ptr<morv_testing::RawClient>> silent;
  for (int i = 0; i < 4; ++i) silent.push_back(std::make_unique<morv_testing::RawClient>(s.port));
  ASSERT_TRUE(morv_testing::gateway_process::eventually(
      [] { return morv_proxy::server::conn::waiting_connections() == 4; }, 20s));
  // Each served client leaves; at most three of the four waiting ones are needed, so that one
  // always waits to make room for the next.
  for (int i = 0; i < 3; ++i) {
    const auto client = answered_client(s.port);
  }
  // Counted, not looked for in the log: its line goes out at most once a second for the
  // process, and a test before this one in the same process may have had that second's. A
  // connection of another thread is closed by that thread, after the client it made room for
  // may already have been answered.
  EXPECT_TRUE(morv_testing::gateway_process::eventually(
      [&] { return morv_proxy::refusals::total(Reason::IdleClose) >= idle_before + 1; }, 20s));
  EXPECT_EQ(morv_proxy::refusals::total(Reason::ConnectionBudget), refused_before);
}

// A connection that cannot be accepted for want of descriptors waits in the listen queue: each
// failed attempt is counted, said at most once a second, and the connection is served once a
// descriptor is free again.
TEST(DataplaneLimitsTsan, ConnectionsThatCannotBeAcceptedWaitAndAreCounted) {
#if defined(__SANITIZE_ADDRESS__)
  // The test takes every descriptor of its own process. UndefinedBehaviorSanitizer, built beside
  // AddressSanitizer, checks whether memory can be read through a pipe, so with no descriptor
  // left it takes live objects for invalid ones and stops the test; the ThreadSanitizer build
  // runs it.
  GTEST_SKIP() << "needs a sanitizer runtime that opens no descriptors of its own";
#endif
  LimitedPlane s;
  const auto before = morv_proxy::refusals::total(Reason::AcceptFailed);
  // Opened while descriptors can be had, connected once none can.
  std::vector<int> sockets;
  for (int i = 0; i < 2; ++i) sockets.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  {
    // Every descriptor below the lowest free one is taken: a limit there leaves none.
    const int lowest = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(s.port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool sent = true;
    for (const int fd : sockets) {
      sent = sent && ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
             ::send(fd, kPlainGet.data(), kPlainGet.size(), MSG_NOSIGNAL) ==
                 static_cast<ssize_t>(kPlainGet.size());
    }
    // Two attempts at least: the connection stayed queued after the first failed.
    const bool counted = morv_testing::gateway_process::eventually(
        [&] { return morv_proxy::refusals::total(Reason::AcceptFailed) >= before + 2; }, 20s);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(sent);
    ASSERT_TRUE(counted);
  }
  for (const int fd : sockets) {
    std::string got;
    while (!morv_testing::response_length(got)) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20'000) != 1) break;
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(morv_testing::status_of(got), 200) << got;
    ::close(fd);
  }
  ASSERT_TRUE(s.logged(Reason::AcceptFailed));
  const std::uint64_t failed = morv_proxy::refusals::total(Reason::AcceptFailed) - before;
  std::uint64_t said = 0;
  for (const Record& r : s.capture.records()) {
    if (r.field("reason") != "accept_failed") continue;
    EXPECT_EQ(r.level, morv_core::event::Level::Error);
    EXPECT_EQ(r.field("err"), "Too many open files") << r.message;
    said += 1 + std::stoull(std::string(r.field("suppressed").value_or("0")));
  }
  EXPECT_LE(said, failed);
}

// Heads that take too long, and heads and bodies over the limits, are counted under their
// reasons and logged; a kept-alive connection that the client leaves idle until its timer ends
// is no refusal.
TEST(DataplaneLimitsTsan, RefusedRequestsAreCountedByReason) {
  LimitedPlane s({}, {}, [](morv_ir::Globals& g) {
    g.client_header_timeout_secs = 1;
    g.keepalive_timeout_secs = 1;
  });
  struct Row {
    const char* name;
    std::string send;
    int status;  // 0: closed without an answer
    std::optional<Reason> reason;
  };
  const std::vector<Row> rows = {
      {"head never ended", "GET / HTTP/1.1\r\nHost: a\r\n", 0, Reason::HeaderTimeout},
      {"nothing sent", "", 0, Reason::HeaderTimeout},
      {"kept alive and left idle", std::string(kPlainGet), 200, std::nullopt},
      {"target too long", "GET /" + std::string(70'000, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n", 414,
       Reason::Status414},
      {"header fields too large",
       "GET / HTTP/1.1\r\nHost: a\r\nx: " + std::string(420'000, 'b') + "\r\n\r\n", 431,
       Reason::Status431},
      {"body too large",
       "POST /held/ HTTP/1.1\r\nHost: a\r\ncontent-length: 17\r\n\r\n" + std::string(17, 'c'), 413,
       Reason::Status413},
  };
  for (const Row& row : rows) {
    const auto before = morv_proxy::refusals::totals();
    s.capture.clear();
    morv_testing::RawClient client(s.port);
    if (!row.send.empty()) client.send(row.send);
    const std::string got = client.read_to_close(30s);
    EXPECT_EQ(morv_testing::status_of(got), row.status) << row.name;
    const auto after = morv_proxy::refusals::totals();
    for (std::size_t i = 0; i < after.size(); ++i) {
      const bool counted = row.reason && static_cast<std::size_t>(*row.reason) == i;
      EXPECT_EQ(after[i] - before[i], counted ? 1u : 0u)
          << row.name << ": " << morv_proxy::refusals::label(static_cast<Reason>(i));
    }
    if (row.reason) {
      EXPECT_TRUE(s.logged(*row.reason)) << row.name;
    }
  }
}

// A TLS handshake under way holds a place like a head under way: a client that never completes
// it makes room for one that sends a request, and one left alone ends at the header timeout,
// counted.
TEST(DataplaneLimitsTsan, PendingHandshakesMakeRoomAndTimeOut) {
  morv_testing::pki::Pki pki;
  const auto cert = pki.server("server", {"localhost"}, {"127.0.0.1"});
  morv_ir::TlsConfig tls;
  tls.certificates = {{cert.cert.string(), cert.key.string()}};
  tls.alpn = {"http/1.1"};
  const BudgetOf budget(1);
  LimitedPlane s({}, tls, [](morv_ir::Globals& g) { g.client_header_timeout_secs = 1; });
  const auto slow_before = morv_proxy::refusals::total(Reason::SlowClose);
  const auto timeout_before = morv_proxy::refusals::total(Reason::HandshakeTimeout);

  morv_testing::RawClient pending(s.port);
  pending.send("\x16\x03\x01");
  morv_testing::RawClient next(s.port);
  EXPECT_TRUE(pending.closed());
  EXPECT_EQ(morv_proxy::refusals::total(Reason::SlowClose), slow_before + 1);
  EXPECT_TRUE(next.closed(30s));
  EXPECT_EQ(morv_proxy::refusals::total(Reason::HandshakeTimeout), timeout_before + 1);
  EXPECT_TRUE(s.logged(Reason::HandshakeTimeout));
}

// A relayed TLS stream whose ClientHello is not whole within the header timeout is closed and
// counted under a reason of its own; a client that leaves in the middle of it is not counted.
TEST(DataplaneLimitsTsan, ClientHellosOfRelayedStreamsNotCompleteInTimeAreCounted) {
  Capture capture;
  const std::uint16_t port = morv_testing::reserved_port();
  morv_testing::IrBuilder b;
  b.globals().client_header_timeout_secs = 1;
  const std::uint64_t listener = b.listener(port);
  b.config().listeners[listener].protocols = {.tls_passthrough = true};
  const auto server = b.server({listener});
  // Never reached: no ClientHello comes whole.
  b.loopback_upstream(0, "relayed", 1);
  morv_ir::StreamRoute route;
  route.names = {morv_ir::ServerName::Exact{"relay.test"}};
  route.upstream = morv_ir::UpstreamRef{0};
  b.config().servers[server].stream_routes.push_back(std::move(route));
  Dataplane dp(1);
  ASSERT_TRUE(dp.apply(b.build()));
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(capture.wait_for(
      [&](const Record& r) { return r.message == "listening" && r.field("addr") == addr; }, 20s));
  const std::string hello = morv_testing::openssl_client_hello("relay.test");
  const auto before = morv_proxy::refusals::total(Reason::ClientHelloTimeout);

  {
    morv_testing::RawClient left(port);
    left.send(hello.substr(0, hello.size() / 2));
    left.shutdown_send();
    EXPECT_TRUE(left.closed(30s));
  }
  EXPECT_EQ(morv_proxy::refusals::total(Reason::ClientHelloTimeout), before);

  morv_testing::RawClient slow(port);
  slow.send(hello.substr(0, hello.size() / 2));
  EXPECT_TRUE(slow.closed(30s));
  EXPECT_EQ(morv_proxy::refusals::total(Reason::ClientHelloTimeout), before + 1);
  const std::string label(morv_proxy::refusals::label(Reason::ClientHelloTimeout));
  EXPECT_TRUE(capture.wait_for([&](const Record& r) { return r.field("reason") == label; }, 20s));
}

}  // namespace
}  // namespace morv_k8s::dataplane
