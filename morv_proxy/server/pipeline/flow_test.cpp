/*
 * Checks the request flow at four depths: the pure helpers for host, head length and redirect
 * policy, whole requests through `handle_request`, hand-made verdicts through `carry_out`, and a
 * connection's request counting through `ConnService`. `FlowFixture` ties the last three together:
 * it builds a server from `flow_config`, lends references to its caller's locals to a coroutine
 * and drives its own event loop until the answer is there. Most tests are tables whose rows name
 * themselves in a failure message. Nothing connects to the configured listener, because requests
 * are handed to the flow directly.
 */
#include "morv_proxy/server/pipeline/flow.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "morv_core/event.hpp"
#include "morv_proxy/http/locals.hpp"
#include "morv_proxy/server/conn/serve_io.hpp"
#include "morv_proxy/server/prepared.hpp"
#include "morv_proxy/server/runtime.hpp"
#include "testing/ir_builder.hpp"
#include "testing/process.hpp"
#include "testing/support/runtime_test_support.hpp"

namespace morv_proxy::server::pipeline {

using namespace morv_proxy::http;

using server::conn::ConnFacts;
using server::conn::ConnService;

namespace {

using morv_engine::headers::HeaderMap;
using morv_ir::matcher::LocationId;

TEST(ValidateClientHost, Table) {
  struct Case {
    const char* name;
    HeaderMap headers;
    const char* target;
    HttpVersion version;
    // Comparing two `std::expected` values covers both outcomes: equal hosts, or equal error
    // texts. A host where an error was wanted fails the row.
    std::expected<std::string, std::string_view> want;
  };
  const std::vector<Case> cases = {
      {"plain", {{"host", "example.com"}}, "/", HttpVersion::Http11, "example.com"},
      {"case, port and trailing dot",
       {{"Host", "Example.COM.:8080"}},
       "/",
       HttpVersion::Http11,
       "example.com"},
      {"two dots",
       {{"host", "a..b"}},
       "/",
       HttpVersion::Http11,
       std::unexpected("invalid Host header")},
      {"invalid UTF-8 replaced", {{"host", "a\xff"}}, "/", HttpVersion::Http11, "a\xEF\xBF\xBD"},
      {"duplicate, same value",
       {{"host", "a"}, {"host", "a"}},
       "/",
       HttpVersion::Http11,
       std::unexpected("duplicate Host header")},
      {"duplicate wins over the target",
       {{"host", "a"}, {"host", "b"}},
       "http://a..b/",
       HttpVersion::Http11,
       std::unexpected("duplicate Host header")},
      {"missing on 1.1", {}, "/", HttpVersion::Http11, std::unexpected("missing Host header")},
      {"missing on 1.1 with a target host",
       {},
       "http://a/",
       HttpVersion::Http11,
       std::unexpected("missing Host header")},
      {"missing on 1.0", {}, "/", HttpVersion::Http10, ""},
      {"target host wins", {{"host", "a"}}, "http://B:81/x", HttpVersion::Http11, "b"},
      {"invalid target host",
       {{"host", "a"}},
       "http://a..b/x",
       HttpVersion::Http11,
       std::unexpected("invalid host in request target")},
  };
  for (const auto& c : cases) {
    const auto target = http::http1::parse_target("GET", c.target);
    // An assertion rather than an expectation, since the next line dereferences the target.
    ASSERT_TRUE(target) << c.name;
    EXPECT_EQ(validate_client_host(c.headers, *target, c.version), c.want) << c.name;
  }
}

TEST(RequestFacts, HeadLengthAndProtocol) {
  const HeaderMap headers{{"host", "a"}};
  // "GET / HTTP/1.1" with its line end is 16 bytes, "host: a" with its line end is 9, and the
  // blank line that closes the head adds 2, which makes 27.
  EXPECT_EQ(request_head_len("GET", "/", headers), 27u);
  EXPECT_EQ(proto_str(HttpVersion::Http2), "HTTP/2.0");
  EXPECT_EQ(proto_str(HttpVersion::Http10), "HTTP/1.0");
}

// A WithStatus wrapper must not hide the redirect policy of the verdict inside it, while a verdict
// that carries no policy gets the default. The inner flags for port and server name are the
// opposite of that default, so falling back to it by mistake would show.
TEST(RequestFacts, Policy) {
  namespace phases = morv_engine::phases;
  phases::Respond r;
  r.redirect = {true, false, true};
  phases::Action with_status{
      phases::WithStatus{std::make_unique<phases::Action>(phases::Action{r}), 404}};
  phases::Action file{phases::StaticFile{}};
  EXPECT_EQ(policy(with_status).server_name, true);
  EXPECT_EQ(policy(with_status).port, false);
  const auto p = policy(file);
  EXPECT_TRUE(p.absolute && p.port && !p.server_name);
}

namespace phases = morv_engine::phases;

// A listener on 127.0.0.1:8080 whose one server answers "/" with 200 "hello", "/redir" with a
// redirect to "/x" made absolute with the port, "/gz" with a compressible body, "/files/" from
// a document root and "/app" from a proxied upstream.
std::shared_ptr<const morv_ir::IrConfig> flow_config(bool scoped_logs, const std::string& root) {
  morv_testing::IrBuilder b;
  const auto l = b.listener(8080);
  const auto s = b.server({l}, {"a"});
  b.returns(s, "/", 200, "hello");
  morv_ir::phase::ContentHandler::Return redirect{};
  redirect.status = 301;
  redirect.location = morv_ir::var::Template::literal("/x");
  b.location(s, "/redir", morv_ir::phase::ContentHandler{redirect}, true).redirect = {true, true,
                                                                                      false};
  b.returns(s, "/gz", 200, std::string(2000, 'z'), true)
      .body_filters.push_back(morv_testing::IrBuilder::gzip());
  morv_ir::phase::ContentHandler::StaticFiles files{};
  // The request path is looked up below this root with its "/files/" part kept, so "/files/x"
  // needs the file "files/x" that the fixture writes.
  files.root = morv_ir::var::Template::literal(root);
  b.location(s, "/files/", morv_ir::phase::ContentHandler{files});
  morv_ir::phase::ContentHandler::Proxy app{};
  // No upstream group is configured under this authority, so `choose_upstream` returns an empty
  // choice and the hand-off takes the path that builds a one-request upstream.
  app.target = morv_ir::phase::ProxyTarget{morv_ir::phase::ProxyTarget::Dynamic{
      morv_ir::var::Template::literal("127.0.0.1:9"), 80, std::nullopt}};
  b.location(s, "/app", morv_ir::phase::ContentHandler{app});
  // The tests never read this log. What they need is a server with an error log of its own, which
  // makes the flow record the matched scope.
  if (scoped_logs) b.config().servers[0].error_log = morv_ir::ErrorLog{"/nonexistent/error.log"};
  return b.build();
}

struct FlowFixture {
  morv_testing::TempDir dir;
  boost::asio::io_context io{1};
  // The generation state the request flow uses (the opened-file slot), as on a generation thread.
  GenerationLocals locals;
  // Declared after `locals`, which it refers to, so it is destroyed first, and in place before the
  // constructor's body creates the server.
  LocalsScope locals_scope{locals};
  ProxyServer::Ptr server;
  // Stays null, so each request runs as on a connection that has no sendfile queue.
  std::shared_ptr<sendfile::Queue> queue;

