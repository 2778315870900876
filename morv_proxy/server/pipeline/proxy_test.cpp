/*
 * Hands prepared proxy verdicts to proxy_hand_off and checks both the client's response and the
 * bytes the upstream recorded, with proxy and upstream sharing one io_context. A test edits the
 * fixture's verdict, headers or state, points the routing at a Backend through backend_at, then
 * calls request(), which drives the exchange to its end before returning. Fixture state carries
 * over between requests of one test: the cache test relies on that, while the body table has to
 * undo it row by row. The tables for declared_length and finish_proxied call those functions
 * directly, without a network. Internal redirects use a derived fixture that sets up its locations
 * before backend_at copies the configuration.
 */
#include "morv_proxy/server/pipeline/proxy.hpp"

#include <gtest/gtest.h>

#include "morv_proxy/server/limits.hpp"
#include "testing/process.hpp"
#include "testing/support/peer_test_support.hpp"
#include "testing/support/phases_test_support.hpp"

namespace morv_proxy::server::pipeline {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using morv_engine::headers::HeaderMap;
using morv_engine::phases::HeaderEdit;
using morv_engine::phases::ProxyDestination;
using morv_engine::phases::Stat;
using morv_ir::IpAddr;
using morv_ir::SocketAddr;

// Copies each message, since the view need not outlive the call, and keeps arrival order so that a
// test can compare the whole list or require it to be empty.
struct ProxyLines final : DiagSink {
  void diag(std::string_view message) override { lines.emplace_back(message); }
  std::vector<std::string> lines;
};

// Reads one request, with a body framed by content-length or chunked (kept as sent); empty at
// the end of the stream.
asio::awaitable<std::string> read_framed(tcp::socket& s, std::string& pending) {
  char buf[16384];
  while (true) {
    const auto end = pending.find("\r\n\r\n");
    if (end != std::string::npos) {
      const std::string head = pending.substr(0, end + 4);
      // Counted from the start of pending, head included: a head of 60 bytes with "content-length:
      // 5" needs 65. A head with neither framing header is complete as it stands.
      std::size_t need = end + 4;
      bool complete = true;
      // The match is on lower-case names with one space after the colon. A head written otherwise
      // would pass as bodiless, and its body would be read as the start of the next request.
      if (const auto at = head.find("content-length: "); at != std::string::npos) {
        need += std::stoul(head.substr(at + 16));
        complete = pending.size() >= need;
      } else if (head.find("transfer-encoding: chunked") != std::string::npos) {
        // The search starts at the head's own blank line, not after it, so that an empty chunked
        // body is found too: its "0" line follows directly on the CRLF that ends the head. The
        // pattern is 7 bytes long, hence the 7 added below.
        const auto last = pending.find("\r\n0\r\n\r\n", end);
        complete = last != std::string::npos;
        if (complete) need = last + 7;
      }
      if (complete) {
        std::string request = pending.substr(0, need);
        // Bytes past this request stay in pending, which lives as long as the connection, so a
        // following request that arrived in the same read is not lost.
        pending.erase(0, need);
        co_return request;
      }
    }
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    // An error or a close in the middle of a request gives the empty string as well, so a partial
    // request is dropped and never recorded.
    if (ec || n == 0) co_return std::string();
    pending.append(buf, n);
  }
}

// An upstream that records each request and answers it with `reply`.
struct Backend {
  // The handler captures this, so a Backend must stay where it was built. peer is declared last:
  // reply and seen exist before it can call the handler, and it is destroyed before them.
  Backend(asio::io_context& io, std::string answer)
      : reply(std::move(answer)), peer(io, [this](tcp::socket s) -> asio::awaitable<void> {
          std::string pending;
          // Serves several requests on one connection, as an upstream with idle keepalive
          // connections needs.
          while (true) {
            std::string request = co_await read_framed(s, pending);
            if (request.empty()) co_return;
            // Recorded before the answer is sent, so a test that has its response can rely on the
            // request being in seen.
            seen.push_back(std::move(request));
            co_await send(s, reply);
          }
        }) {}
  std::string reply;
  std::vector<std::string> seen;
  Peer peer;
};

const std::string kOk = "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok";

// Holds all that one hand-off needs, with defaults for a plain forward to upstream 7. Tests change
// single members and call request().
class ProxyTest : public ::testing::Test {
 protected:
  ProxyTest() {
    presentation.host = "example.com";
    presentation.scheme = "http";
    presentation.port = 8080;
    presentation.signature = "morv";
    presentation.redirect = morv_ir::RedirectPolicy{true, true, false};
    headers.append("host", "example.com");
    verdict.destination.value = ProxyDestination::Upstream{morv_ir::UpstreamRef{7}};
    // Differs from the "/front" that request() asks for, so the recorded request line shows that
    // the verdict's target is what goes upstream.
    verdict.target = "/x";
    verdict.http_version_11 = true;
    verdict.pass_request_body = true;
    verdict.request_headers.push_back(HeaderEdit{HeaderEdit::Remove{"connection"}});
    verdict.limits.proxy_connect_timeout_secs = 10;
    verdict.limits.proxy_send_timeout_secs = 10;
    verdict.limits.proxy_read_timeout_secs = 10;
  }

