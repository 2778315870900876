// FastCGI locations through the request flow with a real php-fpm: the hand-off with its body and
// byte count, an authorisation check answered by the application, pools taking turns behind one
// upstream, and answers that go wrong.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "morv_core/event.hpp"
#include "morv_proxy/server/pipeline/flow.hpp"
#include "morv_proxy/server/prepared.hpp"
#include "testing/ir_builder.hpp"
#include "testing/php_fpm.hpp"
#include "testing/support/peer_test_support.hpp"
#include "testing/support/reserved_port.hpp"
#include "testing/support/runtime_test_support.hpp"

namespace morv_proxy::server {

using pipeline::handle_request;

namespace {

using morv_ir::phase::AccessOp;
using morv_ir::phase::ContentHandler;
using morv_ir::phase::FastCgiParam;
using morv_ir::var::Template;

// The method and length are literals, not taken from the request, so the caller has to pass values
// that match what the test sends: "5" for the five bytes of the echo test.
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

// Returns the same location, so a caller can go on to change it, as the stalled script does with
// its read timeout. The body limit of 1000 is what the 413 check runs into.
morv_ir::Location& with_timeouts(morv_ir::Location& loc) {
  loc.limits.proxy_connect_timeout_secs = 10;
  loc.limits.proxy_send_timeout_secs = 10;
  loc.limits.proxy_read_timeout_secs = 10;
  loc.limits.client_max_body_size = 1000;
  return loc;
}

// body holds the bytes the test received, body_bytes the count kept by the request meter.
struct Answer {
  std::uint16_t status = 0;
  std::string body;
  std::uint64_t body_bytes = 0;
  // The error that ended the body, if one did.
  std::string body_error;
};

// One request through the whole flow of `server`, its body drained.
Answer through(boost::asio::io_context& io, const ProxyServer::Ptr& server, std::string method,
               std::string target, morv_engine::headers::HeaderMap headers,
               std::vector<std::string> pieces = {}) {
  testing::ScriptedBody body({pieces.begin(), pieces.end()});
  // The request points at the local headers and body, which stay alive because each run call
  // blocks until its coroutine is done.
  Request r;
  r.method = method;
  r.target_text = target;
  r.target = *http::http1::parse_target(method, target);
  r.headers = &headers;
  r.body = &body;
  MatchedScope scope;
  const RequestMeter meter = RequestMeter::make(1, 1, 0);
  const auto client = test_support::addr("127.0.0.1", 40000);
  Response response =
      testing::run(io, handle_request(server, r, client, "http", scope, meter, nullptr));
  // The response comes back while its body may still be streaming, so the body is drained before
  // the meter's count is read.
  const testing::Drained drained = testing::run(io, testing::drain(response.body));
  return Answer{response.status, drained.bytes, meter.body_bytes, drained.error};
}

// Gives the server one default prepared listener for each configured one. The result of create is
// dereferenced unchecked, so the configuration has to be one it accepts.
ProxyServer::Ptr serve(std::shared_ptr<const morv_ir::IrConfig> config) {
  Prepared prepared;
  prepared.listeners.resize(config->listeners.size());
  return *ProxyServer::create(0, test_support::start_runtime(std::move(config)), prepared);
}

// Uses one php-fpm in two roles: /echo hands the request over with its body, while /guarded
// answers by itself but first asks /check whether the request may pass.
TEST(FastCgiFlow, PhpBehindTheRequestFlow) {
  morv_testing::PhpFpm fpm;
  const auto echo =
      fpm.script("echo.php", "<?php echo strtoupper(file_get_contents('php://input'));");
  // Without a Status header PHP answers 200, which lets the request through. A missing key counts
  // as an empty string and is refused like a wrong one.
  const auto check = fpm.script(
      "check.php", "<?php if (($_SERVER['HTTP_X_KEY'] ?? '') !== 'ok') header('Status: 403');");

  morv_testing::IrBuilder b;
  const auto l = b.listener(8080);
  const auto s = b.server({l}, {"a"});
  with_timeouts(b.location(s, "/echo", php(fpm, echo, "POST", "5"), true));
  with_timeouts(b.returns(s, "/guarded", 200, "inside"))
      .access.push_back(AccessOp::AuthRequest{Template::literal("/check")});
  morv_ir::Location& auth = b.location(s, "/check", php(fpm, check, "GET", ""), true);
  // The test reaches /check only through the authorisation request of /guarded.
  auth.internal = true;
  with_timeouts(auth);
  const ProxyServer::Ptr server = serve(b.build());
  boost::asio::io_context io;
  GenerationLocals locals;
  LocalsScope locals_scope(locals);
  const auto ask = [&](std::string method, std::string target,
                       morv_engine::headers::HeaderMap headers, std::vector<std::string> pieces) {
    return through(io, server, std::move(method), std::move(target), std::move(headers),
                   std::move(pieces));
  };

  // The body arrives in two pieces, so the answer "ABCDE" shows that both reached PHP, in order.
  const Answer echoed =
      ask("POST", "/echo", {{"host", "a"}, {"content-length", "5"}}, {"ab", "cde"});
  EXPECT_EQ(echoed.status, 200) << fpm.log();
  EXPECT_EQ(echoed.body, "ABCDE");
  EXPECT_EQ(echoed.body_bytes, 5u);

  // No body bytes are supplied, so the refusal has to come from the declared length alone: 2000
  // against the limit of 1000.
  const Answer too_big = ask("POST", "/echo", {{"host", "a"}, {"content-length", "2000"}}, {});
  EXPECT_EQ(too_big.status, 413);

  EXPECT_EQ(ask("GET", "/guarded", {{"host", "a"}, {"x-key", "ok"}}, {}).status, 200);
  EXPECT_EQ(ask("GET", "/guarded", {{"host", "a"}, {"x-key", "no"}}, {}).status, 403);
}

// The reference 1 has to equal the id of the upstream that the test adds to the configuration.
ContentHandler fastcgi_upstream(const std::filesystem::path& script) {
  ContentHandler::FastCgi f;
  f.target = morv_ir::phase::FastCgiTarget::Upstream{morv_ir::UpstreamRef{1}};
  f.params = {{"SCRIPT_FILENAME", Template::literal(script.string()), false},
              {"REQUEST_METHOD", Template::literal("GET"), false}};
  return ContentHandler{f};
}

morv_ir::Endpoint endpoint(std::uint16_t port, bool down = false) {
  morv_ir::Endpoint e;
  e.addr = morv_ir::SocketAddr(morv_ir::IpAddr::v4(127, 0, 0, 1), port);
  e.weight = 1;
  e.down = down;
  return e;
}

// Both pools run the same script file and differ only in the POOL variable, so the body of an
// answer tells which pool gave it.
TEST(FastCgiFlow, PoolsTakeTurnsAndADownEndpointIsNeverTried) {
  morv_testing::TempDir shared;
  const auto script = shared.write("pool.php", "<?php echo getenv('POOL');");
  const std::uint16_t port_a = morv_testing::reserved_port();
  morv_testing::PhpFpm pool_a({.tcp_port = port_a, .env = {{"POOL", "a"}}});
  const std::uint16_t port_b = morv_testing::reserved_port();
  morv_testing::PhpFpm pool_b({.tcp_port = port_b, .env = {{"POOL", "b"}}});
  boost::asio::io_context io;
  // The down endpoint listens, so any connection made to it would wait in its queue.
  boost::asio::ip::tcp::acceptor down(
      io, {boost::asio::ip::make_address("127.0.0.1"), std::uint16_t{0}});

  morv_testing::IrBuilder b;
  const auto s = b.server({b.listener(8080)}, {"a"});
  morv_ir::Upstream up;
  up.id = 1;
  up.name = "php";
  // The down endpoint sits between the live ones, so a rotation that ignored the flag would reach
  // it on the second turn.
  up.endpoints = {endpoint(port_a), endpoint(down.local_endpoint().port(), true), endpoint(port_b)};
  b.config().upstreams.push_back(std::move(up));
  with_timeouts(b.location(s, "/", fastcgi_upstream(script)));
  const ProxyServer::Ptr server = serve(b.build());
  GenerationLocals locals;
  LocalsScope locals_scope(locals);

  std::vector<std::string> pools;
  // Four requests make two full rounds over the two live endpoints, which shows that the rotation
  // starts again at the first.
  for (int i = 0; i < 4; ++i) {
    const Answer a = through(io, server, "GET", "/", {{"host", "a"}});
    EXPECT_EQ(a.status, 200) << pool_a.log() << pool_b.log();
    pools.push_back(a.body);
  }
  EXPECT_EQ(pools, (std::vector<std::string>{"a", "b", "a", "b"}));
  // In blocking mode the accept below would hang when nothing is queued, which is the expected
  // case. Here it returns would_block at once, and that shows no connection was waiting.
  down.non_blocking(true);
  boost::asio::ip::tcp::socket reached(io);
  boost::system::error_code ec;
  down.accept(reached, ec);
  EXPECT_EQ(ec, boost::asio::error::would_block);
}

// Runs scripts that misbehave in different phases: in the head, on stderr beside a good answer,
// and in the middle of the body. Each has to leave one ERROR event.
TEST(FastCgiFlow, PhpAnswersThatGoWrong) {
  morv_testing::PhpFpm fpm;
  morv_testing::IrBuilder b;
  const auto s = b.server({b.listener(8080)}, {"a"});
  const auto place = [&](std::string path, std::string_view php_text) -> morv_ir::Location& {
    // Drops the slash to form the file name, so "/interim" runs interim.php.
    const auto script = fpm.script(path.substr(1) + ".php", php_text);
    return with_timeouts(b.location(s, path, php(fpm, script, "GET", ""), true));
  };
  place("/interim", "<?php header('Status: 103 Early Hints'); echo 'x';");
  // PHP turns the escape into the byte 0x01. The expected event text stops before it, so how that
  // byte is logged is not checked here.
  place("/logged", "<?php error_log(\"odd\\x01text\"); echo 'ok';");
  // Stops after the head and a first piece, longer than the read timeout allows.
  place("/stalled",
        "<?php while (ob_get_level()) ob_end_flush(); echo 'begun'; flush(); sleep(120);")
      .limits.proxy_read_timeout_secs = 3;
  const ProxyServer::Ptr server = serve(b.build());
  boost::asio::io_context io;
  GenerationLocals locals;
  LocalsScope locals_scope(locals);

  struct Row {
    const char* path;
    std::uint16_t status;
    // Not checked when null.
    const char* body;
    bool body_fails;
    // Begins the ERROR event of the FastCGI code.
    const char* event;
  };
  // /interim still gets a 502 because the fault is in the head. /stalled keeps its 200: the head
  // and "begun" are flushed before the sleep, so the 3-second read timeout can only cut the body
  // short.
  const Row rows[] = {
      {"/interim", 502, nullptr, false, "upstream sent invalid status \"103"},
      {"/logged", 200, "ok", false, "FastCGI sent in stderr: \"PHP message: odd"},
      {"/stalled", 200, "begun", true,
       "upstream timed out while reading response body from upstream"},
  };
  for (const Row& r : rows) {
    // A new capture for each row keeps the events of one request out of the next one's count.
    morv_core::event::Capture cap;
    const Answer a = through(io, server, "GET", r.path, {{"host", "a"}});
    EXPECT_EQ(a.status, r.status) << r.path << fpm.log();
    if (r.body != nullptr) {
      EXPECT_EQ(a.body, r.body) << r.path;
    }
    // A body that breaks off has to show up as an error, not as a shorter body that ended
    // normally.
    EXPECT_EQ(!a.body_error.empty(), r.body_fails) << r.path << ": " << a.body_error;
    std::size_t events = 0;
    for (const auto& record : cap.records()) {
      if (record.level != morv_core::event::Level::Error) continue;
      EXPECT_EQ(record.target, "morv_proxy::fastcgi::serve") << r.path;
      EXPECT_TRUE(record.message.starts_with(r.event)) << r.path << ": " << record.message;
      ++events;
    }
    // Exactly one: a failure that goes unlogged, or is logged at two levels of the flow, fails
    // here.
    EXPECT_EQ(events, 1u) << r.path;
  }
}

}  // namespace
}  // namespace morv_proxy::server
