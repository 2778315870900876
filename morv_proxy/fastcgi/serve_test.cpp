/*
 * Exercises the path from a FastCGI verdict to an HTTP response, layer by layer: endpoint choice,
 * timeout capping, header filtering, dispatch over several endpoints and the final hand-off with
 * its request body rules. The choice, timeout and header tests call plain functions, while the
 * dispatch and hand-off tests drive coroutines to completion on a local io_context. Endpoint
 * rotation is state held in GenerationLocals and reached through a LocalsScope, so the code here
 * installs fresh locals before it resolves or dispatches to a target. Two of the tests talk to a
 * real PHP-FPM process.
 */
#include "morv_proxy/fastcgi/serve.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <thread>

#include "morv_core/event.hpp"
#include "morv_proxy/http/locals.hpp"
#include "morv_proxy/server/pipeline/flow.hpp"
#include "testing/php_fpm.hpp"
#include "testing/process.hpp"
#include "testing/support/peer_test_support.hpp"
#include "testing/support/reserved_port.hpp"

namespace morv_proxy::fastcgi::serve {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Target = morv_ir::phase::FastCgiTarget;

// The parse result is dereferenced unchecked, so `addr` must be a valid address with its port.
morv_ir::Endpoint endpoint(std::string_view addr, bool down = false) {
  morv_ir::Endpoint e;
  e.addr = *morv_ir::SocketAddr::parse(addr);
  e.down = down;
  return e;
}

morv_ir::Upstream upstream(std::uint32_t id, std::vector<morv_ir::Endpoint> eps) {
  morv_ir::Upstream u;
  u.id = id;
  u.name = "u" + std::to_string(id);
  u.endpoints = std::move(eps);
  return u;
}

// Reduces targets to their text form so that a whole order can be compared in one expectation.
std::vector<std::string> texts(const std::vector<client::Target>& ts) {
  std::vector<std::string> out;
  for (const auto& t : ts) out.push_back(t.text());
  return out;
}

TEST(FastCgiTargets, RotationSkipsDownEndpointsPerThread) {
  http::GenerationLocals locals;
  // The locals are declared before the scope, so they are destroyed after it.
  http::LocalsScope scope(locals);
  // The down endpoint sits between two live ones, so the rotation has to step over it and not
  // merely cut it off at an end.
  const std::vector<morv_ir::Upstream> ups = {upstream(
      7, {endpoint("127.0.0.1:1"), endpoint("127.0.0.1:2", true), endpoint("127.0.0.1:3")})};
  const Target t = Target::Upstream{morv_ir::UpstreamRef{7}};
  using V = std::vector<std::string>;
  // The turn runs over the live endpoints, not over the whole list. With two live ones, calls 0, 1
  // and 2 start at ports 1, 3 and 1; counting over all three endpoints would start the third call
  // at index 2, port 3. Each call still returns every live endpoint, so the later entries serve as
  // fallbacks.
  EXPECT_EQ(texts(targets(ups, t)), (V{"fastcgi://127.0.0.1:1", "fastcgi://127.0.0.1:3"}));
  EXPECT_EQ(texts(targets(ups, t)), (V{"fastcgi://127.0.0.1:3", "fastcgi://127.0.0.1:1"}));
  EXPECT_EQ(texts(targets(ups, t)), (V{"fastcgi://127.0.0.1:1", "fastcgi://127.0.0.1:3"}));
  // An id that matches no upstream gives an empty list, not an error.
  EXPECT_TRUE(targets(ups, Target::Upstream{morv_ir::UpstreamRef{8}}).empty());
  // A down endpoint is not used as a last resort, even when it is the only one.
  EXPECT_TRUE(targets({upstream(7, {endpoint("127.0.0.1:1", true)})}, t).empty());
  EXPECT_EQ(texts(targets(ups, Target::Unix{"/run/a.sock"})), (V{"fastcgi://unix:/run/a.sock"}));

  // Another generation starts its own rotation.
  http::GenerationLocals other;
  http::LocalsScope nested(other);
  EXPECT_EQ(texts(targets(ups, t)), (V{"fastcgi://127.0.0.1:1", "fastcgi://127.0.0.1:3"}));
}

// The arguments are connect, read and send, in that order; three different values catch a swap.
TEST(FastCgiTimeouts, SecondsAndSaturation) {
  auto t = timeouts_from(1, 2, 3);
  EXPECT_EQ(t.connect, 1s);
  EXPECT_EQ(t.read, 2s);
  EXPECT_EQ(t.send, 3s);
  // UINT64_MAX seconds do not fit a 64-bit nanosecond clock duration, so the conversion has to cap
  // them. The cap must stay above 29 years and yet leave room for adding the current time, since a
  // sum that overflowed could land in the past.
  auto huge = timeouts_from(UINT64_MAX, UINT64_MAX, UINT64_MAX);
  EXPECT_GT(huge.read, std::chrono::hours(24 * 365 * 29));
  // A saturated duration still makes a usable deadline.
  EXPECT_GT(std::chrono::steady_clock::now() + huge.read, std::chrono::steady_clock::now());
}

TEST(FastCgiBuild, HiddenInvalidAndAddedHeaders) {
  auto make = [](std::uint16_t status) {
    client::Served s;
    s.head.status = status;
    // Each entry probes one rule: a space in a name and a control byte in a value drop the header,
    // a tab in a value is allowed, and the length, connection and transfer headers are dropped
    // whatever their case. The repeated X-Keep checks that duplicates survive in order.
    s.head.headers = {{"X-Powered-By", "PHP"},  {"X-Keep", "1"},
                      {"Bad Name", "x"},        {"X-Ctl", "a\x01"},
                      {"X-Tab", "a\tb"},        {"X-Same", "app"},
                      {"Content-Length", "99"}, {"X-Keep", "2"},
                      {"connection", "close"},  {"Transfer-Encoding", "chunked"}};
    return s;
  };
  // Lower case on purpose: it must still hide the application's X-Powered-By.
  const std::string hidden[] = {"x-powered-by"};
  using Mode = morv_engine::response::HeaderChange::Mode;
  const morv_engine::response::HeaderChanges added = {{Mode::Set, "X-Same", "added"},
                                                      {Mode::Set, "X-New", "n"}};
  // Setting X-Same removes the application's value and appends the new one, which is why it comes
  // after the second X-Keep here.
  http::Response ok = build(make(200), hidden, added);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.headers, (morv_ir::TextPairs{{"X-Keep", "1"},
                                            {"X-Tab", "a\tb"},
                                            {"X-Keep", "2"},
                                            {"X-Same", "added"},
                                            {"X-New", "n"}}));
  // With a 404 the set operations are ignored as a whole: X-Same keeps the application's value and
  // place, and X-New is absent. Hiding and filtering still apply.
  http::Response missing = build(make(404), hidden, added);
  EXPECT_EQ(
      missing.headers,
      (morv_ir::TextPairs{{"X-Keep", "1"}, {"X-Tab", "a\tb"}, {"X-Same", "app"}, {"X-Keep", "2"}}));
}