  // The upstream "backend" (id 7) with one endpoint.
  void backend_at(const SocketAddr& addr) {
    morv_ir::Upstream u;
    u.id = 7;
    u.name = "backend";
    u.keepalive_idle = 4;
    u.endpoints.push_back(
        morv_ir::Endpoint{.addr = addr, .weight = 1, .max_fails = 1, .fail_timeout_secs = 10});
    // Replaces the list, so a second call leaves one upstream at the new address. The routing is
    // then built from a copy of the configuration, and later edits to config.cfg do not reach it
    // until backend_at runs again.
    config.cfg.upstreams = {u};
    routing = Routing::initial(std::make_shared<const morv_ir::IrConfig>(config.cfg));
  }

  // Request, environment and verdict are passed on by reference or pointer from this frame and the
  // fixture. That holds because run returns a finished Response, so the coroutine has ended before
  // the locals go.
  Response request(std::string_view method = "GET", RequestBody* body = nullptr) {
    Request r;
    r.method = method;
    r.target_text = "/front";
    r.target.path = "/front";
    r.target.path_and_query = "/front";
    r.headers = &headers;
    r.body = body;
    // Covers a test that never called backend_at; a routing already there is kept, even if config
    // has changed since.
    if (!routing) routing = Routing::initial(std::make_shared<const morv_ir::IrConfig>(config.cfg));
    const ProxyEnv env{*routing, lines,   fakes.fs, fakes.creds, fakes.limits,
                       0,        file_io, routing,  state};
    const ProxiedRequest in{r, SocketAddr(IpAddr::v4(192, 0, 2, 7), 40000), "http", meter,
                            presentation};
    return run(io, proxy_hand_off(env, in, verdict));
  }

