#include "morv_proxy/fastcgi/serve.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <thread>

#include "morv_core/event.hpp"
#include "morv_proxy/server/locals.hpp"
#include "testing/php_fpm.hpp"
#include "testing/process.hpp"

namespace morv_proxy::fastcgi::serve {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Target = morv_ir::phase::FastCgiTarget;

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

std::vector<std::string> texts(const std::vector<client::Target>& ts) {
  std::vector<std::string> out;
  for (const auto& t : ts) out.push_back(t.text());
  return out;
}

TEST(FastCgiTargets, RotationSkipsDownEndpointsPerThread) {
  server::GenerationLocals locals;
  server::LocalsScope scope(locals);
  const std::vector<morv_ir::Upstream> ups = {upstream(
      7, {endpoint("127.0.0.1:1"), endpoint("127.0.0.1:2", true), endpoint("127.0.0.1:3")})};
  const Target t = Target::Upstream{morv_ir::UpstreamRef{7}};
  using V = std::vector<std::string>;
  EXPECT_EQ(texts(targets(ups, t)), (V{"fastcgi://127.0.0.1:1", "fastcgi://127.0.0.1:3"}));
  EXPECT_EQ(texts(targets(ups, t)), (V{"fastcgi://127.0.0.1:3", "fastcgi://127.0.0.1:1"}));
  EXPECT_EQ(texts(targets(ups, t)), (V{"fastcgi://127.0.0.1:1", "fastcgi://127.0.0.1:3"}));
  EXPECT_TRUE(targets(ups, Target::Upstream{morv_ir::UpstreamRef{8}}).empty());
  EXPECT_TRUE(targets({upstream(7, {endpoint("127.0.0.1:1", true)})}, t).empty());
  EXPECT_EQ(texts(targets(ups, Target::Unix{"/run/a.sock"})), (V{"fastcgi://unix:/run/a.sock"}));

  // Another generation starts its own rotation.
  server::GenerationLocals other;
  server::LocalsScope nested(other);
  EXPECT_EQ(texts(targets(ups, t)), (V{"fastcgi://127.0.0.1:1", "fastcgi://127.0.0.1:3"}));
}

TEST(FastCgiTimeouts, SecondsAndSaturation) {
  auto t = timeouts_from(1, 2, 3);
  EXPECT_EQ(t.connect, 1s);
  EXPECT_EQ(t.read, 2s);
  EXPECT_EQ(t.send, 3s);
  auto huge = timeouts_from(UINT64_MAX, UINT64_MAX, UINT64_MAX);
  EXPECT_GT(huge.read, std::chrono::hours(24 * 365 * 29));
  // A saturated duration still makes a usable deadline.
  EXPECT_GT(std::chrono::steady_clock::now() + huge.read, std::chrono::steady_clock::now());
}

TEST(FastCgiBuild, HiddenInvalidAndAddedHeaders) {
  auto make = [](std::uint16_t status) {
    client::Served s;
    s.head.status = status;
    s.head.headers = {{"X-Powered-By", "PHP"}, {"X-Keep", "1"},   {"Bad Name", "x"},
                      {"X-Ctl", "a\x01"},      {"X-Tab", "a\tb"}, {"X-Same", "app"},
                      {"X-Keep", "2"}};
    return s;
  };
  const std::string hidden[] = {"x-powered-by"};
  const std::pair<std::string, std::string> added[] = {{"X-Same", "added"}, {"X-New", "n"}};
  server::Response ok = build(make(200), hidden, added);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.headers, (morv_ir::TextPairs{{"X-Keep", "1"},
                                            {"X-Tab", "a\tb"},
                                            {"X-Keep", "2"},
                                            {"X-Same", "added"},
                                            {"X-New", "n"}}));
  server::Response missing = build(make(404), hidden, added);
  EXPECT_EQ(
      missing.headers,
      (morv_ir::TextPairs{{"X-Keep", "1"}, {"X-Tab", "a\tb"}, {"X-Same", "app"}, {"X-Keep", "2"}}));
}

struct DispatchResult {
  // The status of the response, or the error status.
  std::expected<std::uint16_t, std::uint16_t> status = std::unexpected(std::uint16_t{0});
  std::vector<std::string> diag;
  std::string body;
};

DispatchResult run_dispatch(const std::vector<morv_ir::Upstream>& ups, const Target& target,
                            const std::vector<params::Pair>& params) {
  asio::io_context io;
  DispatchResult out;
  server::GenerationLocals locals;
  server::LocalsScope scope(locals);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto response = co_await dispatch(
            params, {}, timeouts_from(10, 10, 10), ups, target, {}, {},
            [&](morv_ir::LogLevel, std::string_view t) { out.diag.emplace_back(t); });
        if (!response) {
          out.status = std::unexpected(response.error());
          co_return;
        }
        out.status = response->status;
        for (;;) {
          auto f = co_await response->body.next_frame();
          if (f.kind != server::Body::Frame::Kind::Data) break;
          out.body.append(static_cast<const char*>(f.data.data()), f.data.size());
        }
      },
      asio::detached);
  io.run();
  return out;
}

// Accepts one connection on 127.0.0.1, reads the whole request and closes without answering.
class SilentCloser {
 public:
  SilentCloser() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      asio::ip::tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      const std::string end_of_stdin("\x01\x05\x00\x01\x00\x00\x00\x00", 8);
      std::string got;
      char buf[4096];
      while (!ec && (got.size() < 8 || got.compare(got.size() - 8, 8, end_of_stdin) != 0)) {
        std::size_t n = s.read_some(asio::buffer(buf), ec);
        got.append(buf, n);
      }
    });
  }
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
  auto none = run_dispatch({}, Target::Upstream{morv_ir::UpstreamRef{3}}, {});
  ASSERT_FALSE(none.status.has_value());
  EXPECT_EQ(none.status.error(), 502);
  EXPECT_EQ(none.diag, std::vector<std::string>{"no endpoint available for fastcgi_pass"});

  const auto refused = morv_testing::free_port();
  const auto fpm_port = morv_testing::free_port();
  morv_testing::PhpFpm fpm({.tcp_port = fpm_port});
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
  ASSERT_FALSE(bad.status.has_value());
  EXPECT_EQ(bad.status.error(), 502);
  ASSERT_EQ(bad.diag.size(), 1u);
  EXPECT_TRUE(bad.diag[0].starts_with("upstream sent no FastCGI response while")) << bad.diag[0];
}

TEST(FastCgiDiag, LevelsBecomeEvents) {
  morv_core::event::Capture cap;
  client::Diag diag = tracing_diag();
  diag(morv_ir::LogLevel::Error, "broken \"x\"");
  diag(morv_ir::LogLevel::Warn, "odd");
  diag(morv_ir::LogLevel::Emerg, "worse");
  using L = morv_core::event::Level;
  EXPECT_EQ(cap.count(L::Error, "morv_proxy::fastcgi::serve", "broken \"x\""), 1u);
  EXPECT_EQ(cap.count(L::Warn, "morv_proxy::fastcgi::serve", "odd"), 1u);
  EXPECT_EQ(cap.count(L::Error, "morv_proxy::fastcgi::serve", "worse"), 1u);
}

}  // namespace
}  // namespace morv_proxy::fastcgi::serve