  explicit FlowFixture(bool scoped_logs = false) {
    dir.write("files/x", "x");
    auto config = flow_config(scoped_logs, dir.path().string());
    Prepared prepared;
    // One default entry for each configured listener.
    prepared.listeners.resize(config->listeners.size());
    server = *ProxyServer::create(0, test_support::start_runtime(config), prepared);
  }

  // Blocks until the coroutine has finished. The callers rely on this: they pass references to
  // their own locals, which must stay alive until the answer is ready.
  template <class Op>
  Response run(Op op) {
    std::optional<Response> out;
    boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, Response r) {
      // Thrown from the completion handler, the exception leaves `io.run()` and fails the test
      // before the empty `out` is dereferenced.
      if (e) std::rethrow_exception(e);
      out = std::move(r);
    });
    // An `io_context` that has run out of work stays stopped. Without the restart, a second call
    // on the same fixture would return at once with no answer.
    io.restart();
    io.run();
    return std::move(*out);
  }

  Response request(std::string method, std::string target, HeaderMap headers,
                   HttpVersion version = HttpVersion::Http11, MatchedScope* scope = nullptr) {
    const auto parsed = http::http1::parse_target(method, target);
    Request r;
    r.method = method;
    r.target_text = target;
    r.target = *parsed;
    r.version = version;
    r.headers = &headers;
    MatchedScope own;
    const morv_ir::SocketAddr client = test_support::addr("127.0.0.1", 40000);
    const RequestMeter meter = RequestMeter::make(1, 1, 0);
    // A caller that wants to see which server and location matched passes its own scope; otherwise
    // a local one takes the result and is dropped.
    return run(handle_request(server, r, client, "http", scope ? *scope : own, meter, queue));
  }

