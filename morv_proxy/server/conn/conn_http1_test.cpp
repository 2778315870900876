#include "morv_proxy/server/conn/conn_http1.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "testing/process.hpp"
#include "testing/raw_client.hpp"

namespace morv_proxy::server::conn {
namespace {

using boost::asio::ip::tcp;
using morv_testing::RawClient;
using namespace std::chrono_literals;
using Buffered = morv_engine::response::BufferedResponse;

// Answers by path: "/echo" reads the body and sends it back, "/file" sends the file the test
// names, "/upgrade" switches protocols and echoes raw bytes, anything else "ok N" for the Nth
// request on the connection.
class FakeService final : public RequestService {
 public:
  std::filesystem::path file;
  std::shared_ptr<sendfile::Queue> queue;

  boost::asio::awaitable<Response> respond(Request& req) override {
    ++requests_;
    const std::string_view path = req.target.path;
    if (path == "/echo") {
      std::string body;
      while (true) {
        auto piece = co_await req.body->read();
        if (!piece) co_return build(Buffered{{}, "read failed", 500});
        if (piece->empty()) break;
        body.append(*piece);
      }
      co_return build(Buffered{{}, body, 200});
    }
    if (path == "/file") {
      sendfile::Region region;
      region.len = std::filesystem::file_size(file);
      region.file = morv_core::OwnedFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
      Response r;
      r.body = Body::file(queue, std::move(region));
      co_return r;
    }
    if (path == "/unwritable") {
      // Not through build, which would refuse these: the writer must not trust its input.
      Response r;
      r.headers = {{"x-good", "a\tb \x80~"},
                   {"x-cr", "a\rb"},
                   {"x-lf", "injected\nx-evil: 1"},
                   {"x-cr-long", "abc\rdefghijkl"},
                   {"x-nul", std::string("a\0b", 3)},
                   {"x:colon", "v"},
                   {"x space", "v"},
                   {"x\ttab", "v"},
                   {"", "v"},
                   {"a(b", "v"},
                   {"x-padded", "  padded\t"},
                   {"keep-alive", "timeout=5"},
                   {"proxy-connection", "keep-alive"},
                   {"te", "trailers"},
                   {"upgrade", "h2c"},
                   {"x-long-good", std::string(40, 'v')}};
      r.body = Body::full("ok");
      co_return r;
    }
    if (path == "/upgrade" && req.upgrade != nullptr) {
      req.upgrade->owner = [](UpgradedIo& io) -> boost::asio::awaitable<void> {
        char buf[256];
        while (true) {
          auto n = co_await io.read_some(boost::asio::buffer(buf));
          if (!n || *n == 0) co_return;
          const boost::asio::const_buffer b(buf, *n);
          const auto written = co_await io.write_all(std::span(&b, 1));
          if (!written) co_return;
        }
      };
      Response r;
      r.status = 101;
      r.headers = {{"connection", "upgrade"}, {"upgrade", "echo"}};
      co_return r;
    }
    co_return build(Buffered{{}, "ok " + std::to_string(requests_), 200});
  }

