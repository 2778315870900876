// One exchange against scripted applications on a Unix socket: what comes back for heads that
// end well and badly, bodies that stream, stall or break, and stderr output.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "morv_proxy/fastcgi/client.hpp"
#include "testing/php_fpm.hpp"
#include "testing/process.hpp"
#include "testing/support/reserved_port.hpp"

namespace morv_proxy::fastcgi::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// One record as an application writes it.
Bytes rec(std::uint8_t type, std::string_view content, std::uint8_t padding = 0) {
  // Version 1, the type, request id 1, the content length in two bytes, the padding length and a
  // reserved byte. rec(6, "world", 3) gives length bytes 0 and 5 and is 8 + 5 + 3 = 16 bytes long.
  // The content must stay within 65535 bytes to fit its length field.
  Bytes out = {1,
               type,
               0,
               1,
               static_cast<std::uint8_t>(content.size() >> 8),
               static_cast<std::uint8_t>(content.size() & 0xff),
               padding,
               0};
  out.insert(out.end(), content.begin(), content.end());
  out.insert(out.end(), padding, 0);
  return out;
}

// A step of the application's script: bytes to write, or a pause.
struct Step {
  Bytes bytes;
  // Waited before the bytes of the same step are written, not after them.
  std::chrono::milliseconds pause{0};
};

// An application on a Unix socket that reads one whole request (up to its empty STDIN record),
// then plays its script and closes; or, with `hold`, stays silent until the test ends.
class FakeApp {
 public:
  // The acceptor is listening once it is constructed, before the thread starts, so a test can
  // connect as soon as the constructor returns.
  explicit FakeApp(std::vector<Step> script, bool hold = false)
      : path_((dir_.path() / "app.sock").string()),
        acceptor_(io_, asio::local::stream_protocol::endpoint(path_)) {
    // The thread uses the members through this, so the object must stay in place until the
    // destructor has joined it.
    thread_ = std::thread([this, script = std::move(script), hold] {
      asio::local::stream_protocol::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec) return;
      const Bytes end_of_stdin = {1, 5, 0, 1, 0, 0, 0, 0};
      Bytes got;
      std::uint8_t buf[4096];
      // The size test comes first because end() - 8 needs eight bytes to exist. Only the tail is
      // compared, so a request split over several reads is still recognised.
      while (got.size() < 8 ||
             !std::equal(end_of_stdin.begin(), end_of_stdin.end(), got.end() - 8)) {
        std::size_t n = s.read_some(asio::buffer(buf), ec);
        // Also taken when the client closes before its request is complete; the script is then not
        // played.
        if (ec) return;
        got.insert(got.end(), buf, buf + n);
      }
      for (const Step& step : script) {
        if (step.pause.count() > 0) std::this_thread::sleep_for(step.pause);
        // A write error is left in ec and not acted on, so a client that stops reading early, as
        // one may after a header that is too big, does not fail the test from this thread.
        asio::write(s, asio::buffer(step.bytes), ec);
      }
      if (hold) {
        std::unique_lock lock(mu_);
        // The socket stays open during the wait, so the client sees silence and not an end of
        // stream. The predicate covers a done_ that was set before the wait began.
        cv_.wait(lock, [this] { return done_; });
      }
    });
  }
  ~FakeApp() {
    {
      // done_ is set under the mutex so that the waiting thread cannot miss the change between
      // checking it and going to sleep.
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    boost::system::error_code ec;
    acceptor_.close(ec);
    // Has to finish before the members are destroyed, since the thread uses the io context, the
    // acceptor and the mutex.
    thread_.join();
  }
  Target target() const { return Target{Target::Unix{path_}}; }

 private:
  // Members are built in this order: path_ is made from dir_, and acceptor_ needs both io_ and
  // path_. Destruction runs the other way, so the acceptor goes before its context and the
  // directory goes last.
  morv_testing::TempDir dir_;
  std::string path_;
  asio::io_context io_;
  asio::local::stream_protocol::acceptor acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

struct Outcome {
  // Starts as an error, so an exchange that never gets as far as a head does not look like a
  // success.
  std::expected<cgi_headers::CgiHead, Error> head = std::unexpected(Error{});
  std::string body;
  std::string body_error;  // the error that ended the body, if one did
  std::vector<std::pair<morv_ir::LogLevel, std::string>> diag;
};

// The timeouts are given as connect, send, read. Tests that provoke a stall shorten the third.
Outcome exchange(const Target& target, Timeouts timeouts = {10s, 10s, 10s}) {
  asio::io_context io;
  Outcome out;
  // Keeps a copy of the text, because the view is only known to be valid during the call.
  Diag diag = [&out](morv_ir::LogLevel level, std::string_view text) {
    out.diag.emplace_back(level, std::string(text));
  };
  const params::Pair params[] = {{"SCRIPT_FILENAME", "/x.php"}};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const std::span<const std::uint8_t> no_body;
        auto served = co_await serve(target, params, no_body, timeouts, diag);
        if (!served) {
          out.head = std::unexpected(served.error());
          co_return;
        }
        // Copied, because served is still needed to stream the body below.
        out.head = served->head;
        for (;;) {
          http::Body::Frame f = co_await served->body.next_frame();
          if (f.kind == http::Body::Frame::Kind::Data) {
            out.body.append(static_cast<const char*>(f.data.data()), f.data.size());
          } else {
            // An error frame and a normal end both stop the loop; only the error leaves a text, so
            // an empty body_error means the body ended normally.
            if (f.kind == http::Body::Frame::Kind::Error) out.body_error = f.error->message();
            break;
          }
        }
      },
      asio::detached);
  // Runs until the coroutine is done, so the locals captured by reference are alive for as long as
  // it uses them.
  io.run();
  return out;
}