  // Carries a verdict out for "GET /" with Host "a", past the engine run.
  Response carry(phases::Action verdict) {
    HeaderMap headers{{"host", "a"}};
    Request request;
    request.method = "GET";
    request.target = *http::http1::parse_target("GET", "/");
    request.headers = &headers;
    MatchedScope scope;
    const morv_ir::SocketAddr client = test_support::addr("127.0.0.1", 40000);
    const RequestMeter meter = RequestMeter::make(1, 1, 0);
    Flow flow{server, request, client, "http", scope, meter, queue};
    // Set by hand because no normalisation runs here. The host, target and query of the flow keep
    // their empty defaults.
    flow.path = "/";
    return run(carry_out(verdict, flow));
  }
};

std::string body_of(const Response& r) { return std::string(r.body.full_bytes()); }

// Host validation comes before the path check: "/../x" with two Host fields is refused for the
// Host. In "/a/../../x" the first ".." cancels "a" and the second would climb above the root,
// hence the 400. The CONNECT target "a:443" has no path at all and ends in the same refusal.
TEST(HandleRequest, RefusalsAndReadyResponses) {
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    HeaderMap headers;
    HttpVersion version;
    std::uint16_t status;
    // A header the response must carry ("" for none), and text its body holds.
    std::pair<const char*, const char*> header;
    // Searched for as a substring, so "" matches whatever the body holds; the redirect and gzip
    // rows use that to leave the body unchecked.
    const char* body;
  };
  const std::vector<Case> cases = {
      {"return",
       "GET",
       "/",
       {{"host", "a"}},
       HttpVersion::Http11,
       200,
       {"content-length", "5"},
       "hello"},
      {"missing host",
       "GET",
       "/",
       {},
       HttpVersion::Http11,
       400,
       {"", ""},
       "<center>missing Host header</center>"},
      {"duplicate host wins",
       "GET",
       "/../x",
       {{"host", "a"}, {"host", "a"}},
       HttpVersion::Http11,
       400,
       {"", ""},
       "duplicate Host header"},
      {"path above the root",
       "GET",
       "/a/../../x",
       {{"host", "a"}},
       HttpVersion::Http11,
       400,
       {"", ""},
       "<center>invalid request path</center>"},
      {"authority form",
       "CONNECT",
       "a:443",
       {{"host", "a"}},
       HttpVersion::Http11,
       400,
       {"", ""},
       "invalid request path"},
      {"1.0 without host redirects to the listener",
       "GET",
       "/redir",
       {},
       HttpVersion::Http10,
       301,
       {"location", "http://127.0.0.1:8080/x"},
       ""},
      {"gzip filter",
       "GET",
       "/gz",
       {{"host", "a"}, {"accept-encoding", "gzip"}},
       HttpVersion::Http11,
       200,
       {"content-encoding", "gzip"},
       ""},
      {"static file",
       "GET",
       "/files/x",
       {{"host", "a"}},
       HttpVersion::Http11,
       200,
       {"content-length", "1"},
       "x"},
  };
  for (const auto& c : cases) {
    // A new fixture for each row keeps server state, such as an opened file, from carrying over to
    // the next.
    FlowFixture f;
    const Response r = f.request(c.method, c.target, c.headers, c.version);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (*c.header.first != 0) {
      EXPECT_EQ(r.header(c.header.first), c.header.second) << c.name;
    }
    EXPECT_NE(body_of(r).find(c.body), std::string::npos) << c.name << ": " << body_of(r);
  }
}

// The proxy verdict reaches the upstream hand-off: nothing listens on its address, so the answer
// is the hand-off's 502, not a stand-in.
TEST(HandleRequest, ProxyVerdictIsHandedToTheUpstreams) {
  FlowFixture f;
  EXPECT_EQ(f.request("GET", "/app", {{"host", "a"}}).status, 502);
}

// The scope stays empty unless some log is scoped. A refused Host still gets the default server,
// so that its log can be chosen, but no location, as none was matched. The expected ids follow the
// order in `flow_config`: the only server is 1, and "/redir", added second, is location 2.
TEST(HandleRequest, MatchedScopeOnlyWithScopedLogs) {
  struct Case {
    const char* name;
    bool scoped;
    HeaderMap headers;
    MatchedScope want;
  };
  const std::vector<Case> cases = {
      {"no scoped logs", false, {{"host", "a"}}, {}},
      {"valid host", true, {{"host", "a"}}, {morv_ir::ServerRef{1}, LocationId{2}}},
      {"refused host: default server, no location",
       true,
       {{"host", "a..b"}},
       {morv_ir::ServerRef{1}, std::nullopt}},
  };
  for (const auto& c : cases) {
    FlowFixture f(c.scoped);
    MatchedScope scope;
    f.request("GET", "/redir", c.headers, HttpVersion::Http11, &scope);
    EXPECT_EQ(scope.server, c.want.server) << c.name;
    EXPECT_EQ(scope.location, c.want.location) << c.name;
  }
}

