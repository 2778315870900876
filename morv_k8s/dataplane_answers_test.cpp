// What clients receive from a running data plane for answers the server makes itself: interim
// statuses, targets with userinfo, header values that cannot go on the wire, the server token,
// redirect targets from decoded paths, connection ids, handshake deadlines and the file-I/O
// threads of a generation.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "morv_core/event.hpp"
#include "morv_k8s/dataplane.hpp"
#include "testing/ir_builder.hpp"
#include "testing/pki.hpp"
#include "testing/process.hpp"
#include "testing/raw_client.hpp"
#include "testing/support/reserved_port.hpp"

namespace morv_k8s::dataplane {
namespace {

using morv_core::event::Capture;
using morv_core::event::Record;
using morv_ir::phase::ContentHandler;
using morv_ir::phase::HeaderOp;
using morv_ir::var::Intrinsic;
using morv_ir::var::Template;
using namespace std::chrono_literals;

// The slot of a built-in variable, interned in the builder's table.
morv_ir::var::VarRef slot(morv_testing::IrBuilder& b, std::string_view name, Intrinsic which) {
  return *b.config().vars.intern(name, morv_ir::var::VarKind{which});
}

// A template of one built-in variable.
Template var(morv_testing::IrBuilder& b, std::string_view name, Intrinsic which) {
  Template t;
  t.push_var(slot(b, name, which));
  return t;
}

// A data plane serving server "a" on a plain listener and on a TLS listener that offers h2 and
// http/1.1; `locations` adds the server's locations, `tune` sets the globals.
struct Site {
  morv_testing::pki::Pki pki;
  morv_testing::pki::Material cert = pki.server("server", {"localhost"}, {"127.0.0.1"});
  morv_testing::TempDir dir;
  Capture capture;
  std::uint16_t port = morv_testing::reserved_port();
  std::uint16_t tls_port = morv_testing::reserved_port();
  Dataplane dp;

  explicit Site(const std::function<void(morv_testing::IrBuilder&, std::size_t)>& locations,
                const std::function<void(morv_ir::Globals&)>& tune = {}) {
    morv_testing::IrBuilder b;
    if (tune) tune(b.globals());
    morv_ir::TlsConfig tls;
    tls.certificates = {{cert.cert.string(), cert.key.string()}};
    tls.alpn = {"h2", "http/1.1"};
    const auto plain = b.listener(port);
    const auto secure = b.listener(tls_port, tls);
    b.config().listeners[secure].protocols.h2 = true;
    const auto server = b.server({plain, secure}, {"a"});
    locations(b, server);
    EXPECT_TRUE(dp.apply(b.build()));
    EXPECT_TRUE(listening(port));
    EXPECT_TRUE(listening(tls_port));
  }

  bool listening(std::uint16_t p) const {
    const std::string addr = "127.0.0.1:" + std::to_string(p);
    return capture.wait_for(
        [&](const Record& r) { return r.message == "listening" && r.field("addr") == addr; }, 20s);
  }

  // One HTTP/1.1 request on the plain listener, spelled out from the request line to the last
  // header line; the response as read.
  std::string ask(std::string_view head) const {
    morv_testing::RawClient client(port);
    client.send(std::string(head) + "\r\n");
    const auto responses = client.read_responses(1);
    return responses.empty() ? std::string() : responses[0];
  }