// Puts several records into one step, so they go out in a single write and the client may find
// more than one of them waiting.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(FastCgiServe, StreamsTheBodyAfterTheHead) {
  // The first record carries the end of the head and the start of the body, so "hello " has to be
  // kept and joined with the next record. The three padding bytes after "world" must not show up
  // in the body.
  FakeApp app({{cat({rec(6, "Status: 201 Made\r\nX-A: 1\r\n\r\nhello "), rec(6, "world", 3),
                     rec(6, ""), rec(3, std::string(8, '\0'))})}});
  Outcome o = exchange(app.target());
  ASSERT_TRUE(o.head.has_value()) << o.head.error().text();
  EXPECT_EQ(o.head->status, 201);
  // The Status line becomes the status and does not appear among the headers.
  EXPECT_EQ(o.head->headers, (std::vector<std::pair<std::string, std::string>>{{"X-A", "1"}}));
  EXPECT_EQ(o.body, "hello world");
  EXPECT_EQ(o.body_error, "");
}

TEST(FastCgiServe, HeadFailures) {
  struct Row {
    std::string name;
    Bytes script;
    std::string text;
    std::uint16_t status;
  };
  // The script is all the application sends before it closes. The END_REQUEST row and the empty
  // one expect the same text: neither brings any STDOUT content.
  const Row rows[] = {
      {"no blank line", cat({rec(6, "X-A: 1\r\n"), rec(6, ""), rec(3, "")}),
       "upstream sent no valid HTTP/1.0 header", 502},
      {"END_REQUEST alone", rec(3, std::string(8, '\0')), "upstream sent no FastCGI response", 502},
      {"closed before any record", {}, "upstream sent no FastCGI response", 502},
      {"unknown record type", rec(9, "x"), "upstream sent invalid FastCGI record type: 9", 502},
      {"interim status", cat({rec(6, "Status: 103 Early Hints\r\n\r\nx"), rec(3, "")}),
       "upstream sent invalid status \"103 Early Hints\"", 502},
      {"request id 2",
       {1, 6, 0, 2, 0, 0, 0, 0},
       "upstream sent unexpected FastCGI request id: 2",
       502},
  };
  for (const Row& r : rows) {
    // A new application for each row, since one FakeApp accepts a single connection.
    FakeApp app({{r.script}});
    Outcome o = exchange(app.target());
    ASSERT_FALSE(o.head.has_value()) << r.name;
    EXPECT_EQ(o.head.error().text(), r.text) << r.name;
    EXPECT_EQ(o.head.error().status(), r.status) << r.name;
  }

  // 70 000 bytes of header lines in records of 10 000 without a blank line.
  std::vector<Step> big;
  // Each record holds 3 + 9995 + 2 = 10 000 bytes and is a complete header line, so it is the
  // total size that fails and not a malformed line.
  for (int i = 0; i < 7; ++i) big.push_back({rec(6, "X: " + std::string(9995, 'a') + "\r\n")});
  FakeApp app(std::move(big));
  Outcome o = exchange(app.target());
  ASSERT_FALSE(o.head.has_value());
  EXPECT_EQ(o.head.error().text(), "upstream sent too big header");
}