 private:
  int requests_ = 0;
};

// One connection at a time on 127.0.0.1, served on a thread of its own.
class Server {
 public:
  explicit Server(Http1Settings settings, std::filesystem::path file = {})
      : acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
        settings_(settings),
        file_(std::move(file)) {
    boost::asio::co_spawn(io_, accept(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Server() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  boost::asio::awaitable<void> accept() {
    while (true) {
      tcp::socket socket = co_await acceptor_.async_accept(boost::asio::use_awaitable);
      boost::asio::co_spawn(io_, serve(std::move(socket)), boost::asio::detached);
    }
  }
  boost::asio::awaitable<void> serve(tcp::socket socket) {
    ConnTimer timer(socket);
    auto queue = std::make_shared<sendfile::Queue>();
    SendTimeout wire(socket, timer, std::chrono::seconds(60), queue);
    FakeService service;
    service.file = file_;
    service.queue = queue;
    co_await serve_http1(wire, timer, settings_, service);
  }

  boost::asio::io_context io_{1};
  tcp::acceptor acceptor_;
  Http1Settings settings_;
  std::filesystem::path file_;
  std::thread thread_;
};

std::string get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: a\r\n" + std::string(extra) + "\r\n";
}

TEST(Http1Conn, KeepAliveAndPipelining) {
  Server server({});
  RawClient c(server.port());
  ASSERT_TRUE(c.send(get("/") + get("/") + get("/", "Connection: close\r\n")));
  const auto responses = c.read_responses(3);
  ASSERT_EQ(responses.size(), 3u);
  EXPECT_EQ(morv_testing::body_of(responses[0]), "ok 1");
  EXPECT_EQ(morv_testing::body_of(responses[2]), "ok 3");
  EXPECT_EQ(morv_testing::header_of(responses[0], "connection"), std::nullopt);
  EXPECT_TRUE(morv_testing::header_of(responses[0], "date").has_value());
  EXPECT_EQ(morv_testing::header_of(responses[2], "connection"), "close");
  EXPECT_TRUE(c.closed());
}

TEST(Http1Conn, HeadersThatWouldBreakTheHeadAreLeftOut) {
  Server server({});
  RawClient c(server.port());
  ASSERT_TRUE(c.send(get("/unwritable") + get("/")));
  const auto r = c.read_responses(2);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(morv_testing::header_of(r[0], "x-good"), "a\tb \x80~");
  EXPECT_EQ(morv_testing::header_of(r[0], "x-long-good"), std::string(40, 'v'));
  const std::string head = r[0].substr(0, r[0].find("\r\n\r\n"));
  // Names that are not tokens and hop-by-hop fields are left out, values lose their padding: the
  // same rules as on HTTP/2.
  for (const char* gone : {"x-cr", "x-lf", "x-evil", "x-nul", "colon", "x space", "tab", "a(b",
                           "keep-alive", "proxy-connection", "\r\nte:", "upgrade"}) {
    EXPECT_EQ(head.find(gone), std::string::npos) << gone;
  }
  EXPECT_NE(head.find("\r\nx-padded: padded\r\n"), std::string::npos) << head;
  EXPECT_EQ(morv_testing::body_of(r[0]), "ok");
  // The connection stays in step: the next answer is read whole.
  EXPECT_EQ(morv_testing::body_of(r[1]), "ok 2");
}

TEST(Http1Conn, Http10AndKeepAliveOff) {
  {
    Server server({});
    RawClient c(server.port());
    ASSERT_TRUE(c.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET / HTTP/1.0\r\n\r\n"));
    const auto r = c.read_responses(2);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(morv_testing::header_of(r[0], "connection"), "keep-alive");
    EXPECT_EQ(morv_testing::header_of(r[1], "connection"), "close");
    EXPECT_TRUE(c.closed());
  }
  Http1Settings off;
  off.keep_alive = false;
  Server server(off);
  RawClient c(server.port());
  ASSERT_TRUE(c.send(get("/") + get("/")));
  const std::string all = c.read_to_close();
  EXPECT_EQ(morv_testing::status_of(all), 200);
  EXPECT_EQ(all.find("ok 2"), std::string::npos);
}

TEST(Http1Conn, RefusedHeadsCloseTheConnection) {
  std::string fields = "GET / HTTP/1.1\r\nHost: a\r\n";
  for (int i = 0; i < 100; ++i) fields += "X-" + std::to_string(i) + ": v\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"TE and CL",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"
       "0\r\n\r\n",
       400},
      {"last coding not chunked",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, identity\r\n\r\n", 400},
      {"differing lengths",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"folded line", "GET / HTTP/1.1\r\nHost: a\r\nX: 1\r\n\t2\r\n\r\n", 400},
      {"bare CR", "GET / HTTP/1.1\r\nHost: a\rX: 1\r\n\r\n", 400},
      {"NUL byte", std::string("GET / HTTP/1.1\r\nHost: a\0\r\n\r\n", 28), 400},
      {"101 fields", fields + "\r\n", 431},
      {"long target", get("/" + std::string(70000, 'a')), 414},
      {"large head", get("/", "X: " + std::string(420000, 'a') + "\r\n"), 431},
  };
  Server server({});
  for (const auto& c : cases) {
    RawClient client(server.port());
    client.send(c.request + get("/"));
    const std::string all = client.read_to_close();
    EXPECT_EQ(morv_testing::status_of(all), c.status) << c.name;
    EXPECT_EQ(morv_testing::header_of(all, "connection"), "close") << c.name;
    // Nothing after the refusal is taken as a request.
    EXPECT_EQ(all.find("ok"), std::string::npos) << c.name;
  }
}

TEST(Http1Conn, PrefaceGetsNoAnswer) {
  Server server({});
  RawClient c(server.port());
  c.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  EXPECT_EQ(c.read_to_close(), "");
}

TEST(Http1Conn, UnreadBodiesAreNeverTakenAsRequests) {
  Server server({});
  {
    // A length-delimited and a chunked body that the handler does not read, each with what
    // would be a request inside it.
    RawClient c(server.port());
    const std::string hidden = get("/hidden");
    const std::string chunk = std::to_string(hidden.size());
    c.send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(hidden.size()) +
           "\r\n\r\n" + hidden +
           "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" +
           fmt::format("{:x}\r\n", hidden.size()) + hidden + "\r\n0\r\n\r\n" + get("/"));
    const auto r = c.read_responses(3);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(morv_testing::body_of(r[0]), "ok 1");
    EXPECT_EQ(morv_testing::body_of(r[1]), "ok 2");
    EXPECT_EQ(morv_testing::body_of(r[2]), "ok 3");
  }
  {
    // Too long to drain: the response closes the connection.
    RawClient c(server.port());
    c.send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100000000\r\n\r\nabc");
    const auto r = c.read_responses(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(morv_testing::header_of(r[0], "connection"), "close");
    EXPECT_TRUE(c.closed());
  }
  {
    // A broken chunked body ends the connection after the response.
    RawClient c(server.port());
    c.send("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" + get("/"));
    const std::string all = c.read_to_close();
    EXPECT_NE(all.find("ok 1"), std::string::npos);
    EXPECT_EQ(all.find("ok 2"), std::string::npos);
  }
}

TEST(Http1Conn, BodiesReadByTheHandler) {
  Server server({});
  RawClient c(server.port());
  c.send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello");
  c.send("POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n");
  c.send("2\r\nde\r\n0\r\n\r\n");
  const auto r = c.read_responses(2);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(morv_testing::body_of(r[0]), "hello");
  EXPECT_EQ(morv_testing::body_of(r[1]), "abcde");

  // The client waits for leave to send its body.
  RawClient e(server.port());
  e.send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  const auto cont = e.read_responses(1);
  ASSERT_EQ(cont.size(), 1u);
  EXPECT_EQ(morv_testing::status_of(cont[0]), 100);
  e.send("xyz");
  const auto done = e.read_responses(1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(morv_testing::body_of(done[0]), "xyz");
}

TEST(Http1Conn, FileResponses) {
  morv_testing::TempDir dir;
  std::string content(300000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 251);
  Server server({}, dir.write("f", content));
  RawClient c(server.port());
  // Two file responses back to back, a HEAD in between whose region must never be sent.
  c.send(get("/file") + "HEAD /file HTTP/1.1\r\nHost: a\r\n\r\n" + get("/file") +
         get("/", "Connection: close\r\n"));
  const auto r = c.read_responses(1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(morv_testing::body_of(r[0]), content);
  // The HEAD answer has the length and no body; the reader sees it as a bodyless head.
  std::string rest = c.read_to_close();
  const std::size_t head_end = rest.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_EQ(morv_testing::header_of(rest, "content-length"), "300000");
  rest.erase(0, head_end + 4);
  ASSERT_EQ(morv_testing::status_of(rest), 200);
  const auto third = morv_testing::response_length(rest);
  ASSERT_TRUE(third);
  EXPECT_EQ(morv_testing::body_of(rest.substr(0, *third)), content);
  EXPECT_EQ(morv_testing::body_of(rest.substr(*third)), "ok 4");
}

// More file slices than one write gathers, to a client that reads only once it has sent all:
// the writes go on from wherever a full socket stopped them, to the last byte, and the next
// answer follows.
TEST(Http1Conn, FileLargerThanOneWriteBatch) {
  morv_testing::TempDir dir;
  std::string content(3 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 % 251);
  Server server({}, dir.write("f", content));
  RawClient c(server.port());
  c.send(get("/file") + get("/", "Connection: close\r\n"));
  const std::string all = c.read_to_close(std::chrono::seconds(60));
  const auto first = morv_testing::response_length(all);
  ASSERT_TRUE(first);
  EXPECT_EQ(morv_testing::status_of(all), 200);
  EXPECT_TRUE(morv_testing::body_of(all.substr(0, *first)) == content);
  EXPECT_EQ(morv_testing::body_of(all.substr(*first)), "ok 2");
}

TEST(Http1Conn, UpgradeTakesTheBytesAlreadyRead) {
  Server server({});
  RawClient c(server.port());
  c.send("GET /upgrade HTTP/1.1\r\nHost: a\r\nConnection: upgrade\r\nUpgrade: echo\r\n\r\nearly");
  const auto r = c.read_responses(1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(morv_testing::status_of(r[0]), 101);
  EXPECT_EQ(morv_testing::header_of(r[0], "upgrade"), "echo");
  c.send("late");
  c.shutdown_send();
  EXPECT_EQ(c.read_to_close(), "earlylate");
}

TEST(Http1Conn, HeaderTimeout) {
  Http1Settings s;
  s.header_timeout = 1s;
  Server server(s);
  // Idle, and a head that never ends.
  RawClient idle(server.port());
  RawClient slow(server.port());
  slow.send("GET / HTTP/1.1\r\n");
  EXPECT_TRUE(idle.closed());
  EXPECT_EQ(slow.read_to_close(), "");
}

}  // namespace
}  // namespace morv_proxy::server::conn
