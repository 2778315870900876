// FastCGI locations through the request flow with a real php-fpm: the hand-off with its body and
// byte count, and an authorisation check answered by the application.
#include <gtest/gtest.h>

#include "morv_proxy/server/flow.hpp"
#include "morv_proxy/server/prepared.hpp"
#include "morv_proxy/server/runtime_test_support.hpp"
#include "morv_proxy/upstream/peer_test_support.hpp"
#include "testing/ir_builder.hpp"
#include "testing/php_fpm.hpp"

namespace morv_proxy::server {
namespace {

using morv_ir::phase::AccessOp;
using morv_ir::phase::ContentHandler;
using morv_ir::phase::FastCgiParam;
using morv_ir::var::Template;

ContentHandler php(const morv_testing::PhpFpm& fpm, const std::filesystem::path& script,
                   std::string_view method, std::string_view length) {
  ContentHandler::FastCgi f;
  f.target = morv_ir::phase::FastCgiTarget::Unix{fpm.socket_path()};
  f.params = {{"SCRIPT_FILENAME", Template::literal(script.string()), false},
              {"REQUEST_METHOD", Template::literal(std::string(method)), false},
              {"CONTENT_LENGTH", Template::literal(std::string(length)), true}};
  f.pass_request_body = true;
  f.pass_request_headers = true;
  return ContentHandler{f};
}

morv_ir::Location& with_timeouts(morv_ir::Location& loc) {
  loc.limits.proxy_connect_timeout_secs = 10;
  loc.limits.proxy_send_timeout_secs = 10;
  loc.limits.proxy_read_timeout_secs = 10;
  loc.limits.client_max_body_size = 1000;
  return loc;
}

struct Answer {
  std::uint16_t status = 0;
  std::string body;
  std::uint64_t body_bytes = 0;
};

TEST(FastCgiFlow, PhpBehindTheRequestFlow) {
  morv_testing::PhpFpm fpm;
  const auto echo =
      fpm.script("echo.php", "<?php echo strtoupper(file_get_contents('php://input'));");
  const auto check = fpm.script(
      "check.php", "<?php if (($_SERVER['HTTP_X_KEY'] ?? '') !== 'ok') header('Status: 403');");

  morv_testing::IrBuilder b;
  const auto l = b.listener(8080);
  const auto s = b.server({l}, {"a"});
  with_timeouts(b.location(s, "/echo", php(fpm, echo, "POST", "5"), true));
  with_timeouts(b.returns(s, "/guarded", 200, "inside"))
      .access.push_back(AccessOp::AuthRequest{Template::literal("/check")});
  morv_ir::Location& auth = b.location(s, "/check", php(fpm, check, "GET", ""), true);
  auth.internal = true;
  with_timeouts(auth);
  auto config = b.build();
  Prepared prepared;
  prepared.listeners.resize(config->listeners.size());
  const ProxyServer::Ptr server =
      *ProxyServer::create(0, test_support::start_runtime(config), prepared);

  boost::asio::io_context io;
  GenerationLocals locals;
  LocalsScope locals_scope(locals);
  const auto ask = [&](std::string method, std::string target,
                       morv_engine::headers::HeaderMap headers, std::vector<std::string> pieces) {
    testing::ScriptedBody body({pieces.begin(), pieces.end()});
    Request r;
    r.method = method;
    r.target_text = target;
    r.target = *http1::parse_target(method, target);
    r.headers = &headers;
    r.body = &body;
    MatchedScope scope;
    const RequestMeter meter = RequestMeter::make(1, 1, 0);
    const auto client = test_support::addr("127.0.0.1", 40000);
    Response response =
        testing::run(io, handle_request(server, r, client, "http", scope, meter, nullptr));
    Answer a{response.status, testing::run(io, testing::drain(response.body)).bytes,
             meter.body_bytes};
    return a;
  };

  const Answer echoed =
      ask("POST", "/echo", {{"host", "a"}, {"content-length", "5"}}, {"ab", "cde"});
  EXPECT_EQ(echoed.status, 200) << fpm.log();
  EXPECT_EQ(echoed.body, "ABCDE");
  EXPECT_EQ(echoed.body_bytes, 5u);

  const Answer too_big = ask("POST", "/echo", {{"host", "a"}, {"content-length", "2000"}}, {});
  EXPECT_EQ(too_big.status, 413);

  EXPECT_EQ(ask("GET", "/guarded", {{"host", "a"}, {"x-key", "ok"}}, {}).status, 200);
  EXPECT_EQ(ask("GET", "/guarded", {{"host", "a"}, {"x-key", "no"}}, {}).status, 403);
}

}  // namespace
}  // namespace morv_proxy::server