TEST(FastCgiBuild, HeaderOperationsMeetTheApplicationsHeaders) {
  using Mode = morv_engine::response::HeaderChange::Mode;
  using Pairs = morv_ir::TextPairs;
  // The two X-A values stand on either side of Cache-Control, so a change that touches only the
  // first match, or reorders the rest, shows up.
  const Pairs app = {{"X-A", "app1"}, {"Cache-Control", "private"}, {"X-A", "app2"}};
  struct Row {
    const char* name;
    std::uint16_t status;
    morv_engine::response::HeaderChanges changes;
    Pairs want;
  };
  // Order matters in the fourth row: the removal runs first, so it takes "private" and leaves both
  // later additions. In the 404 row the ignored set must not delete app1 and app2 either, and in
  // the last row a set with an unusable value leaves the old values in place.
  const Row rows[] = {
      {"a set value replaces every value of its name",
       200,
       {{Mode::Set, "x-a", "mine"}},
       {{"Cache-Control", "private"}, {"x-a", "mine"}}},
      {"an added value follows the application's",
       200,
       {{Mode::Add, "x-a", "mine"}},
       {{"X-A", "app1"}, {"Cache-Control", "private"}, {"X-A", "app2"}, {"x-a", "mine"}}},
      {"a removal takes every value",
       200,
       {{Mode::Remove, "X-a", ""}},
       {{"Cache-Control", "private"}}},
      {"operations apply in order",
       201,
       {{Mode::Remove, "cache-control", ""},
        {Mode::Add, "cache-control", "no-store"},
        {Mode::Add, "cache-control", "no-transform"}},
       {{"X-A", "app1"},
        {"X-A", "app2"},
        {"cache-control", "no-store"},
        {"cache-control", "no-transform"}}},
      {"a status that keeps no added headers still removes",
       404,
       {{Mode::Set, "x-a", "mine"}, {Mode::Add, "x-b", "b"}, {Mode::Remove, "cache-control", ""}},
       {{"X-A", "app1"}, {"X-A", "app2"}}},
      {"values that cannot go on the wire are skipped",
       200,
       {{Mode::Set, "x-a", "bad\x7f"}, {Mode::Add, "bad name", "v"}},
       app},
  };
  for (const Row& r : rows) {
    client::Served served;
    served.head.status = r.status;
    served.head.headers = app;
    // `served` is rebuilt for every row because build() is given it by move; `app` itself stays
    // intact for the next comparison.
    const http::Response out = build(std::move(served), {}, r.changes);
    EXPECT_EQ(out.headers, r.want) << r.name;
  }
}