  // Declared first so that it is destroyed last: asio objects must not outlive their context, and
  // members below may hold some.
  asio::io_context io;
  GenerationLocals locals;
  // Refers to locals, so it has to be declared after it and is destroyed before it.
  LocalsScope scope{locals};
  morv_engine::phases::test_support::Builder config;
  morv_engine::phases::test_support::Fakes fakes;
  RoutingPtr routing;
  // Resolvers and the response cache; none unless a test gives one.
  StatePtr state;
  fileio::FileIo file_io{0, 0};
  morv_engine::response::Presentation presentation;
  HeaderMap headers;
  morv_engine::phases::Proxy verdict;
  RequestMeter meter;
  ProxyLines lines;
};

// Read as the request parsers read it: a list of one number, across every field.
TEST(DeclaredLength, Values) {
  // The largest 64-bit value is accepted and the next one, 18446744073709551616, is refused
  // instead of wrapping to 0. Repeated equal numbers collapse to one, while differing ones give
  // nothing. A missing header and a malformed one give the same nullopt.
  const std::vector<std::pair<std::vector<const char*>, std::optional<std::uint64_t>>> rows = {
      {{"5"}, 5},
      {{" \t12 "}, 12},
      {{"0"}, 0},
      {{"5, 5"}, 5},
      {{"5", "5"}, 5},
      {{"18446744073709551615"}, 18446744073709551615ull},
      {{"5", "9"}, std::nullopt},
      {{"5, 9"}, std::nullopt},
      {{"+5"}, std::nullopt},
      {{"18446744073709551616"}, std::nullopt},
      {{"-1"}, std::nullopt},
      {{"5x"}, std::nullopt},
      {{"++5"}, std::nullopt},
      {{""}, std::nullopt},
      {{"5,"}, std::nullopt},
      {{"5\x01"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& [values, want] : rows) {
    HeaderMap h;
    // append keeps every value as a field of its own, so {"5", "5"} tests two fields and {"5, 5"}
    // one field holding a list.
    for (const char* value : values) h.append("content-length", value);
    EXPECT_EQ(declared_length(h), want) << ::testing::PrintToString(values);
  }
}

// How the client body reaches the upstream: held and sent with its length, streamed, or refused
// before the upstream is contacted.
TEST_F(ProxyTest, BodyForms) {
  struct Row {
    const char* name;
    std::optional<std::string> content_length;
    std::vector<ScriptedBody::Step> body;
    // Zero means no limit, as the rows with 1001 bytes and a limit of 0 show.
    std::uint64_t limit;
    bool pass;
    std::uint16_t status;
    // The framing line the upstream saw and the body bytes after the head; empty when the
    // upstream was not contacted.
    std::string framing;
    std::size_t body_bytes;
  };
  const morv_core::IoError reset(morv_core::ErrorKind::ConnectionReset, "reset");
  const auto bytes = [](std::size_t n) { return std::string(n, 'b'); };
  std::vector<Row> rows;
  // "+5" is not a declared length, so the body counts as undeclared: its five bytes are read first
  // and sent with the length that was counted.
  rows.push_back({"plus sign", "+5", {std::string("hello")}, 0, true, 200, "content-length: 5", 5});
  rows.push_back(
      {"negative counts as absent", "-1", {bytes(10)}, 1000, true, 200, "content-length: 10", 10});
  // The declared length alone decides here: 1001 is over 1000, so the answer is 413 without a body
  // step to read and although the body would not be passed on.
  rows.push_back({"declared over limit, body not passed", "1001", {}, 1000, false, 413, "", 0});
  // No length is declared, so the limit can be passed only while reading: 600 + 401 = 1001, one
  // byte over.
  rows.push_back(
      {"undeclared over limit", std::nullopt, {bytes(600), bytes(401)}, 1000, true, 413, "", 0});
  rows.push_back({"undeclared without limit",
                  std::nullopt,
                  {bytes(600), bytes(401)},
                  0,
                  true,
                  200,
                  "content-length: 1001",
                  1001});
  rows.push_back(
      {"body not passed", "3", {std::string("abc")}, 0, false, 200, "content-length: 0", 0});
  // 65536 is held, so a failing read is the client's 400 before any upstream is contacted; 65537
  // is streamed, so the upstream sees the head first.
  rows.push_back({"held at 65536", "65536", {bytes(1000), reset}, 0, true, 400, "", 0});
  rows.push_back(
      {"streamed at 65537", "65537", {bytes(65537)}, 0, true, 200, "content-length: 65537", 65537});
  // Without a limit an undeclared body is held only up to 64 KiB; the rest streams, chunked.
  rows.push_back({"unbounded undeclared body streams",
                  std::nullopt,
                  {bytes(40000), bytes(40000), bytes(20000)},
                  0,
                  true,
                  200,
                  "transfer-encoding: chunked",
                  100000});

  for (const Row& row : rows) {
    // A new upstream for each row starts with no connections and no requests, so the checks below
    // concern this row alone. backend_at must follow, as the routing still names the previous
    // row's address.
    Backend backend(io, kOk);
    backend_at(backend.peer.addr());
    verdict.limits.client_max_body_size = row.limit;
    verdict.pass_request_body = row.pass;
    // Starts over, or the content-length of the row before would remain beside this one.
    headers = HeaderMap{{"host", "example.com"}};
    if (row.content_length) headers.append("content-length", *row.content_length);
    ScriptedBody body(row.body);
    const Response r = request("POST", &body);
    EXPECT_EQ(r.status, row.status) << row.name;
    if (row.framing.empty()) {
      // Counts connections, not requests, so a refused body must not even cause a connect.
      EXPECT_EQ(backend.peer.accepted(), 0) << row.name;
      continue;
    }
    ASSERT_EQ(backend.seen.size(), 1u) << row.name;
    const std::string& seen = backend.seen[0];
    EXPECT_NE(seen.find("\r\n" + row.framing + "\r\n"), std::string::npos) << row.name << seen;
    const std::string sent = seen.substr(seen.find("\r\n\r\n") + 4);
    if (row.framing.starts_with("transfer")) {
      std::size_t total = 0;
      // Adds up the chunk sizes without assuming how the body was split. For "5\r\nhello\r\n" at
      // 0, eol is 1 and n is 5, so the next chunk starts at 1 + 2 + 5 + 2 = 10. Sizes are
      // hexadecimal: 9c40 is 40000.
      for (std::size_t at = 0; at < sent.size();) {
        const std::size_t eol = sent.find("\r\n", at);
        const std::size_t n = std::stoul(sent.substr(at, eol - at), nullptr, 16);
        total += n;
        at = eol + 2 + n + 2;
        if (n == 0) break;
      }
      EXPECT_EQ(total, row.body_bytes) << row.name;
    } else {
      EXPECT_EQ(sent.size(), row.body_bytes) << row.name;
    }
    // A stream of unknown length is counted as far as it was read before the upstream request.
    if (!row.framing.starts_with("transfer")) {
      // meter is not reset between rows, so this also requires the count to be set rather than
      // added to: after 5 bytes in the first row, the second must show 10, not 15.
      EXPECT_EQ(meter.body_bytes, row.body_bytes) << row.name;
    }
  }
}

TEST_F(ProxyTest, UpstreamLookup) {
  Backend backend(io, kOk);
  backend_at(backend.peer.addr());

  // No upstream has id 8, which is a 500 with nothing reported, unlike the missing resolver below.
  verdict.destination.value = ProxyDestination::Upstream{morv_ir::UpstreamRef{8}};
  EXPECT_EQ(request().status, 500);
  EXPECT_TRUE(lines.lines.empty());

  // A rendered authority that names a configured upstream needs no resolver.
  verdict.destination.value = ProxyDestination::Dynamic{"backend", 80, std::nullopt};
  EXPECT_EQ(request().status, 200);
  ASSERT_EQ(backend.seen.size(), 1u);
  EXPECT_TRUE(backend.seen[0].starts_with("GET /x HTTP/1.1\r\nhost: backend\r\n"))
      << backend.seen[0];

  // The fixture has no state here, and the message quotes the whole authority. With a state, as in
  // the next test, it names the host without the port.
  verdict.destination.value = ProxyDestination::Dynamic{"api.internal:8080", 80, std::nullopt};
  EXPECT_EQ(request().status, 502);
  EXPECT_EQ(lines.lines,
            std::vector<std::string>{"no resolver defined to resolve api.internal:8080"});
  EXPECT_EQ(backend.seen.size(), 1u);
}

TEST_F(ProxyTest, RequestTimeUpstreamsAreResolved) {
  Backend backend(io, kOk);
  backend_at(backend.peer.addr());
  state = std::make_shared<RuntimeState>(build_limits({}), std::make_shared<CacheStore>(),
                                         CacheLimits{});
  morv_ir::phase::ResolverConfig resolver;
  resolver.timeout_ms = 10000;
  // Never asked: an address literal is its own answer.
  resolver.servers.emplace_back(IpAddr::v4(127, 0, 0, 1), 1);

  // The authority is the peer's address and not the name "backend", so the lookup by upstream name
  // cannot answer it and the resolver path is taken.
  verdict.destination.value =
      ProxyDestination::Dynamic{backend.peer.addr().to_string(), 80, resolver};
  EXPECT_EQ(request().status, 200);
  EXPECT_EQ(backend.seen.size(), 1u);

  verdict.destination.value = ProxyDestination::Dynamic{"api.internal:8080", 80, std::nullopt};
  EXPECT_EQ(request().status, 502);
  EXPECT_EQ(lines.lines, std::vector<std::string>{"no resolver defined to resolve api.internal"});
}

TEST_F(ProxyTest, CachedAnswersGetTheLocationsHeaderSteps) {
  Backend backend(io,
                  "HTTP/1.1 200 OK\r\ncache-control: max-age=60\r\nx-secret: s\r\n"
                  "content-length: 2\r\n\r\nok");
  backend_at(backend.peer.addr());
  // The cache store lives in the state, so both requests of the loop must share this one object
  // for the second to be a hit.
  state = std::make_shared<RuntimeState>(build_limits({}), std::make_shared<CacheStore>(),
                                         CacheLimits{});
  morv_engine::phases::CacheDecision decision;
  decision.key = "front";
  verdict.cache = decision;
  verdict.hidden_headers =
      std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"X-Secret"});
  verdict.header_changes = {{morv_engine::response::HeaderChange::Mode::Set, "x-added", "1"}};

  using morv_engine::cache::CacheStatus;
  // The order matters: the miss fills the store and the hit is served from it. Hiding and adding
  // headers must show on both, and the single recorded request proves that the second answer did
  // not come from the upstream.
  for (const auto expected : {CacheStatus::Miss, CacheStatus::Hit}) {
    const Response r = request();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.cache_status, expected);
    EXPECT_FALSE(r.header("x-secret").has_value());
    EXPECT_EQ(r.header("x-added"), "1");
  }
  EXPECT_EQ(backend.seen.size(), 1u);