// The "x-added" field stands for a header set by the configuration; the tests look for it to tell
// whether the final-status step kept or dropped such headers.
phases::Action ready(std::uint16_t status, std::optional<std::string> location = {}) {
  phases::Respond r;
  r.status = status;
  r.body = "body";
  r.location = std::move(location);
  r.headers = {{"x-added", "1"}};
  return phases::Action{std::move(r)};
}

phases::Action status_wrap(phases::Action inner, std::uint16_t status) {
  return phases::Action{
      phases::WithStatus{std::make_unique<phases::Action>(std::move(inner)), status}};
}

phases::Action delay_wrap(phases::Action inner, std::uint64_t ms) {
  return phases::Action{phases::Delay{std::make_unique<phases::Action>(std::move(inner)), ms}};
}

// The accepted nesting is a Delay outside, a WithStatus inside it and a plain verdict innermost,
// each wrapper at most once; any other nesting tried here is answered with 500. That 500 is not
// replaced by the wrapper's 404. A 404 override strips the answer's headers, a 200 override over
// 201 keeps them, and a redirect keeps its own 301.
TEST(CarryOut, WrappersAndTheFinalStatus) {
  struct Case {
    const char* name;
    // A function that builds the verdict, because a wrapper owns its inner action through a
    // `unique_ptr` and cannot be copied into the table.
    std::function<phases::Action()> verdict;
    std::uint16_t status;
    // Stands for "content-length" as well: both fields are expected to be present or absent
    // together.
    bool server_header;
  };
  const std::vector<Case> cases = {
      {"plain", [] { return ready(200); }, 200, true},
      {"status kept headers for 200", [] { return status_wrap(ready(201), 200); }, 200, true},
      {"error status keeps protocol headers only", [] { return status_wrap(ready(200), 404); }, 404,
       false},
      {"redirect keeps its status", [] { return status_wrap(ready(301, "/x"), 404); }, 301, true},
      {"delay around status", [] { return delay_wrap(status_wrap(ready(200), 404), 0); }, 404,
       false},
      {"status around delay", [] { return status_wrap(delay_wrap(ready(200), 0), 404); }, 500,
       true},
      {"delay around delay", [] { return delay_wrap(delay_wrap(ready(200), 0), 0); }, 500, true},
  };
  for (const auto& c : cases) {
    FlowFixture f;
    const Response r = f.carry(c.verdict());
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.header("server").has_value(), c.server_header) << c.name;
    EXPECT_EQ(r.header("content-length").has_value(), c.server_header) << c.name;
    if (c.status == 404) {
      EXPECT_FALSE(r.header("x-added")) << c.name;
    }
  }
}

TEST(CarryOut, DelayWaitsBeforeAnswering) {
  FlowFixture f;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(f.carry(delay_wrap(ready(200), 300)).status, 200);
  // Only the lower bound is checked, since a busy machine may take longer. The fixture installs no
  // `DelayWait`, so the wait runs on the loop's real timer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

TEST(ConnService, CountsRequestsClosesAtTheLimitAndRefuses) {
  FlowFixture f;
  HeaderMap headers{{"host", "a"}};
  const std::string target = "/";
  // Builds a new request for each call, while the headers and the target text live outside the
  // lambda and are shared by all calls.
  const auto ask = [&](ConnService& service) {
    Request r;
    r.method = "GET";
    r.target_text = target;
    r.target = *http::http1::parse_target("GET", target);
    r.headers = &headers;
    return f.run(service.respond(r));
  };
  // With a limit of 3, answers 1 and 2 carry no "connection" field and answer 3 says "close".
  ConnService limited(f.server, ConnFacts{.serial = 7, .keepalive_requests = 3});
  for (int n = 1; n <= 3; ++n) {
    const Response r = ask(limited);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("connection"),
              n == 3 ? std::optional<std::string_view>("close") : std::nullopt)
        << "request " << n;
  }
  EXPECT_EQ(limited.requests(), 3u);

  // The same request was answered with 200 above, so the 400 comes from the `refused` text alone.
  // A refused request still counts towards the connection's total.
  ConnService refused(f.server, ConnFacts{.refused = "No required SSL certificate was sent"});
  const Response r = ask(refused);
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(body_of(r).find("<center>No required SSL certificate was sent</center>"),
            std::string::npos);
  EXPECT_EQ(refused.requests(), 1u);
}

}  // namespace
}  // namespace morv_proxy::server::pipeline