TEST(FastCgiServe, StderrAndWarningsGoToTheDiagnosticSink) {
  // The first stderr record is reported without its line ends, and the second, which has nothing
  // but a line end, is not reported. The head uses bare \n line ends and repeats Status to provoke
  // the warning.
  FakeApp app({{cat({rec(7, "PHP Warning: x\r\n\r\n"), rec(7, "\r\n"),
                     rec(6, "Status: 200\nStatus: 500\n\nok"), rec(3, "")})}});
  Outcome o = exchange(app.target());
  ASSERT_TRUE(o.head.has_value());
  EXPECT_EQ(o.body, "ok");
  using L = morv_ir::LogLevel;
  // Comparing the whole list also fixes the order of the entries and shows that there are no
  // others.
  EXPECT_EQ(o.diag,
            (std::vector<std::pair<L, std::string>>{
                {L::Error, "FastCGI sent in stderr: \"PHP Warning: x\""},
                {L::Warn, "upstream sent duplicate header line: \"Status: 500\", ignored"}}));
}

TEST(FastCgiServe, BodyEndsWithAnErrorOnABadRecordOrAStall) {
  {
    // A head with no header lines is accepted, and "ab" follows it in the same record. Type 8 then
    // arrives when the head has already been handed over, so the failure can only end the body and
    // not change the status.
    FakeApp app({{cat({rec(6, "\r\n\r\nab"), rec(8, "x")})}});
    Outcome o = exchange(app.target());
    ASSERT_TRUE(o.head.has_value());
    EXPECT_EQ(o.body, "ab");
    // The body's error and the diagnostic are worded differently, so both are checked.
    EXPECT_EQ(o.body_error, "invalid FastCGI record type: 8");
    ASSERT_EQ(o.diag.size(), 1u);
    EXPECT_EQ(o.diag[0].second, "upstream sent invalid FastCGI record type: 8");
  }
  {
    // The application stops in the middle of the body and stays silent.
    FakeApp app({{rec(6, "\r\n\r\nab")}}, /*hold=*/true);
    // Half a second of read time keeps the test short. The two bytes that came before the stall
    // must still be delivered.
    Outcome o = exchange(app.target(), {10s, 10s, 500ms});
    ASSERT_TRUE(o.head.has_value());
    EXPECT_EQ(o.body, "ab");
    EXPECT_EQ(o.body_error, "fastcgi read timeout");
    ASSERT_EQ(o.diag.size(), 1u);
    EXPECT_EQ(o.diag[0].second, "upstream timed out while reading response body from upstream");
  }
  {
    // Silent before the head: the header read times out.
    FakeApp app({}, /*hold=*/true);
    Outcome o = exchange(app.target(), {10s, 10s, 500ms});
    ASSERT_FALSE(o.head.has_value());
    EXPECT_EQ(o.head.error().text(),
              "upstream timed out while reading response header from upstream");
    // A timeout before the head still has a status to give, 504, where the failures in
    // HeadFailures give 502.
    EXPECT_EQ(o.head.error().status(), 504);
  }
}

TEST(FastCgiServe, EachRecordHasItsOwnReadDuration) {
  // Four records 1.5 s apart under a 5 s read duration: 6 s in all, no timeout.
  std::vector<Step> slow = {{rec(6, "\r\n\r\n")}};
  // Each pause is well under 5 s, but the fourth "x" leaves only after 6 s, so a single timer over
  // the whole response would cut it off.
  for (int i = 0; i < 4; ++i) slow.push_back({rec(6, "x"), 1500ms});
  slow.push_back({rec(3, "")});
  FakeApp app(std::move(slow));
  Outcome o = exchange(app.target(), {10s, 10s, 5s});
  ASSERT_TRUE(o.head.has_value());
  EXPECT_EQ(o.body, "xxxx");
  EXPECT_EQ(o.body_error, "");
}

}  // namespace
}  // namespace morv_proxy::fastcgi::client