  // Without the generation's state nothing is cached.
  state.reset();
  // The verdict still asks for caching, but the answer carries no cache status and the upstream
  // sees a second request.
  EXPECT_FALSE(request().cache_status.has_value());
  EXPECT_EQ(backend.seen.size(), 2u);
}

// The upstream's head as the client receives it.
TEST(FinishProxied, Table) {
  morv_engine::response::Presentation p;
  p.host = "example.com";
  p.scheme = "http";
  p.port = 8080;
  p.redirect = morv_ir::RedirectPolicy{true, true, false};
  using Pairs = morv_ir::TextPairs;
  struct Row {
    const char* name;
    std::uint16_t status;
    Pairs upstream;
    Pairs want;
  };
  const std::vector<Row> rows = {
      {"hidden names match whatever their case",
       200,
       {{"x-secret", "1"}, {"content-type", "text/plain"}, {"X-Secret", "2"}},
       {{"content-type", "text/plain"}}},
      {"location rewritten and made absolute",
       302,
       {{"location", "http://backend/a/b"}},
       {{"location", "http://example.com:8080/a/b"}}},
      {"several locations keep only the last",
       301,
       {{"location", "http://backend/one"}, {"Location", "http://other/two"}},
       {{"location", "http://other/two"}}},
      {"refresh rewritten without the absolute step",
       200,
       {{"refresh", "5; URL=http://backend/x"}},
       {{"refresh", "5; URL=/x"}}},
      {"a set value replaces the upstream's",
       200,
       {{"x-added", "upstream"}, {"etag", "\"e\""}},
       {{"etag", "\"e\""}}},
      {"an added value follows the upstream's, a removal takes every value",
       200,
       {{"x-multi", "a"}, {"x-gone", "1"}, {"etag", "\"e\""}, {"X-Gone", "2"}},
       {{"x-multi", "a"}, {"etag", "\"e\""}}},
      {"nothing added on a 500, but removals and rewriting done",
       500,
       {{"location", "http://backend/z"}, {"x-gone", "1"}, {"x-multi", "a"}},
       {{"x-multi", "a"}, {"location", "http://example.com:8080/z"}}},
      {"a location that no rule matches stays",
       302,
       {{"location", "https://elsewhere/"}},
       {{"location", "https://elsewhere/"}}},
  };
  morv_engine::phases::Proxy verdict;
  verdict.hidden_headers =
      std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"X-SECRET"});
  verdict.proxy_redirects = std::make_shared<const Pairs>(Pairs{{"http://backend/", "/"}});
  using Change = morv_engine::response::HeaderChange;
  // The last two changes have a name with a space and a value with a line break. No row expects
  // them, so they must be dropped without disturbing the valid ones.
  verdict.header_changes = {{Change::Mode::Set, "x-added", "yes"},
                            {Change::Mode::Add, "x-multi", "b"},
                            {Change::Mode::Remove, "x-gone", ""},
                            {Change::Mode::Set, "bad name", "x"},
                            {Change::Mode::Add, "x-broken", "a\r\nb"}};
  for (const Row& row : rows) {
    Response r;
    r.status = row.status;
    r.headers = row.upstream;
    finish_proxied(r, verdict, p);
    Pairs want = row.want;
    // Set and Add take effect on the other statuses in the table but not on 500. They come after
    // the upstream's headers, in the order of the changes.
    if (row.status != 500) {
      want.emplace_back("x-added", "yes");
      want.emplace_back("x-multi", "b");
    }
    EXPECT_EQ(r.headers, want) << row.name;
  }
}