// Collects what one dispatch produced. The initial error 0 is no real status, so it shows that the
// coroutine ended without a result.
struct DispatchResult {
  // The status of the response, or the error status.
  std::expected<std::uint16_t, std::uint16_t> status = std::unexpected(std::uint16_t{0});
  std::vector<std::string> diag;
  std::string body;
};

// Runs one dispatch to its end on the calling thread and reads the response body inside the same
// coroutine, while the io_context is still being driven.
DispatchResult run_dispatch(const std::vector<morv_ir::Upstream>& ups, const Target& target,
                            const std::vector<params::Pair>& params) {
  asio::io_context io;
  DispatchResult out;
  // Fresh locals for each call restart the rotation, so the first endpoint listed is the first one
  // tried. The order of refused, silent and working endpoints in the dispatch test depends on
  // this.
  http::GenerationLocals locals;
  http::LocalsScope scope(locals);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const morv_engine::response::HeaderChanges no_changes;
        const std::span<const std::uint8_t> no_body;
        const std::span<const std::string> none_hidden;
        const auto collect = [&](morv_ir::LogLevel, std::string_view t) {
          out.diag.emplace_back(t);
        };
        auto response = co_await dispatch(params, no_changes, timeouts_from(10, 10, 10), ups,
                                          target, no_body, none_hidden, collect);
        // The error is itself an HTTP status, and the body stays empty on this path.
        if (!response) {
          out.status = std::unexpected(response.error());
          co_return;
        }
        out.status = response->status;
        // Whatever frame is not Data ends the loop, so a body that breaks off shows up here only
        // as shorter text.
        for (;;) {
          auto f = co_await response->body.next_frame();
          if (f.kind != http::Body::Frame::Kind::Data) break;
          out.body.append(static_cast<const char*>(f.data.data()), f.data.size());
        }
      },
      asio::detached);
  // Returns once the coroutine has no work left, which is what lets it capture the locals above by
  // reference. asio::detached discards an exception, so one would leave `status` at error 0.
  io.run();
  return out;
}

