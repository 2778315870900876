// Authorisation and mirror subrequests through the engine: what each kind of authorisation
// location makes of the main request, and what a proxied check sends and how it ends.
#include "morv_proxy/server/handlers/subrequests.hpp"

#include <gtest/gtest.h>

#include "morv_core/event.hpp"
#include "morv_proxy/server/limits.hpp"
#include "testing/dns_responder.hpp"
#include "testing/process.hpp"
#include "testing/support/peer_test_support.hpp"
#include "testing/support/phases_test_support.hpp"

namespace morv_proxy::server::handlers {
namespace {

namespace ts = morv_engine::phases::test_support;
using morv_ir::phase::AccessOp;
using morv_ir::phase::ContentHandler;
using morv_ir::phase::PreContentOp;
namespace asio = boost::asio;
using testing::tcp;

// Counts the captured events whose level and target both match exactly, so events from other
// modules do not disturb a count taken for one target.
std::size_t at_level(const morv_core::event::Capture& cap, morv_core::event::Level level,
                     std::string_view target) {
  std::size_t n = 0;
  // The comparison is a bool, which adds 1 for a match and 0 otherwise.
  for (const auto& r : cap.records()) n += r.level == level && r.target == target;
  return n;
}

// Server example.com with "/" answering 200 "main" behind the check `auth_uri`.
struct Site {
  ts::Builder b;
  // "/" is added before any other location, and later tests reach it as locations[0]; adding
  // another one ahead of it would make them change the wrong location.
  explicit Site(std::string_view auth_uri = "/auth") {
    morv_ir::Location& main = b.prefix("/", b.ret(200, "main"));
    main.access.push_back(AccessOp::AuthRequest{b.tpl(auth_uri)});
  }
  // The location of the check, reachable only from inside.
  morv_ir::Location& auth(ContentHandler handler) {
    // The match is exact, so a check gets here only if its URI comes out as "/auth" once it has
    // been normalised and its query cut off.
    morv_ir::Location& loc = b.exact("/auth", std::move(handler));
    loc.internal = true;
    // Ten seconds is far above the 100 ms limit used in the kept-answer test, so there the call's
    // own limit ends the wait and not these.
    loc.limits.proxy_connect_timeout_secs = 10;
    loc.limits.proxy_send_timeout_secs = 10;
    loc.limits.proxy_read_timeout_secs = 10;
    return loc;
  }
  // Upstream id 1, the one `proxy_upstream` names, with one endpoint.
  void upstream(const morv_ir::SocketAddr& addr) {
    morv_ir::Upstream u;
    u.id = 1;
    // The name is more than a label: proxied() sends it as the request's host and derives the TLS
    // identity from it.
    u.name = "auth.internal";
    u.endpoints = {{.addr = addr, .weight = 1, .max_fails = 1, .fail_timeout_secs = 10}};
    b.cfg.upstreams.push_back(std::move(u));
  }
};

// Runs the main request with an Authorizer as its subrequest service; the status it ends with.
std::uint16_t main_status(asio::io_context& io, const Site& site, ts::Request request,
                          ts::FakeFs* files = nullptr, StatePtr state = nullptr) {
  // The proxied arm finds its balancer selectors through local<Selectors>(), so the locals are put
  // in scope before the engine runs and stay there until it is done.
  GenerationLocals locals;
  LocalsScope scope(locals);
  // The routing gets its own copy of the configuration: changes made to the site after this point
  // have no effect on the run.
  auto routing = Routing::initial(std::make_shared<const morv_ir::IrConfig>(site.b.cfg));
  ts::Fakes fakes;
  if (files) fakes.fs.entries = files->entries;
  const morv_engine::phases::EngineRequest view = request.view();
  // The authorizer keeps plain pointers to the routing, the file system and the state. All three
  // are locals or by-value parameters of this function, so they outlive the run.
  Authorizer authorizer(*routing, 0, view.client, fakes.fs, state.get(), std::string(view.host));
  morv_engine::phases::Action verdict =
      testing::run(io, morv_engine::phases::handle(*routing->config, view, fakes.fs, fakes.creds,
                                                   fakes.limits, authorizer, 0));
  const auto* respond = verdict.get_if<morv_engine::phases::Respond>();
  // Any verdict other than a fixed response comes back as 0, which no caller expects, so a request
  // that ended as a file or a proxy pass cannot be taken for a pass.
  if (respond == nullptr) return 0;
  return respond->status;
}

// Each row goes through the engine twice: once for "/page" and, nested in that, once for the check
// through Authorizer::run. The expected status is what the main request makes of the check's: 204
// and 200 let it reach its own 200, 401 and 403 become its status, and the rest turn into 500.
TEST(Subrequests, AuthorisationLocationsDecideTheMainRequest) {
  morv_testing::TempDir dir;
  // Nothing creates this socket in the new directory, so connecting to it fails at once and
  // without a network.
  const std::string no_socket = (dir.path() / "none.sock").string();
  struct Row {
    const char* name;
    std::function<void(Site&)> setup;
    std::uint16_t status;
    // The last rows change the URI to test how run() splits and normalises it. "/x/../auth"
    // becomes "/auth" and finds the location. "/../auth" climbs above the root, so there is no
    // path and no answer. "/auth?a=1?b=2" is cut at the first question mark, giving the path
    // "/auth" and the query "a=1?b=2".
    const char* auth_uri = "/auth";
  };
  const Row rows[] = {
      {"204 lets the request go on", [](Site& s) { s.auth(s.b.ret(204, "")); }, 200},
      {"401 propagates", [](Site& s) { s.auth(s.b.ret(401, "")); }, 401},
      {"403 propagates", [](Site& s) { s.auth(s.b.ret(403, "")); }, 403},
      {"404 is a failure", [](Site& s) { s.auth(s.b.ret(404, "")); }, 500},
      {"302 is a failure",
       [](Site& s) {
         s.auth(ContentHandler::Return{302, std::nullopt, s.b.tpl("/elsewhere")});
       },
       500},
      {"a nested check fails at once",
       [](Site& s) {
         morv_ir::Location& loc = s.auth(s.b.ret(204, ""));
         // run() hands its nested engine call a NoSubrequests service, so a check inside a check
         // is refused instead of recursing.
         loc.access.push_back(AccessOp::AuthRequest{s.b.tpl("/deeper")});
       },
       500},
      {"basic authentication never passes inside",
       [](Site& s) {
         morv_ir::Location& loc = s.auth(s.b.ret(204, ""));
         // The subrequest is judged with NoAuthCreds and not with the credentials service of the
         // main request, so the location answers 401, and the main request takes that over.
         loc.access.push_back(AccessOp::BasicAuth{s.b.tpl("r"), "/etc/htpasswd"});
       },
       401},
      {"a static file is 200 without being read",
       [](Site& s) { s.auth(s.b.files("/srv", false, {}, false)); }, 200},
      {"a FastCGI application that cannot be reached",
       [&](Site& s) {
         ContentHandler h = s.b.fastcgi("/srv");
         // The socket path replaces whatever target the builder chose. The dispatch fails with a
         // gateway status, yet the main request ends with 500, since the check gave no answer.
         std::get<ContentHandler::FastCgi>(h.value).target =
             morv_ir::phase::FastCgiTarget::Unix{no_socket};
         s.auth(std::move(h));
       },
       500},
      {"dot segments are resolved", [](Site& s) { s.auth(s.b.ret(204, "")); }, 200, "/x/../auth"},
      {"a path above the root fails", [](Site& s) { s.auth(s.b.ret(204, "")); }, 500, "/../auth"},
      {"a query stays out of the path", [](Site& s) { s.auth(s.b.ret(204, "")); }, 200,
       "/auth?a=1?b=2"},
  };
  ts::FakeFs files;
  // A stat entry is enough: for a file verdict run() reports 200 and opens nothing. The path is
  // the root "/srv" joined with the check's "/auth".
  files.entries["/srv/auth"] = morv_engine::phases::Stat::file();
  for (const Row& r : rows) {
    Site site(r.auth_uri);
    r.setup(site);
    asio::io_context io;
    EXPECT_EQ(main_status(io, site, ts::Request("/page"), &files), r.status) << r.name;
  }
}

// Calls auth_request directly, because the engine turns a failed check into 500 and would hide
// both the dispatch status and the answered flag.
TEST(Subrequests, FastCgiFailureIsTheDispatchStatus) {
  morv_testing::TempDir dir;
  Site site;
  ContentHandler h = site.b.fastcgi("/srv");
  std::get<ContentHandler::FastCgi>(h.value).target =
      morv_ir::phase::FastCgiTarget::Unix{(dir.path() / "none.sock").string()};
  site.auth(std::move(h));
  asio::io_context io;
  GenerationLocals locals;
  LocalsScope scope(locals);
  auto routing = Routing::initial(std::make_shared<const morv_ir::IrConfig>(site.b.cfg));
  ts::FakeFs fs;
  // No runtime state is needed here: it is used for resolving dynamic upstream names, which the
  // FastCGI arm does not do.
  Authorizer authorizer(*routing, 0, morv_ir::SocketAddr(morv_ir::IpAddr::v4(127, 0, 0, 1), 1), fs,
                        nullptr, "example.com");
  morv_engine::headers::HeaderMap headers;
  morv_core::event::Capture cap;
  const morv_engine::phases::AuthAnswer answer =
      testing::run(io, authorizer.auth_request({.uri = "/auth"}, headers));
  EXPECT_EQ(answer.status, 502);
  // The flag tells a service that could not be reached from one that itself replied 502; failing
  // open depends on that difference.
  EXPECT_FALSE(answer.answered);
  EXPECT_EQ(at_level(cap, morv_core::event::Level::Error, "morv_proxy::fastcgi::serve"), 1u);
}

// An upstream that reads one request, keeps its head and answers with `reply`.
struct CheckPeer {
  CheckPeer(asio::io_context& context, std::string answer)
      : io(context), reply(std::move(answer)) {}
  // The order of the members matters: `peer` is initialised from `io`, and its handler uses
  // `reply` and `seen`, so it is declared last and destroyed first.
  asio::io_context& io;
  std::string reply;
  std::vector<std::string> seen;
  // The handler captures `this`, so a CheckPeer must stay where it was built; where one is
  // optional it is emplaced, not moved in.
  testing::Peer peer{io, [this](tcp::socket s) -> asio::awaitable<void> {
                       std::string pending;
                       std::string request = co_await testing::read_request(s, pending);
                       // The head is stored before the reply goes out, so a test that has seen the
                       // answer can rely on finding the request in `seen`.
                       seen.push_back(std::move(request));
                       // With an empty reply nothing is sent and the connection stays open, which
                       // makes this a peer that never answers.
                       co_await testing::send(s, reply);
                       // Held open: the subrequest must not wait for the end of the body.
                       std::string more;
                       co_await testing::read_request(s, more);
                     }};
};

// One main request reaches the peer twice, as an access check and as a mirror. Both take the path
// through run() and proxied(), so the same assertions hold for both heads.
TEST(Subrequests, ProxiedCheckIsAGetOnAFreshConnection) {
  asio::io_context io;
  CheckPeer up{io, "HTTP/1.1 204 No Content\r\n\r\n"};
  Site site;
  site.upstream(up.peer.addr());
  site.auth(site.b.proxy_upstream("/check"));
  // The mirror points at the same internal location as the check, so one peer sees both
  // subrequests.
  PreContentOp mirror = PreContentOp::Mirror{site.b.tpl("/auth")};
  site.b.server().locations[0].pre_content.push_back(mirror);

  ts::Request post("/page");
  // The main request is a POST that announces five bytes, so that a method or length leaking into
  // the subrequests would show.
  post.method = "POST";
  post.headers.append("x-token", "t1");
  post.headers.append("content-length", "5");
  EXPECT_EQ(main_status(io, site, post), 200);
  // The check and the mirror copy: both GET, no body, the main request's headers.
  ASSERT_EQ(up.seen.size(), 2u);
  for (const std::string& head : up.seen) {
    EXPECT_TRUE(head.starts_with("GET /check HTTP/1.")) << head;
    EXPECT_NE(head.find("x-token: t1\r\n"), std::string::npos) << head;
    // proxied() builds the head with a content length of 0, which has to replace the client's 5
    // and not stand beside it.
    EXPECT_NE(head.find("content-length: 0\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("content-length: 5"), std::string::npos) << head;
  }
  // Two accepted connections for two requests show that the mirror did not reuse the connection of
  // the check.
  EXPECT_EQ(up.peer.accepted(), 2);
}

// The answers of these checks are not kept, so proxied() returns as soon as it has a status. That
// is why the 403 passes through although its ten million bytes never arrive.
TEST(Subrequests, ProxiedCheckFailuresAre500) {
  struct Row {
    const char* name;
    std::string reply;
  };
  const Row rows[] = {
      {"an upgrade",
       "HTTP/1.1 101 Switching Protocols\r\nupgrade: x\r\nconnection: upgrade\r\n\r\n"},
      {"a malformed head", "HTTP/1.1 abc\r\n\r\n"},
      {"a large body is not waited for",
       "HTTP/1.1 403 Forbidden\r\ncontent-length: 10000000\r\n\r\nxx"},
  };
  for (const Row& r : rows) {
    asio::io_context io;
    CheckPeer up{io, r.reply};
    Site site;
    site.upstream(up.peer.addr());
    site.auth(site.b.proxy_upstream("/check"));
    // The expected status is derived from the reply: a head that can be read gives its own 403,
    // while the upgrade and the malformed head give 500.
    const std::uint16_t want = r.reply.find(" 403 ") != std::string::npos ? 403 : 500;
    EXPECT_EQ(main_status(io, site, ts::Request("/page")), want) << r.name;
  }

  // Nothing listens: 500, and nothing is logged.
  asio::io_context io;
  Site site;
  const morv_testing::RefusingPort refusing;
  site.upstream(morv_ir::SocketAddr(morv_ir::IpAddr::v4(127, 0, 0, 1), refusing.port()));
  site.auth(site.b.proxy_upstream("/check"));
  // The capture starts after the loop, since the upgrade above logs a warning that would spoil the
  // zero counts below.
  morv_core::event::Capture cap;
  EXPECT_EQ(main_status(io, site, ts::Request("/page")), 500);
  EXPECT_EQ(at_level(cap, morv_core::event::Level::Error, "morv_proxy::server"), 0u);
  EXPECT_EQ(at_level(cap, morv_core::event::Level::Warn, "morv_proxy::server"), 0u);
}

// A check whose answer is kept: a refusal reaches the client whole (fields of its framing and
// connection left out) or, when it cannot be kept whole, as 500; a grant puts its copied fields on
// the proxied request in place of the client's; a check without an answer in time, or without a
// service, is the op's failure status, or lets the request through when it fails open.
TEST(Subrequests, KeptAnswersAreRelayedCopiedOrFailClosed) {
  using morv_engine::phases::HeaderEdit;
  // 70000 bytes exceed the 65536 that are kept. The row that sends this chunk announces it in
  // hexadecimal as 11170 (65536 + 4096 + 256 + 112 = 70000), so the two must be changed together.
  const std::string long_chunk(70000, 'x');
  struct Row {
    const char* name;
    std::optional<std::string> reply;  // none: nothing listens
    bool fail_open = false;
    std::uint16_t status = 0;          // of the answer; 0: the request is proxied
    morv_ir::TextPairs fields{};
    std::string body{};
    std::vector<std::string> edits{};  // of the proxied request, as "set name value"
  };
  // In the first row x-hop is dropped because the connection field names it, and both cookies stay
  // in their order. The chunks "abc" and "de" are joined to "abcde", and their transfer-encoding
  // is left out. A body that is too long gives 500 whether the length is announced or only
  // discovered while reading.
  const Row rows[] = {
      {"a challenge with its fields and body",
       "HTTP/1.1 401 Unauthorized\r\nwww-authenticate: Bearer\r\ncontent-type: text/plain\r\n"
       "connection: x-hop\r\nx-hop: 1\r\nset-cookie: a=1\r\nset-cookie: b=2\r\n"
       "content-length: 5\r\n\r\nlogin",
       false, 401,
       {{"www-authenticate", "Bearer"}, {"content-type", "text/plain"}, {"set-cookie", "a=1"},
        {"set-cookie", "b=2"}},
       "login"},
      {"a chunked body", "HTTP/1.1 302 Found\r\nlocation: /in\r\ntransfer-encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       false, 302, {{"location", "/in"}}, "abcde"},
      {"a body announced too long", "HTTP/1.1 403 Forbidden\r\ncontent-length: 10000000\r\n\r\nxx",
       false, 500},
      {"a chunked body too long",
       "HTTP/1.1 403 Forbidden\r\ntransfer-encoding: chunked\r\n\r\n11170\r\n" + long_chunk +
           "\r\n0\r\n\r\n",
       false, 500},
      {"a grant with its fields", "HTTP/1.1 200 OK\r\nx-user: ada\r\nx-user: bob\r\n"
       "content-length: 2\r\n\r\nok",
       false, 0, {}, "", {"set x-user ada", "set x-user bob", "remove x-email"}},
      {"no answer in time", "", false, 503},
      {"no answer in time, failing open", "", true, 0, {}, "",
       {"remove x-user", "remove x-email"}},
      {"no service", std::nullopt, false, 503},
      {"no service, failing open", std::nullopt, true, 0, {}, "",
       {"remove x-user", "remove x-email"}},
  };
  for (const Row& r : rows) {
    asio::io_context io;
    std::optional<CheckPeer> up;
    std::optional<morv_testing::RefusingPort> refusing;
    Site site;
    if (r.reply) {
      // At most one of `up` and `refusing` is filled, and both are declared outside the branch so
      // that the peer or the refused port lasts for the whole run.
      up.emplace(io, *r.reply);
      site.upstream(up->peer.addr());
    } else {
      refusing.emplace();
      site.upstream(morv_ir::SocketAddr(morv_ir::IpAddr::v4(127, 0, 0, 1), refusing->port()));
    }
    site.auth(site.b.proxy_upstream("/check"));
    morv_ir::Location& main = site.b.server().locations[0];
    // With a proxied main location a grant ends in a Proxy verdict whose header edits can be
    // inspected. The verdict is not carried out, so nothing is sent to "/app".
    main.content = site.b.proxy_upstream("/app");
    AccessOp::AuthRequest op{site.b.tpl("/auth")};
    op.relay = true;
    // No reply carries x-email, so its expected edit is a removal: a listed field that the answer
    // lacks is cleared, not left as the client sent it.
    op.copy_headers = {"x-user", "x-email"};
    // Being different from 500, this status separates a check without an answer (503) from an
    // answer that could not be relayed whole (500).
    op.failure_status = 503;
    op.fail_open = r.fail_open;
    // Only a peer that never answers meets the limit.
    if (r.reply && r.reply->empty()) op.timeout_ms = 100;
    // The assignment also discards the plain check that Site's constructor added, so exactly one
    // check runs.
    main.access = {op};

    GenerationLocals locals;
    LocalsScope scope(locals);
    auto routing = Routing::initial(std::make_shared<const morv_ir::IrConfig>(site.b.cfg));
    ts::Fakes fakes;
    ts::Request request("/page");
    // The client sends its own x-user, which must not reach the proxied request: a grant sets the
    // service's values, and failing open removes the field.
    request.headers.append("x-user", "mallory");
    const morv_engine::phases::EngineRequest view = request.view();
    Authorizer authorizer(*routing, 0, view.client, fakes.fs, nullptr, std::string(view.host));
    morv_engine::phases::Action verdict =
        testing::run(io, morv_engine::phases::handle(*routing->config, view, fakes.fs,
                                                     fakes.creds, fakes.limits, authorizer, 0));
    if (r.status == 0) {
      const auto* proxy = verdict.get_if<morv_engine::phases::Proxy>();
      ASSERT_NE(proxy, nullptr) << r.name;
      std::vector<std::string> edits;
      for (const HeaderEdit& e : proxy->request_headers) {
        // The engine may add edits of its own to a proxied request; the comparison covers the two
        // copied fields.
        if (e.name() != "x-user" && e.name() != "x-email") continue;
        if (const auto* set = e.get_if<HeaderEdit::Set>()) {
          edits.push_back("set " + set->name + " " + set->value);
        } else if (e.get_if<HeaderEdit::Remove>()) {
          edits.push_back("remove " + std::string(e.name()));
        }
      }
      EXPECT_EQ(edits, r.edits) << r.name;
      continue;
    }
    const auto* respond = verdict.get_if<morv_engine::phases::Respond>();
    ASSERT_NE(respond, nullptr) << r.name;
    EXPECT_EQ(respond->status, r.status) << r.name;
    // For these two statuses the rows describe no fields or body, so the status alone is compared.
    if (r.status == 500 || r.status == 503) continue;
    EXPECT_EQ(respond->headers, r.fields) << r.name;
    EXPECT_EQ(respond->body.value_or(""), r.body) << r.name;
  }
}

// Covers the one-request upstream: the authority is known only when the check runs, so proxied()
// resolves it then. Failures to resolve log their message and count as no answer, which the main
// request sees as 500.
TEST(Subrequests, ProxiedCheckResolvesItsNameAtRequestTime) {
  morv_testing::DnsResponder dns;
  dns.answer("auth.test", 300, {"127.0.0.1"});
  dns.fail("gone.test", morv_testing::DnsResponder::Rcode::NxDomain);
  asio::io_context io;
  // One peer serves all the rows, so `seen` collects their heads in row order; the checks after
  // the loop rely on that.
  CheckPeer up{io, "HTTP/1.1 204 No Content\r\n\r\n"};
  const std::string port = std::to_string(up.peer.addr().port());
  struct Row {
    const char* name;
    std::string authority;
    bool resolver;
    // Without a state the resolver is never asked, and proxied() reports its preset message, the
    // same one as for missing resolver settings.
    bool state;
    std::uint16_t status;
    // The ERROR event's message; empty when none is expected.
    std::string error;
  };
  const Row rows[] = {
      {"a name the resolver knows", "auth.test:" + port, true, true, 200, ""},
      {"an IP literal", "127.0.0.1:" + port, true, true, 200, ""},
      {"a name the resolver refuses", "gone.test:" + port, true, true, 500,
       "gone.test could not be resolved (3: Host not found)"},
      {"no resolver settings", "auth.test:" + port, false, true, 500,
       "no resolver defined to resolve auth.test"},
      {"no generation state", "auth.test:" + port, true, false, 500,
       "no resolver defined to resolve auth.test"},
      {"no host", ":" + port, true, true, 500, "no host in upstream \":" + port + "\""},
  };
  for (const Row& r : rows) {
    Site site;
    ContentHandler::Proxy proxy;
    morv_ir::phase::ProxyTarget::Dynamic target{site.b.tpl(r.authority), 80, std::nullopt};
    if (r.resolver) {
      morv_ir::phase::ResolverConfig config;
      config.servers.emplace_back(morv_ir::IpAddr::v4(127, 0, 0, 1), dns.port());
      config.timeout_ms = 10000;
      target.resolver = config;
    }
    proxy.target = std::move(target);
    proxy.uri = site.b.tpl("/check");
    site.auth(ContentHandler{std::move(proxy)});
    StatePtr state;
    if (r.state) {
      // The state is built anew for each row, not shared between them.
      state = std::make_shared<RuntimeState>(build_limits({}), std::make_shared<CacheStore>(),
                                             CacheLimits{});
    }
    morv_core::event::Capture cap;
    EXPECT_EQ(main_status(io, site, ts::Request("/page"), nullptr, state), r.status) << r.name;
    const auto errors = at_level(cap, morv_core::event::Level::Error, "morv_proxy::server");
    EXPECT_EQ(errors, r.error.empty() ? 0u : 1u) << r.name;
    for (const auto& record : cap.records()) {
      // Errors of every target are looked at here, so in a row that expects none, an error from
      // any module fails the comparison with the empty message.
      if (record.level != morv_core::event::Level::Error) continue;
      EXPECT_EQ(record.message, r.error) << r.name;
    }
  }
  // The resolved checks reached the peer, named by the host they were resolved from.
  ASSERT_EQ(up.seen.size(), 2u);
  // The host is the bare name, without the port that the authority carried.
  EXPECT_NE(up.seen[0].find("host: auth.test\r\n"), std::string::npos) << up.seen[0];
  EXPECT_TRUE(up.seen[1].starts_with("GET /check HTTP/1.")) << up.seen[1];
}

// A failed handshake counts as no answer, like a refused connection, but unlike that one it leaves
// a warning, which has to name the endpoint.
TEST(Subrequests, FailedTlsHandshakeWarnsWithTheAddress) {
  asio::io_context io;
  // Plain text where the server's handshake should be.
  testing::Peer up(io, [](tcp::socket s) -> asio::awaitable<void> {
    co_await testing::send(s, "HTTP/1.1 204 No Content\r\n\r\n");
    char sink[512];
    // Reading on until the client closes keeps the socket open. Closing it with unread bytes could
    // reset the connection, and the client might then see the reset instead of the bad handshake.
    for (;;) {
      const auto read = co_await s.async_read_some(asio::buffer(sink), testing::kTuple);
      if (std::get<0>(read)) break;
    }
  });
  Site site;
  site.upstream(up.addr());
  ContentHandler h = site.b.proxy_upstream("/check");
  // Default settings are enough: proxied() starts a handshake whenever the verdict has TLS
  // settings at all.
  std::get<ContentHandler::Proxy>(h.value).tls = morv_ir::UpstreamTls{};
  site.auth(std::move(h));
  morv_core::event::Capture cap;
  EXPECT_EQ(main_status(io, site, ts::Request("/page")), 500);
  EXPECT_EQ(cap.count(morv_core::event::Level::Warn, "morv_proxy::server",
                      "authorizer TLS handshake failed"),
            1u);
  const auto warned = cap.find("authorizer TLS handshake failed");
  ASSERT_TRUE(warned.has_value());
  EXPECT_EQ(warned->field("addr"), up.addr().to_string());
}

}  // namespace
}  // namespace morv_proxy::server::handlers