// Adds locations that an x-accel-redirect answer can name. They are configured in the constructor,
// before redirected() has backend_at copy the configuration.
class InternalRedirectTest : public ProxyTest {
 protected:
  InternalRedirectTest() {
    using morv_ir::phase::ContentHandler;
    // Marked internal, yet the first row below reaches it with a 200, because the path comes from
    // the upstream's redirect and not from the client.
    config.prefix("/internal/", config.ret(200, "internal $args")).internal = true;
    config.prefix("/public/", config.ret(200, "public"));
    config.prefix("/private/", config.ret(200, "private"));
    config.prefix("/proxied/", config.proxy_upstream(std::nullopt));
    config.prefix("/files/", config.files(dir.path().string(), false, {}, false)).types =
        std::make_shared<const morv_ir::TextPairs>(morv_ir::TextPairs{{"html", "text/html"}});
  }

  // The answer to a request whose upstream redirects to `value`.
  Response redirected(std::string_view value) {
    // The reply has a status, cookie and body of its own, so a test can tell whether any of it
    // leaked into the final answer.
    Backend backend(io, "HTTP/1.1 200 OK\r\nx-accel-redirect: " + std::string(value) +
                            "\r\nset-cookie: s=1\r\ncontent-length: 8\r\n\r\nupstream");
    backend_at(backend.peer.addr());
    return request();
  }