  // curl over TLS with h2 (or HTTP/1.1): head and body as curl prints them with -i.
  morv_testing::RunResult curl(std::string_view path, bool h2,
                               std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"curl",
                                     "-s",
                                     "-i",
                                     "--max-time",
                                     "20",
                                     "--cacert",
                                     pki.root().cert.string(),
                                     h2 ? "--http2" : "--http1.1"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("https://127.0.0.1:" + std::to_string(tls_port) + std::string(path));
    return morv_testing::run(args);
  }
};

// Every value of the header `name` (ASCII case-insensitive) in a response head, in order.
std::vector<std::string> header_values(std::string_view response, std::string_view name) {
  std::vector<std::string> out;
  const std::string_view head = response.substr(0, response.find("\r\n\r\n"));
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos) {
    const std::size_t start = at + 2;
    at = head.find("\r\n", start);
    const std::string_view line = head.substr(start, at - start);
    const std::size_t colon = line.find(':');
    if (colon != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < colon; ++i) {
      same = same && std::tolower(static_cast<unsigned char>(line[i])) ==
                         std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (!same) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    out.emplace_back(value);
  }
  return out;
}

TEST(DataplaneAnswersTsan, InterimStatusFromReturnIsABadGatewayOnEveryProtocol) {
  const Site site([](morv_testing::IrBuilder& b, std::size_t s) {
    b.returns(s, "/early", 103, std::nullopt);
    b.returns(s, "/continue", 100, "never sent");
    b.returns(s, "/", 200, "fine");
  });
  for (const char* path : {"/early", "/continue"}) {
    // The connection stays usable: the next request on it gets its own answer.
    morv_testing::RawClient client(site.port);
    client.send(
        fmt::format("GET {} HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", path));
    const auto responses = client.read_responses(2);
    ASSERT_EQ(responses.size(), 2u) << path;
    EXPECT_EQ(morv_testing::status_of(responses[0]), 502) << path << "\n" << responses[0];
    EXPECT_EQ(morv_testing::body_of(responses[1]), "fine") << path;

    const auto h2 = site.curl(path, true);
    EXPECT_TRUE(h2.output.starts_with("HTTP/2 502")) << path << "\n" << h2.output;
  }
}

TEST(DataplaneAnswersTsan, UserinfoInAnAbsoluteTargetIsRefused) {
  const Site site([](morv_testing::IrBuilder& b, std::size_t s) {
    b.returns(s, "/", 200, "server a");
    b.returns(b.server({0}, {"other.test"}), "/", 200, "server other");
  });
  struct Row {
    const char* target;
    int status;
    const char* body;
  };
  const Row rows[] = {
      {"http://other.test/", 200, "server other"},
      {"http://user@other.test/", 400, nullptr},
      {"http://a:b@evil.test:8080/", 400, nullptr},
      {"http://@other.test/", 400, nullptr},
  };
  for (const Row& r : rows) {
    const std::string answer = site.ask(fmt::format("GET {} HTTP/1.1\r\nHost: a\r\n", r.target));
    EXPECT_EQ(morv_testing::status_of(answer), r.status) << r.target << "\n" << answer;
    if (r.body) {
      EXPECT_EQ(morv_testing::body_of(answer), r.body) << r.target;
    }
  }
}

// The gateway's own refusals say on their page what was refused, in its words.
TEST(DataplaneAnswersTsan, RefusalPagesNameTheirCause) {
  const Site site([](morv_testing::IrBuilder& b, std::size_t s) {
    b.returns(s, "/", 200, "fine");
    // The body limit is judged before the backend is asked, so none needs to be there.
    b.loopback_upstream(0, "nowhere", 1, 0);
    morv_ir::phase::ContentHandler::Proxy proxy;
    proxy.target = morv_ir::phase::ProxyTarget::Upstream{morv_ir::UpstreamRef{0}};
    proxy.pass_request_body = true;
    proxy.http_version_11 = true;
    b.location(s, "/upload/", morv_ir::phase::ContentHandler{std::move(proxy)})
        .limits.client_max_body_size = 10;
  });
  struct Row {
    const char* name;
    std::string request;
    int status;
    const char* page_says;
  };
  const Row rows[] = {
      {"a body over the limit", "POST /upload/ HTTP/1.1\r\nHost: a\r\nContent-Length: 11\r\n", 413,
       "<h1>413 Request Entity Too Large</h1>"},
      {"an absolute-form target with an invalid host",
       "GET http://bad..host/ HTTP/1.1\r\nHost: a\r\n", 400, "invalid host in request target"},
      {"an invalid Host field", "GET / HTTP/1.1\r\nHost: bad..host\r\n", 400,
       "invalid Host header"},
  };
  for (const Row& r : rows) {
    const std::string answer = site.ask(r.request);
    EXPECT_EQ(morv_testing::status_of(answer), r.status) << r.name << "\n" << answer;
    EXPECT_NE(morv_testing::body_of(answer).find(r.page_says), std::string::npos)
        << r.name << "\n" << answer;
  }
}

TEST(DataplaneAnswersTsan, LineBreakInAReadyHeaderValueGivesTheBare500) {
  const Site site([](morv_testing::IrBuilder& b, std::size_t s) {
    auto& echo = b.returns(s, "/echo/", 200, "echoed");
    echo.response_headers.emplace_back(HeaderOp::Set{"x-echo", var(b, "uri", Intrinsic::Uri)});
  });
  // The decoded path holds CR LF, which the header value takes over.
  const std::string path = "/echo/a%0D%0Ax-evil:%201";

  const std::string answer = site.ask(fmt::format("GET {} HTTP/1.1\r\nHost: a\r\n", path));
  EXPECT_EQ(morv_testing::status_of(answer), 500) << answer;
  EXPECT_EQ(header_values(answer, "x-echo"), std::vector<std::string>{}) << answer;
  EXPECT_EQ(header_values(answer, "x-evil"), std::vector<std::string>{}) << answer;
  EXPECT_EQ(header_values(answer, "server"), std::vector<std::string>{}) << answer;
  EXPECT_EQ(morv_testing::body_of(answer), "") << answer;

  const auto h2 = site.curl(path, true);
  EXPECT_TRUE(h2.output.starts_with("HTTP/2 500")) << h2.output;
  EXPECT_EQ(h2.output.find("echoed"), std::string::npos) << h2.output;
  EXPECT_EQ(h2.output.find("server:"), std::string::npos) << h2.output;

  // A clean path is answered as configured.
  const std::string clean = site.ask("GET /echo/plain HTTP/1.1\r\nHost: a\r\n");
  EXPECT_EQ(morv_testing::status_of(clean), 200) << clean;
  EXPECT_EQ(header_values(clean, "x-echo"), std::vector<std::string>{"/echo/plain"}) << clean;
}

TEST(DataplaneAnswersTsan, ListedServerHeaderIsFollowedByTheServersOwnOnEveryAnswer) {
  morv_testing::TempDir files;
  files.write("files/f.txt", "0123456789");
  const Site site([&](morv_testing::IrBuilder& b, std::size_t s) {
    const HeaderOp listed = HeaderOp::Set{"server", Template::literal("mine")};
    b.returns(s, "/small", 200, "small").response_headers.push_back(listed);
    ContentHandler::StaticFiles serve{Template::literal(files.path().string()), false, {}, false};
    b.location(s, "/files/", ContentHandler{serve}).response_headers.push_back(listed);
  });
  struct Row {
    const char* name;
    const char* head;
    int status;
  };
  const Row rows[] = {
      {"small answer", "GET /small HTTP/1.1\r\nHost: a\r\n", 200},
      {"file", "GET /files/f.txt HTTP/1.1\r\nHost: a\r\n", 200},
      {"range of a file", "GET /files/f.txt HTTP/1.1\r\nHost: a\r\nRange: bytes=0-1\r\n", 206},
  };
  for (const Row& r : rows) {
    const std::string answer = site.ask(r.head);
    EXPECT_EQ(morv_testing::status_of(answer), r.status) << r.name << "\n" << answer;
    EXPECT_EQ(header_values(answer, "server"), (std::vector<std::string>{"mine", "morv/0.2.0"}))
        << r.name << "\n"
        << answer;
  }
}

TEST(DataplaneAnswersTsan, RedirectTargetsCarryTheDecodedPathPercentEncoded) {
  morv_testing::TempDir files;
  files.write("files/a b/index.html", "in a b");
  files.write("files/50%/index.html", "half");
  const Site site([&](morv_testing::IrBuilder& b, std::size_t s) {
    Template target = var(b, "scheme", Intrinsic::Scheme);
    target.push_literal("://");
    target.push_var(slot(b, "host", Intrinsic::Host));
    target.push_var(slot(b, "uri", Intrinsic::Uri));
    ContentHandler::Return moved{301, std::nullopt, std::move(target)};
    b.location(s, "/redir/", ContentHandler{moved});
    ContentHandler::StaticFiles serve{Template::literal(files.path().string()), false, {}, false};
    b.location(s, "/files/", ContentHandler{serve});
  });
  struct Row {
    const char* target;
    const char* location;
  };
  const Row rows[] = {
      {"/redir/a%20b", "http://a/redir/a%20b"},
      {"/redir/%C3%A9t%C3%A9?x=1", "http://a/redir/%C3%A9t%C3%A9"},
      {"/redir/50%25%3Fq%23f", "http://a/redir/50%25%3Fq%23f"},
      {"/redir/plain/path", "http://a/redir/plain/path"},
      // A directory asked for without its final slash (the location keeps the target relative).
      {"/files/a%20b?x=1", "/files/a%20b/?x=1"},
      {"/files/50%25", "/files/50%25/"},
  };
  for (const Row& r : rows) {
    const std::string answer = site.ask(fmt::format("GET {} HTTP/1.1\r\nHost: a\r\n", r.target));
    EXPECT_EQ(morv_testing::status_of(answer), 301) << r.target << "\n" << answer;
    EXPECT_EQ(header_values(answer, "location"), std::vector<std::string>{r.location})
        << r.target << "\n"
        << answer;
  }
}

TEST(DataplaneAnswersTsan, FailedHandshakesTakeNoConnectionIdAndDeadlinesSayTheyTimedOut) {
  const Site site(
      [](morv_testing::IrBuilder& b, std::size_t s) {
        ContentHandler::Return id{200, var(b, "connection", Intrinsic::Connection), std::nullopt};
        b.location(s, "/", ContentHandler{id});
      },
      [](morv_ir::Globals& g) { g.client_header_timeout_secs = 1; });
  const auto id_of = [&] {
    const auto out = site.curl("/", false);
    EXPECT_EQ(out.status, 0) << out.output;
    return std::stoull(morv_testing::body_of(out.output));
  };
  const auto first = id_of();
  {
    // Not TLS at all: the handshake fails at once.
    morv_testing::RawClient garbage(site.tls_port);
    garbage.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_TRUE(garbage.closed(20s));
  }
  {
    // Silent: the header deadline ends the handshake.
    morv_testing::RawClient silent(site.tls_port);
    EXPECT_TRUE(silent.closed(20s));
  }
  EXPECT_EQ(id_of(), first + 1);

  EXPECT_TRUE(site.capture.wait_for(
      [](const Record& r) {
        return r.message == "TLS handshake failed" && r.field("err") == "timed out";
      },
      20s));
  // The refused handshake names its own cause, not a deadline.
  EXPECT_TRUE(site.capture.wait_for(
      [](const Record& r) {
        return r.message == "TLS handshake failed" && r.field("err") != "timed out";
      },
      20s));
}

// Threads of this process now.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

TEST(DataplaneAnswersTsan, FileIoThreadsStartWithTheCallsThatNeedThem) {
  morv_testing::TempDir files;
  files.write("files/f.txt", "from the pool");
  const std::size_t before = thread_count();
  const Site site(
      [&](morv_testing::IrBuilder& b, std::size_t s) {
        ContentHandler::StaticFiles serve{
            Template::literal(files.path().string()), false, {}, false};
        b.location(s, "/files/", ContentHandler{serve});
      },
      [](morv_ir::Globals& g) {
        g.file_io_timeout_secs = 30;
        g.file_io_concurrency = 64;
      });
  // The generation's worker threads and whatever the TLS and resolver set-up start; no file
  // thread yet, where a pool per listener used to start all of its threads at once.
  const std::size_t serving = thread_count();
  EXPECT_LT(serving, before + site.dp.threads() + 7);

  for (int i = 0; i < 3; ++i) {
    const std::string answer = site.ask("GET /files/f.txt HTTP/1.1\r\nHost: a\r\n");
    EXPECT_EQ(morv_testing::body_of(answer), "from the pool") << answer;
  }
  // Requests one after the other: a thread is started only by a call that found every thread
  // busy, which a call can only do while the thread of the one before is still winding down.
  EXPECT_LE(thread_count(), serving + 3);
}

}  // namespace
}  // namespace morv_k8s::dataplane