namespace morv_proxy::fastcgi::client {
namespace {

// A real application: php-fpm on a Unix socket and on TCP.
TEST(FastCgiServePhp, PostEchoedAndErrorLogOnStderr) {
  for (bool tcp : {false, true}) {
    // Stays empty in the first round, where php-fpm is reached over its Unix socket.
    std::optional<std::uint16_t> port;
    if (tcp) port = morv_testing::reserved_port();
    morv_testing::PhpFpm fpm({.tcp_port = port});
    // The script gives three things to check: the body length it read, through the error log; the
    // CONTENT_LENGTH it was given, as X-Len; and the body itself as output.
    auto script =
        fpm.script("echo.php",
                   "<?php error_log('seen ' . strlen(file_get_contents('php://input')));\n"
                   "header('X-Len: ' . $_SERVER['CONTENT_LENGTH']);\n"
                   "echo file_get_contents('php://input');\n");
    Target target =
        tcp ? Target{Target::Tcp{morv_ir::SocketAddr(*morv_ir::IpAddr::parse("127.0.0.1"), *port)}}
            : Target{Target::Unix{fpm.socket_path()}};
    // 102400 bytes are 3 * 32768 + 4096, so the request body goes out in four STDIN records before
    // the empty one.
    std::string body(100 * 1024, 'p');
    // Puts varying letters into the run of 'p', such as 'a' at 0, 'j' at 997 and 's' at 1994, so
    // that lost or reordered pieces are likely to show in the comparison.
    for (std::size_t i = 0; i < body.size(); i += 997) body[i] = static_cast<char>('a' + i % 26);
    const params::Pair params[] = {{"SCRIPT_FILENAME", script.string()},
                                   {"REQUEST_METHOD", "POST"},
                                   {"CONTENT_LENGTH", std::to_string(body.size())},
                                   {"CONTENT_TYPE", "application/octet-stream"}};
    asio::io_context io;
    std::vector<std::string> diag;
    std::string got;
    std::optional<cgi_headers::CgiHead> head;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body.data()),
                                              body.size());
          const client::Timeouts timeouts{10s, 10s, 10s};
          const auto collect = [&](morv_ir::LogLevel, std::string_view t) { diag.emplace_back(t); };
          auto served = co_await serve(target, params, bytes, timeouts, collect);
          if (!served) {
            // ADD_FAILURE records the failure and carries on, so the co_return is needed. The
            // ASSERT macros use a plain return, which a coroutine does not allow.
            ADD_FAILURE() << served.error().text();
            co_return;
          }
          head = served->head;
          for (;;) {
            auto f = co_await served->body.next_frame();
            // An error frame ends the loop as well; a body cut short by one is then caught by the
            // comparison with what was sent.
            if (f.kind != http::Body::Frame::Kind::Data) break;
            got.append(static_cast<const char*>(f.data.data()), f.data.size());
          }
        },
        asio::detached);
    io.run();
    // Stops before head is dereferenced and prints the php-fpm log, where the cause of a failed
    // start or script may be found.
    ASSERT_TRUE(head.has_value()) << fpm.log();
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(got, body) << "tcp=" << tcp;
    bool has_len = false;
    for (auto& [n, v] : head->headers)
      has_len |= (n == "X-Len" && v == std::to_string(body.size()));
    EXPECT_TRUE(has_len);
    // Guards the access to diag[0] below, which would be out of range if nothing had come on
    // stderr.
    ASSERT_FALSE(diag.empty());
    // 102400 is the body length as PHP counted it, which shows that the whole request body
    // arrived.
    EXPECT_NE(diag[0].find("seen 102400"), std::string::npos) << diag[0];
    EXPECT_TRUE(diag[0].starts_with("FastCGI sent in stderr: \"")) << diag[0];
  }
}

}  // namespace
}  // namespace morv_proxy::fastcgi::client