// Accepts one connection on 127.0.0.1, reads the whole request and closes without answering.
class SilentCloser {
 public:
  // Port 0 lets the system pick a free port. The acceptor is already listening and port_ is filled
  // in before the thread starts, so a client may connect before accept() is reached.
  SilentCloser() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      asio::ip::tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      // In FastCGI an empty stdin record ends the request: here type 5, request id 1 and length 0.
      // The explicit size 8 is needed because the text contains zero bytes.
      const std::string end_of_stdin("\x01\x05\x00\x01\x00\x00\x00\x00", 8);
      std::string got;
      char buf[4096];
      // Compares the tail of everything received, since the final record may be split over several
      // reads. Reading up to it matters: closing a TCP socket with unread data can send a reset
      // instead of a plain end of stream. An error or an early close also ends the loop.
      while (!ec && (got.size() < 8 || got.compare(got.size() - 8, 8, end_of_stdin) != 0)) {
        std::size_t n = s.read_some(asio::buffer(buf), ec);
        got.append(buf, n);
      }
    });
  }
  // Waits for the thread, which sits in accept() until a client connects, so every instance needs
  // one connection before it goes out of scope.
  ~SilentCloser() { thread_.join(); }
  std::uint16_t port() const { return port_; }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

std::string local(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

TEST(FastCgiDispatch, TargetsTriedInOrderUntilOneAnswers) {
  // An unknown upstream leaves nothing to try, which becomes a 502 with one log line of its own.
  auto none = run_dispatch({}, Target::Upstream{morv_ir::UpstreamRef{3}}, {});
  ASSERT_FALSE(none.status.has_value());
  EXPECT_EQ(none.status.error(), 502);
  EXPECT_EQ(none.diag, std::vector<std::string>{"no endpoint available for fastcgi_pass"});

  const morv_testing::RefusingPort refusing;
  const std::uint16_t refused = refusing.port();
  const auto fpm_port = morv_testing::reserved_port();
  morv_testing::PhpFpm fpm({.tcp_port = fpm_port});
  // The unusual status 203 shows that the answer came from this script and not from a default.
  auto script = fpm.script("hi.php", "<?php header('Status: 203'); echo 'hi';");
  const std::vector<params::Pair> params = {{"SCRIPT_FILENAME", script.string()},
                                            {"REQUEST_METHOD", "GET"}};

  // A refused first endpoint: the second answers, and one line names the first.
  auto ok = run_dispatch({upstream(1, {endpoint(local(refused)), endpoint(local(fpm_port))})},
                         Target::Upstream{morv_ir::UpstreamRef{1}}, params);
  ASSERT_TRUE(ok.status.has_value()) << fpm.log();
  EXPECT_EQ(*ok.status, 203);
  EXPECT_EQ(ok.body, "hi");
  EXPECT_EQ(ok.diag, std::vector<std::string>{
                         "connect() to upstream failed (Connection refused) while reading "
                         "response header from upstream, upstream: \"fastcgi://" +
                         local(refused) + "\""});

  // A first endpoint that takes the request and closes without a record ends the loop.
  SilentCloser closer;
  auto bad =
      run_dispatch({upstream(1, {endpoint(local(closer.port())), endpoint(local(fpm_port))})},
                   Target::Upstream{morv_ir::UpstreamRef{1}}, params);
  // A refused connection moves on to the next endpoint, but a request that was already delivered
  // is not sent again. Had the working second endpoint been asked, the status would be 203; the
  // single log line confirms that one endpoint was tried.
  ASSERT_FALSE(bad.status.has_value());
  EXPECT_EQ(bad.status.error(), 502);
  ASSERT_EQ(bad.diag.size(), 1u);
  EXPECT_TRUE(bad.diag[0].starts_with("upstream sent no FastCGI response while")) << bad.diag[0];
}

TEST(FastCgiDiag, LevelsBecomeEvents) {
  // The capture is in place before the first message is logged, so that it sees all three.
  morv_core::event::Capture cap;
  client::Diag diag = tracing_diag();
  diag(morv_ir::LogLevel::Error, "broken \"x\"");
  diag(morv_ir::LogLevel::Warn, "odd");
  diag(morv_ir::LogLevel::Emerg, "worse");
  using L = morv_core::event::Level;
  EXPECT_EQ(cap.count(L::Error, "morv_proxy::fastcgi::serve", "broken \"x\""), 1u);
  EXPECT_EQ(cap.count(L::Warn, "morv_proxy::fastcgi::serve", "odd"), 1u);
  // Emerg has no event level of its own in this mapping and arrives as Error.
  EXPECT_EQ(cap.count(L::Error, "morv_proxy::fastcgi::serve", "worse"), 1u);
}

using server::testing::ScriptedBody;

// What one hand-off left behind: the response, the request meter's byte count and whether the
// client body was read to its end.
struct HandOffResult {
  std::uint16_t status = 0;
  std::string body;
  std::uint64_t body_bytes = 0;
  bool body_finished = false;
};

HandOffResult run_hand_off(const morv_engine::phases::FastCgi& verdict, morv_ir::IrConfig config,
                           std::vector<std::pair<std::string, std::string>> headers,
                           ScriptedBody body) {
  asio::io_context io;
  http::GenerationLocals locals;
  http::LocalsScope scope(locals);
  morv_engine::headers::HeaderMap map;
  for (auto& [n, v] : headers) map.append(n, v);
  http::RequestMeter meter;
  // A starting value that no row reaches by counting, so finding 12345 afterwards shows that the
  // meter was left untouched.
  meter.body_bytes = 12345;
  const morv_engine::response::Presentation presentation;
  // The request points at the by-value parameter `body`, which is how its finished() state can be
  // read after the run.
  const HandOff request{config, map, &body, meter, presentation};
  HandOffResult out;
  // The lambda is a temporary whose captures the coroutine uses. It lasts until the end of this
  // full expression, so the coroutine has to finish within run().
  server::testing::run(io, [&]() -> asio::awaitable<void> {
    http::Response r = co_await hand_off(verdict, request);
    out.status = r.status;
    out.body = (co_await server::testing::drain(r.body)).bytes;
  }());
  out.body_bytes = meter.body_bytes;
  out.body_finished = body.finished();
  return out;
}

TEST(FastCgiHandOff, DeclaredLengthAndCollectedBody) {
  // The refused socket path answers 502 whenever the body rules let the request through.
  morv_testing::TempDir dir;
  morv_engine::phases::FastCgi verdict;
  verdict.target = Target::Unix{(dir.path() / "none.sock").string()};
  verdict.limits.client_max_body_size = 1000;
  morv_ir::IrConfig config;
  // One second against the 60 second pause in the stalled row, so the timeout fires first and
  // gives 408.
  config.globals.client_body_timeout_secs = 1;
  using Steps = std::vector<ScriptedBody::Step>;
  const std::string kilo(1000, 'k');
  struct Row {
    const char* name;
    const char* content_length;  // null: no header
    bool pass = true;
    std::uint64_t limit = 1000;
    Steps steps;
    std::uint16_t status;
    std::uint64_t body_bytes;
  };
  // A 502 means the body rules let the request through. The limit is inclusive: 1000 bytes pass
  // and the 1001st gives 413. A limit of 0 turns the check off. A declared length is judged even
  // when the body is not passed on, and a refused request leaves the meter at 12345, while an
  // unpassed body sets it to 0.
  const Row rows[] = {
      {"declared over the limit, body not passed", "2000", false, 1000, {}, 413, 12345},
      {"declared over the limit with spaces", " 2000 ", true, 1000, {}, 413, 12345},
      {"declared as a list of one length", "2000, 2000", true, 1000, {}, 413, 12345},
      {"declared over no limit", "2000", false, 0, {}, 502, 0},
      {"unreadable length skips the check", "20x0", false, 1000, {}, 502, 0},
      {"body exactly at the limit", nullptr, true, 1000, {kilo}, 502, 1000},
      {"undeclared body one byte over", nullptr, true, 1000, {kilo, std::string("x")}, 413, 12345},
      {"client stalls between frames",
       nullptr,
       true,
       1000,
       {"a", ScriptedBody::Pause{60s}},
       408,
       12345},
      {"client body breaks",
       nullptr,
       true,
       1000,
       {"a", morv_core::IoError(morv_core::ErrorKind::ConnectionReset, "reset")},
       // The client's fault, not the application's.
       400,
       12345},
      {"body not passed is not read", nullptr, false, 1000, {kilo}, 502, 0},
  };
  for (const Row& r : rows) {
    // `verdict` is shared by all rows and only these two fields are set anew, so another field
    // that varies by row must be assigned here too.
    verdict.pass_request_body = r.pass;
    verdict.limits.client_max_body_size = r.limit;
    std::vector<std::pair<std::string, std::string>> headers;
    if (r.content_length) headers.emplace_back("Content-Length", r.content_length);
    HandOffResult got = run_hand_off(verdict, config, headers, ScriptedBody(r.steps, std::nullopt));
    EXPECT_EQ(got.status, r.status) << r.name;
    EXPECT_EQ(got.body_bytes, r.body_bytes) << r.name;
    // Applies to the last row alone, the one that has frames to read but does not pass them on.
    if (!r.pass && !r.steps.empty()) {
      EXPECT_FALSE(got.body_finished) << r.name;
    }
  }
}

TEST(FastCgiHandOff, PhpAnswersWithTheCollectedBody) {
  morv_testing::PhpFpm fpm;
  // The script reports the length of its input in X-Got, so the header proves that the body
  // reached PHP.
  auto script = fpm.script("echo.php",
                           "<?php header('X-Got: ' . strlen(file_get_contents('php://input')));"
                           "header('X-Powered-By: hidden'); echo 'got';");
  morv_engine::phases::FastCgi verdict;
  verdict.target = Target::Unix{fpm.socket_path()};
  // PHP takes the size of its input from CONTENT_LENGTH, so the 5 must match the frames "ab" and
  // "cde" scripted below.
  verdict.params = {
      {"SCRIPT_FILENAME", script.string()}, {"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "5"}};
  verdict.header_changes = {{morv_engine::response::HeaderChange::Mode::Add, "X-Added", "yes"}};
  verdict.hidden_headers =
      std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"x-powered-by"});
  verdict.pass_request_body = true;
  verdict.limits.proxy_connect_timeout_secs = 10;
  verdict.limits.proxy_read_timeout_secs = 10;
  verdict.limits.proxy_send_timeout_secs = 10;
  asio::io_context io;
  http::GenerationLocals locals;
  http::LocalsScope scope(locals);
  morv_engine::headers::HeaderMap map;
  map.append("content-length", "5");
  ScriptedBody body({std::string("ab"), std::string("cde")}, 5);
  http::RequestMeter meter;
  const morv_engine::response::Presentation presentation;
  const morv_ir::IrConfig config;
  const HandOff request{config, map, &body, meter, presentation};
  // The io_context outlives this first run because the response body is drained in a second run on
  // it further down.
  http::Response r = server::testing::run(io, hand_off(verdict, request));
  EXPECT_EQ(r.status, 200) << fpm.log();
  EXPECT_EQ(r.header("x-got"), "5");
  EXPECT_EQ(r.header("x-added"), "yes");
  EXPECT_FALSE(r.header("x-powered-by").has_value());
  EXPECT_EQ(server::testing::run(io, server::testing::drain(r.body)).bytes, "got");
  // Two bytes from the first frame and three from the second.
  EXPECT_EQ(meter.body_bytes, 5u);
}

}  // namespace
}  // namespace morv_proxy::fastcgi::serve