  morv_testing::TempDir dir;
};

TEST_F(InternalRedirectTest, RunsTheEngineForTheNamedPath) {
  struct Row {
    const char* value;
    std::uint16_t status;
    std::string body;
  };
  // An empty body means that the body is not checked. The query of the redirect value becomes
  // $args, a target that is itself proxied ends in 500, and so does a path that climbs above the
  // root.
  const std::vector<Row> rows = {
      {"/internal/a?x=1", 200, "internal x=1"},
      // Dot segments are resolved before a location is chosen.
      {"/public/../private/x", 200, "private"},
      {"/proxied/a", 500, ""},
      {"/../etc/passwd", 500, ""},
  };
  for (const Row& row : rows) {
    const Response r = redirected(row.value);
    EXPECT_EQ(r.status, row.status) << row.value;
    if (!row.body.empty()) {
      EXPECT_EQ(r.body.full_bytes(), row.body) << row.value;
    }
    EXPECT_FALSE(r.header("set-cookie")) << row.value;
    EXPECT_FALSE(r.header("x-accel-redirect")) << row.value;
  }
}

TEST_F(InternalRedirectTest, ReadsFilesWhole) {
  // The file is written to disk and also entered in the fake file system: the engine decides from
  // the fake entry, while the content is read from the real file.
  const std::string path = dir.write("files/page.html", "<p>file</p>").string();
  fakes.fs.entries[path] = Stat::file();
  // Entered in the fake alone, so the engine picks the file and the later read fails, which has to
  // end as 404.
  fakes.fs.entries[dir.path().string() + "/files/gone.html"] = Stat::file();

  const Response r = redirected("/files/page.html");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.full_bytes(), "<p>file</p>");
  EXPECT_EQ(r.header("content-type"), "text/html");
  EXPECT_TRUE(r.header("last-modified"));
  EXPECT_FALSE(r.header("set-cookie"));

  // Said to exist, but cannot be read.
  EXPECT_EQ(redirected("/files/gone.html").status, 404);
}

}  // namespace
}  // namespace morv_proxy::server::pipeline
