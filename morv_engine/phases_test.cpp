/*
 * Runs requests through the phase engine and compares the outcome, rendered as text by `describe`,
 * with an expected string. A test fills a `Builder` with servers, locations and phase operations,
 * makes a `Request`, and passes both to `run`, often with a `Fakes` whose files, credentials,
 * limits and subrequests are scripted. The fakes also record the calls made to them, so a test can
 * check which services were asked, in what order and with what rendered text. Configurations are
 * completed before their first run, since the indexes derived from them are built once and kept.
 * One test calls `start` and `finish` directly to separate requests settled at once from those
 * that wait.
 */
#include "morv_engine/phases.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/support/phases_test_support.hpp"

namespace morv_engine::phases {
namespace {

using namespace test_support;
using morv_ir::ErrorPage;
using morv_ir::ErrorPageTarget;
using morv_ir::phase::AccessOp;
using morv_ir::phase::ContentHandler;
using morv_ir::phase::PreAccessOp;
using morv_ir::phase::PreContentOp;
using morv_ir::phase::RewriteFlag;
using morv_ir::phase::RewriteOp;
using morv_ir::phase::TryFilesFallback;

// Leaving `replace` empty keeps the status of the original error around the page's answer; a value
// takes its place. For a 404 sent to a page that answers 200, the outcome is "WithStatus 404
// (...)" without it and "WithStatus 200 (...)" with 200.
ErrorPage page(std::vector<std::uint16_t> statuses, ErrorPageTarget target,
               std::optional<std::uint16_t> replace = std::nullopt) {
  ErrorPage p;
  p.statuses = std::move(statuses);
  p.replace_status = replace;
  p.target = std::move(target);
  return p;
}

// An unknown or empty host still gets an answer through the listener's default server. With no
// servers at all the request ends in 404, while a default reference that leads to no server ends
// in 500, so the two failures stay distinguishable.
TEST(Handle, ServerChoice) {
  struct Case {
    std::string host;
    bool with_server;
    bool dangling;
    std::string expected;
  };
  const Case cases[] = {
      {"example.com", true, false, "Respond 200 body=ok"},
      {"", true, false, "Respond 200 body=ok"},  // the listener's default server
      {"other.test", true, false, "Respond 200 body=ok"},
      {"example.com", false, false, "Respond 404"},
      {"example.com", true, true, "Respond 500"},
  };
  for (const Case& c : cases) {
    Builder b;
    b.exact("/", b.ret(200, "ok"));
    if (!c.with_server) b.cfg.servers.clear();
    if (c.dangling) b.cfg.listeners[0].default_server = morv_ir::ServerRef{99};
    // The name index is filled from each server's own listener list. Without this line
    // "example.com" would still be found by name and the dangling default would not be consulted.
    if (c.dangling) b.cfg.servers[0].listeners.clear();
    Request r("/");
    r.host = c.host;
    EXPECT_EQ(describe(run(b, r)), c.expected) << c.host;
  }
}

// A chain of locations /r0 -> /r1 -> ... each rewriting with `last` to the next; the last one
// answers 200. Every location and the server have an error page for 500.
TEST(Handle, InternalRedirectDepth) {
  struct Case {
    int redirects;
    std::string expected;
  };
  // Ten internal redirects are allowed and the eleventh fails. With 11 the chain would have to
  // reach /r11, so the request ends in 500. That 500 must also bypass the error pages: had one
  // been used, the text would be "WithStatus 500 (Respond 200 body=error page)".
  const Case cases[] = {
      {1, "Respond 200 body=end"},
      {10, "Respond 200 body=end"},
      {11, "Respond 500"},
  };
  for (const Case& c : cases) {
    Builder b;
    const auto to_err = page({500}, ErrorPageTarget::InternalRedirect{b.tpl("/err")});
    b.server().error_pages.push_back(to_err);
    for (int i = 0; i < c.redirects; ++i) {
      auto& loc = b.exact("/r" + std::to_string(i), b.ret(200, "never"));
      // The pattern "^" matches every URI, so the rewrite always applies and the location's own
      // body "never" would show up only if `last` failed to restart the search.
      loc.rewrite.emplace_back(
          RewriteOp::Rewrite{pcre("^"), b.tpl("/r" + std::to_string(i + 1)), RewriteFlag::Last});
      loc.error_pages.push_back(to_err);
    }
    b.exact("/r" + std::to_string(c.redirects), b.ret(200, "end")).error_pages.push_back(to_err);
    b.exact("/err", b.ret(200, "error page"));
    EXPECT_EQ(describe(run(b, Request("/r0"))), c.expected) << c.redirects;
  }
}

// /a is limited by zone "one" and then falls back to /b, limited by zone "two".
TEST(Handle, DelaysKeepTheLargestAcrossRedirects) {
  struct Case {
    LimitOutcome first, second;
    std::string expected;
  };
  // Delays are combined by maximum, not by sum: 200 and 500 give 500 in either order, not 700. A
  // rejection after a delay keeps that delay around the 503, and two allowed requests produce no
  // delay wrapper at all.
  const Case cases[] = {
      {LimitOutcome::delay(200), LimitOutcome::delay(500), "Delay 500 (Respond 200 body=b)"},
      {LimitOutcome::delay(500), LimitOutcome::delay(200), "Delay 500 (Respond 200 body=b)"},
      {LimitOutcome::allow(), LimitOutcome::allow(), "Respond 200 body=b"},
      {LimitOutcome::delay(300), LimitOutcome::reject(), "Delay 300 (Respond 503)"},
  };
  for (const Case& c : cases) {
    Builder b;
    // Only zone "one" is declared, and its key is a template. Zone "two" has no declaration to
    // take a key from, which is why its recorded call below has an empty key.
    b.cfg.limit_req_zones.push_back({"one", b.tpl("$remote_addr"), 1000, 1 << 20});
    auto& a = b.exact("/a", b.ret(200, "a"));
    a.pre_access.emplace_back(PreAccessOp::LimitReq{"one", 5, false});
    // With no candidates, try_files goes straight to its fallback. This moves the request to /b
    // after the limits of /a have been applied, so both zones are asked in one request.
    a.pre_content.emplace_back(
        PreContentOp::TryFiles{{}, TryFilesFallback::InternalRedirect{b.tpl("/b")}});
    b.exact("/b", b.ret(200, "b")).pre_access.emplace_back(PreAccessOp::LimitReq{"two", 0, true});
    Fakes f;
    f.limits.by_zone = {{"one", c.first}, {"two", c.second}};
    EXPECT_EQ(describe(run(b, Request("/a"), f)), c.expected);
    EXPECT_EQ(f.limits.calls, (std::vector<std::string>{"one|192.0.2.7|5|0", "two||0|1"}));
  }
}

// A request limit in an undeclared zone is still put to the limiter, with an empty key, and its
// verdict counts: the rejection gives 503. The key of a declared zone is its rendered template,
// here "k-" followed by the client address.
TEST(Handle, LimitKeysAndUnknownZones) {
  Builder b;
  b.cfg.limit_req_zones.push_back({"per_ip", b.tpl("k-$remote_addr"), 1000, 1 << 20});
  auto& loc = b.exact("/", b.ret(200, "ok"));
  // The connection limit leaves no trace in the recorded calls, which list the two request limits
  // alone.
  loc.pre_access.emplace_back(PreAccessOp::LimitConn{"c", 1});
  loc.pre_access.emplace_back(PreAccessOp::LimitReq{"per_ip", 3, false});
  loc.pre_access.emplace_back(PreAccessOp::LimitReq{"undeclared", 0, false});
  Fakes f;
  f.limits.by_zone = {{"undeclared", LimitOutcome::reject()}};
  EXPECT_EQ(describe(run(b, Request("/"), f)), "Respond 503");
  EXPECT_EQ(f.limits.calls,
            (std::vector<std::string>{"per_ip|k-192.0.2.7|3|0", "undeclared||0|0"}));

  NoLimits none;
  EXPECT_EQ(none.check("z", "k", 0, false), LimitOutcome::allow());
}

// A `return` at server level answers before any location is chosen. The matching 403 page is
// therefore not used, and the response has the plain-text type of a response without a location.
TEST(Handle, ServerReturnSkipsErrorPages) {
  Builder b;
  b.server().server_rewrite.emplace_back(RewriteOp::Return{403, std::nullopt, std::nullopt});
  b.server().error_pages.push_back(page({403}, ErrorPageTarget::InternalRedirect{b.tpl("/e")}));
  b.exact("/e", b.ret(200, "e"));
  const Action a = run(b, Request("/x"));
  EXPECT_EQ(describe(a), "Respond 403");
  EXPECT_EQ(*std::get<Respond>(a.value).default_type, "text/plain");
}

// A location `return` opens the error path only when the server lists the status; the rule
// then comes from the location's own list.
TEST(Handle, LocationReturnAndErrorPages) {
  struct Case {
    bool server_lists, location_lists;
    std::optional<std::string> body;
    std::string expected;
  };
  // Both lists must name the status and the return must have no body for the page to be used. When
  // only the server lists 404, the location's own list has no rule to apply; when only the
  // location does, the error path is not opened. A custom body is sent as it is, even with both
  // lists present.
  const Case cases[] = {
      {true, true, std::nullopt, "WithStatus 404 (Respond 200 body=page)"},
      {true, false, std::nullopt, "Respond 404"},
      {false, true, std::nullopt, "Respond 404"},
      {true, true, "custom", "Respond 404 body=custom"},
  };
  for (const Case& c : cases) {
    // The same outcome is required whether the 404 comes from the rewrite phase or from the
    // content handler. In the rewrite variant the handler keeps its "unused" body, which would
    // appear if the return failed to end the request.
    for (bool in_content : {false, true}) {
      Builder b;
      const auto rule = page({404}, ErrorPageTarget::InternalRedirect{b.tpl("/page")});
      if (c.server_lists) b.server().error_pages.push_back(rule);
      ContentHandler handler = b.ret(200, "unused");
      if (in_content) {
        handler = ContentHandler::Return{404, c.body ? std::optional(b.tpl(*c.body)) : std::nullopt,
                                         std::nullopt};
      }
      auto& loc = b.exact("/x", handler);
      if (!in_content) {
        loc.rewrite.emplace_back(RewriteOp::Return{
            404, c.body ? std::optional(b.tpl(*c.body)) : std::nullopt, std::nullopt});
      }
      if (c.location_lists) loc.error_pages.push_back(rule);
      b.exact("/page", b.ret(200, "page"));
      EXPECT_EQ(describe(run(b, Request("/x"))), c.expected)
          << c.server_lists << c.location_lists << in_content;
    }
  }
}

// Default error responses carry the location's presentation; without a location, plain text.
TEST(Handle, DefaultErrorResponses) {
  Builder b;
  auto& loc = b.exact("/none", ContentHandler::None{});
  morv_ir::phase::BodyFilter::Sub sub;
  sub.pattern = b.tpl("a");
  // The replacement is a template, so the filter in the response must hold the text rendered for
  // this request: for "/none" it is the literal "/none", not "$uri".
  sub.replacement = b.tpl("$uri");
  loc.body_filters.emplace_back(std::move(sub));
  loc.redirect.server_name = true;

  const Action in_location = run(b, Request("/none"));
  const auto& r = std::get<Respond>(in_location.value);
  EXPECT_EQ(r.status, 404);
  ASSERT_EQ(r.filters.size(), 1u);
  EXPECT_EQ(r.filters[0].get_if<morv_ir::phase::BodyFilter::Sub>()->replacement.as_literal(),
            "/none");
  EXPECT_EQ(*r.default_type, "application/octet-stream");
  EXPECT_TRUE(r.redirect.server_name);

  // Only the exact location "/none" exists, so this path matches none. The response must then have
  // no filters and the default redirect settings, with `server_name` off although the other
  // location turned it on.
  const Action nowhere = run(b, Request("/elsewhere"));
  const auto& plain = std::get<Respond>(nowhere.value);
  EXPECT_EQ(plain.status, 404);
  EXPECT_TRUE(plain.filters.empty());
  EXPECT_EQ(*plain.default_type, "text/plain");
  EXPECT_TRUE(plain.redirect.absolute && plain.redirect.port && !plain.redirect.server_name);
}

TEST(Handle, ErrorPageTargets) {
  struct Case {
    // Templates have to be made with the `Builder` of the case that uses them, and that one is
    // created inside the loop. Each case therefore holds a function that builds its rule and not a
    // finished rule.
    ErrorPage (*rule)(Builder&);
    std::string expected;
  };
  // Internal targets wrap the page's answer in a status, while an external redirect replaces the
  // answer: 302 by default, or the given 301. A missing URI target yields an inner 404, whereas a
  // missing named location is an inner 500.
  const Case cases[] = {
      {[](Builder& b) { return page({404}, ErrorPageTarget::InternalRedirect{b.tpl("/p")}, 200); },
       "WithStatus 200 (Respond 200 body=page)"},
      {[](Builder& b) { return page({404}, ErrorPageTarget::InternalRedirect{b.tpl("/p")}); },
       "WithStatus 404 (Respond 200 body=page)"},
      {[](Builder&) { return page({404}, ErrorPageTarget::NamedLocation{"fallback"}); },
       "WithStatus 404 (Respond 200 body=named)"},
      {[](Builder& b) { return page({404}, ErrorPageTarget::Redirect{b.tpl("/moved$uri")}); },
       "Respond 302 location=/moved/missing"},
      {[](Builder& b) { return page({404}, ErrorPageTarget::Redirect{b.tpl("/m")}, 301); },
       "Respond 301 location=/m"},
      // The error page itself is missing: the second error gets the default response.
      {[](Builder& b) { return page({404}, ErrorPageTarget::InternalRedirect{b.tpl("/gone")}); },
       "WithStatus 404 (Respond 404)"},
      {[](Builder&) { return page({404}, ErrorPageTarget::NamedLocation{"nope"}); },
       "WithStatus 404 (Respond 500)"},
  };
  for (const Case& c : cases) {
    Builder b;
    b.server().error_pages.push_back(c.rule(b));
    b.exact("/p", b.ret(200, "page"));
    b.named("fallback", b.ret(200, "named"));
    EXPECT_EQ(describe(run(b, Request("/missing"))), c.expected);
  }
}

TEST(Handle, ErrorPagesIntoLocationsThatWait) {
  // The page's location waits for a subrequest; its answer still goes inside the page's status,
  // and a failing subrequest there gets the default response, not a second page.
  struct Case {
    std::uint16_t auth_status;
    bool mirror;
    std::string expected;
    std::vector<std::string> auth_calls;
    std::vector<std::string> mirror_calls;
  };
  const Case cases[] = {
      {200, false, "WithStatus 404 (Respond 200 body=page)", {"/auth"}, {}},
      {403, false, "WithStatus 404 (Respond 403)", {"/auth"}, {}},
      {0, true, "WithStatus 404 (Respond 200 body=page)", {}, {"/copy/p"}},
  };
  for (const Case& c : cases) {
    Builder b;
    // Listing 403 as well as 404 makes the second case meaningful: the 403 from the failed
    // subrequest matches this rule too, yet it must not open the page again.
    b.server().error_pages.push_back(
        page({404, 403}, ErrorPageTarget::InternalRedirect{b.tpl("/p")}));
    auto& loc = b.exact("/p", b.ret(200, "page"));
    if (c.mirror) {
      // `$uri` is rendered after the move to the error page, so the copy goes to "/copy/p" and not
      // to "/copy/missing".
      loc.pre_content.emplace_back(PreContentOp::Mirror{b.tpl("/copy$uri")});
    } else {
      loc.access.emplace_back(AccessOp::AuthRequest{b.tpl("/auth")});
    }
    Fakes f;
    f.subs.auth_status = c.auth_status;
    EXPECT_EQ(describe(run(b, Request("/missing"), f)), c.expected) << c.expected;
    EXPECT_EQ(f.subs.auth_calls, c.auth_calls) << c.expected;
    EXPECT_EQ(f.subs.mirror_calls, c.mirror_calls) << c.expected;
  }
}

// The subrequest's status decides access: 200 and 204 let the request through, 401 and 403 are
// passed on to the client, and the other tested statuses, redirects and 404 included, become 500.
TEST(Handle, AuthRequestStatuses) {
  struct Case {
    std::uint16_t sub_status;
    std::string expected;
  };
  const Case cases[] = {
      {200, "Respond 200 body=ok"}, {204, "Respond 200 body=ok"}, {401, "Respond 401"},
      {403, "Respond 403"},         {302, "Respond 500"},         {404, "Respond 500"},
      {500, "Respond 500"},
  };
  for (const Case& c : cases) {
    Builder b;
    auto& loc = b.exact("/", b.ret(200, "ok"));
    loc.access.emplace_back(AccessOp::AuthRequest{b.tpl("/auth?u=$uri")});
    Fakes f;
    f.subs.auth_status = c.sub_status;
    EXPECT_EQ(describe(run(b, Request("/"), f)), c.expected) << c.sub_status;
    EXPECT_EQ(f.subs.auth_calls, std::vector<std::string>{"/auth?u=/"});
  }

  // When subrequests cannot be made, an authorization check must end in 500 and must not fall
  // through to the content.
  Builder b;
  b.exact("/", b.ret(200, "ok")).access.emplace_back(AccessOp::AuthRequest{b.tpl("/auth")});
  Fakes f;
  NoSubrequests none;
  EXPECT_EQ(describe(run_with(b.cfg, Request("/"), f, none)), "Respond 500");
}

TEST(Handle, BasicAuthAndAddressRules) {
  struct Case {
    std::string realm;
    std::uint8_t verdict;
    std::optional<std::string> authorization;
    bool deny_all;
    std::string expected;
    std::string passed;  // the Authorization value the credentials service saw
  };
  // Verdict 1 accepts the credentials and 2 refuses them. An empty realm is shown as "Restricted",
  // and variables in a realm are rendered, so "Zone $http_x_zone" becomes "Zone blue". The service
  // sees "-" when the header is absent, and also when its value holds a control byte.
  const Case cases[] = {
      {"", 2, "Basic eA==", false, "Respond 401 www-authenticate=Basic realm=\"Restricted\"",
       "Basic eA=="},
      {"Zone $http_x_zone", 2, std::nullopt, false,
       "Respond 401 www-authenticate=Basic realm=\"Zone blue\"", "-"},
      {"r", 1, "Basic eA==", false, "Respond 200 body=ok", "Basic eA=="},
      {"r", 2, "Basic \x01", false, "Respond 401 www-authenticate=Basic realm=\"r\"", "-"},
      {"r", 1, "Basic eA==", true, "Respond 200 body=ok", "Basic eA=="},  // satisfy any
      // Failed credentials under "satisfy any" with every address denied still challenge.
      {"r", 2, "Basic eA==", true, "Respond 401 www-authenticate=Basic realm=\"r\"", "Basic eA=="},
  };
  for (const Case& c : cases) {
    Builder b;
    auto& loc = b.exact("/", b.ret(200, "ok"));
    AccessOp::BasicAuth auth;
    auth.realm = b.tpl(c.realm);
    auth.user_file = "/etc/users";
    loc.access.emplace_back(std::move(auth));
    if (c.deny_all) {
      // The range covers every IPv4 address, so the address check fails for the client. Under
      // "satisfy any" only good credentials can then let the request in.
      loc.access.emplace_back(AccessOp::Cidr{false, *morv_ir::IpCidr::parse("0.0.0.0/0")});
      loc.access.emplace_back(AccessOp::Satisfy{morv_ir::phase::Satisfy::Any});
    }
    Fakes f;
    f.creds.verdict = c.verdict;
    Request r("/");
    r.headers.append("x-zone", "blue");
    if (c.authorization) r.headers.append("authorization", *c.authorization);
    EXPECT_EQ(describe(run(b, r, f)), c.expected) << c.realm;
    // The credentials service is asked exactly once per request, even when there is no usable
    // Authorization value to give it.
    EXPECT_EQ(f.creds.calls, std::vector<std::string>{"/etc/users|" + c.passed});
  }
}

// A realm rendered from request data that would split the challenge header leaves it out.
TEST(Handle, ChallengeWithLineBreakInRealm) {
  Builder b;
  AccessOp::BasicAuth auth;
  auth.realm = b.tpl("$uri");
  auth.user_file = "/etc/users";
  // A prefix location is needed so that both URIs, with and without the line break, reach the same
  // realm template.
  b.prefix("/", b.ret(200, "ok")).access.emplace_back(std::move(auth));
  Fakes f;
  f.creds.verdict = 2;
  EXPECT_EQ(describe(run(b, Request("/a"), f)), "Respond 401 www-authenticate=Basic realm=\"/a\"");
  EXPECT_EQ(describe(run(b, Request("/a\r\nset-cookie: x=1"), f)), "Respond 401");
}

TEST(Handle, MirrorsRunInOrderBeforeContent) {
  Builder b;
  auto& loc = b.exact("/", b.ret(200, "ok"));
  loc.pre_content.emplace_back(PreContentOp::Mirror{b.tpl("/m1$uri")});
  // The request has no such header, so the target renders to an empty string and no subrequest is
  // made. The mirrors around it still run in their configured order.
  loc.pre_content.emplace_back(PreContentOp::Mirror{b.tpl("$http_x_none")});
  loc.pre_content.emplace_back(PreContentOp::Mirror{b.tpl("/m2")});
  Fakes f;
  EXPECT_EQ(describe(run(b, Request("/"), f)), "Respond 200 body=ok");
  EXPECT_EQ(f.subs.mirror_calls, (std::vector<std::string>{"/m1/", "/m2"}));
}

TEST(Handle, InternalLocationsAndRealIp) {
  Builder b;
  // An internal location answers 404 to an outside request, as if it did not exist, but serves one
  // marked internal, as the two runs below show.
  b.exact("/hidden", b.ret(200, "hidden")).internal = true;
  b.exact("/ip", b.ret(200, "$remote_addr:$remote_port"));
  // The client's address lies in this range, so the header may replace it. Only the address
  // changes: the port stays 40000. A header value that is not a valid address is ignored and the
  // original address is kept.
  b.cfg.globals.real_ip =
      morv_ir::RealIp{{*morv_ir::IpCidr::parse("192.0.2.0/24")}, "x-real-ip", false};
  EXPECT_EQ(describe(run(b, Request("/hidden"))), "Respond 404");
  Request sub("/hidden");
  sub.internal = true;
  EXPECT_EQ(describe(run(b, sub)), "Respond 200 body=hidden");

  Request ip("/ip");
  ip.headers.append("x-real-ip", "203.0.113.9");
  EXPECT_EQ(describe(run(b, ip)), "Respond 200 body=203.0.113.9:40000");
  Request garbled("/ip");
  garbled.headers.append("x-real-ip", "203.0.113.9\x01");
  EXPECT_EQ(describe(run(b, garbled)), "Respond 200 body=192.0.2.7:40000");
}

// try_files in a static location "/" with root /srv and candidates $uri and $uri/.
// Requests on one thread reuse the URI buffers of the ones before them: a shorter or longer URI,
// a query or none must each come out as if it were the first. A hand-off is decided by `start`
// alone; a phase that waits leaves a pending run that `finish` completes.
TEST(Start, HandOffsNeedNoWaitAndReusedBuffersCarryNothingOver) {
  Builder b;
  auto& api = b.prefix("/api/", b.proxy_upstream(std::nullopt));
  // `break` ends rewriting but stays in this location, so the new URI is what gets proxied:
  // "/api/s" captures "s" and becomes "/v2/s".
  api.rewrite.emplace_back(
      RewriteOp::Rewrite{pcre("^/api/(.*)$"), b.tpl("/v2/$1"), RewriteFlag::Break});
  auto& files = b.prefix("/files/", b.files("/srv", false, {}, false));
  // Testing the candidate needs the file system, which is what makes this location wait, unlike
  // the proxy location above.
  files.pre_content.emplace_back(
      PreContentOp::TryFiles{{b.tpl("$uri")}, TryFilesFallback::Status{418}});

  struct Case {
    std::string path, query, expected;
  };
  // The order matters: a long URI is followed by a short one, and a request with a query by one
  // without, so that text left in a reused buffer would show up in the next result.
  const Case cases[] = {
      {"/api/a-rather-long-path/that/needs/a/heap/buffer", "",
       "Proxy /v2/a-rather-long-path/that/needs/a/heap/buffer"},
      {"/api/s", "", "Proxy /v2/s"},
      {"/api/with-a-long-enough-query", "page=2&order=name-descending",
       "Proxy /v2/with-a-long-enough-query?page=2&order=name-descending"},
      {"/api/x", "", "Proxy /v2/x"},
      {"/api/" + std::string(300, 'y'), "q=1", "Proxy /v2/" + std::string(300, 'y') + "?q=1"},
      {"/api/", "", "Proxy /v2/"},
  };
  Fakes f;
  // The second round puts the longest-lived leftovers to the test again, with the first long URI
  // now following the very short "/v2/".
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      Request r(c.path);
      r.query = c.query;
      const EngineRequest view = r.view();
      Started started = start(b.cfg, view, f.fs, f.creds, f.limits, f.subs, 0);
      ASSERT_TRUE(started.action.has_value()) << c.path;
      EXPECT_FALSE(started.pending) << c.path;
      EXPECT_EQ(describe(*started.action), c.expected) << c.path;
    }
  }

  f.fs.entries = {{"/srv/files/a", Stat::file()}};
  Request r("/files/a");
  const EngineRequest view = r.view();
  Started started = start(b.cfg, view, f.fs, f.creds, f.limits, f.subs, 0);
  ASSERT_FALSE(started.action.has_value());
  ASSERT_TRUE(started.pending);
  boost::asio::io_context io;
  std::optional<Action> finished;
  // An exception from the run is rethrown inside the completion handler, so it leaves `io.run()`
  // and fails the test. The result is stored only on success.
  boost::asio::co_spawn(io, finish(*started.pending), [&](std::exception_ptr e, Action a) {
    if (e) std::rethrow_exception(e);
    finished = std::move(a);
  });
  io.run();
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(describe(*finished), "StaticFile /srv/files/a");
}

// The recorded file tests show the work done: "/a.txt" is tested once by try_files and once more
// by the static handler. For "/d" the index file is tested three times: when the handler finds it,
// then by try_files and the handler after the location search is repeated.
TEST(Handle, TryFiles) {
  struct Case {
    std::string path;
    std::map<std::string, Stat> files;
    std::string expected;
    std::vector<std::string> stats;
  };
  // A denied entry counts as no match and the next candidate is tried, but an unavailable one ends
  // the request at once with its own status: for "/u" the directory candidate is not tested. For
  // "/h/" both candidates come out as "/srv/h/", because the doubled slash is merged, and a plain
  // file at "/srv/h" matches neither.
  const Case cases[] = {
      {"/a.txt",
       {{"/srv/a.txt", Stat::file()}},
       "StaticFile /srv/a.txt",
       {"/srv/a.txt", "/srv/a.txt"}},
      // A directory does not match the plain candidate; "$uri/" matches it, and its index file
      // re-enters the location search.
      {"/d",
       {{"/srv/d", Stat::dir()}, {"/srv/d/", Stat::dir()}, {"/srv/d/index.html", Stat::file()}},
       "StaticFile /srv/d/index.html",
       {"/srv/d", "/srv/d/", "/srv/d/", "/srv/d/index.html", "/srv/d/index.html",
        "/srv/d/index.html"}},
      {"/f",
       {{"/srv/f", Stat::denied()}, {"/srv/f/", Stat::dir()}},
       "Autoindex-or-403",
       {"/srv/f", "/srv/f/", "/srv/f/", "/srv/f/index.html"}},
      {"/g", {{"/srv/g", Stat::file()}}, "StaticFile /srv/g", {"/srv/g", "/srv/g"}},
      {"/h/", {{"/srv/h", Stat::file()}}, "Respond 418", {"/srv/h/", "/srv/h/"}},
      {"/m", {}, "Respond 418", {"/srv/m", "/srv/m/"}},
      {"/u",
       {{"/srv/u", Stat::unavailable(503)}, {"/srv/u/", Stat::dir()}},
       "Respond 503",
       {"/srv/u"}},
  };
  for (bool autoindex : {false, true}) {
    for (const Case& c : cases) {
      Builder b;
      auto& loc = b.prefix("/", b.files("/srv", false, {"index.html"}, autoindex));
      loc.pre_content.emplace_back(
          PreContentOp::TryFiles{{b.tpl("$uri"), b.tpl("$uri/")}, TryFilesFallback::Status{418}});
      Fakes f;
      f.fs.entries = c.files;
      std::string expected = c.expected;
      // This is a marker, not an engine result. A directory without an index file is the one
      // outcome here that depends on `autoindex`, so it is resolved per run.
      if (expected == "Autoindex-or-403") {
        expected = autoindex ? "Autoindex /srv/f/ uri=/f" : "Respond 403";
      }
      EXPECT_EQ(describe(run(b, Request(c.path), f)), expected) << c.path;
      EXPECT_EQ(f.fs.calls, c.stats) << c.path;
    }
  }
}

// The fallback decides which URI the final location sees: a named location keeps "/x", an internal
// redirect replaces it, and the original query "q=1" survives the redirect.
TEST(Handle, TryFilesFallbacksAndHandlers) {
  struct Case {
    ContentHandler (*handler)(Builder&);
    TryFilesFallback (*fallback)(Builder&);
    std::string expected;
    std::size_t stats;  // file tests made
  };
  const Case cases[] = {
      // A proxy location has no root: every candidate is skipped.
      {[](Builder& b) { return b.proxy_upstream(std::nullopt); },
       [](Builder&) { return TryFilesFallback{TryFilesFallback::Status{404}}; }, "Respond 404", 0},
      {[](Builder& b) { return b.files("/empty", false, {}, false); },
       [](Builder&) { return TryFilesFallback{TryFilesFallback::NamedLocation{"fb"}}; },
       "Respond 200 body=named /x", 1},
      // The fallback URI is taken whole; its "?" does not start a query.
      {[](Builder& b) { return b.files("/empty", false, {}, false); },
       [](Builder& b) {
         return TryFilesFallback{TryFilesFallback::InternalRedirect{b.tpl("/fb?from=$uri")}};
       },
       "Respond 200 body=fallback /fb?from=/x args=q=1", 1},
      // A script found by try_files runs through FastCGI, never as a file.
      {[](Builder& b) { return b.fastcgi("/srv"); },
       [](Builder&) { return TryFilesFallback{TryFilesFallback::Status{404}}; },
       "FastCgi SCRIPT_FILENAME=/srv/x", 2},
  };
  for (const Case& c : cases) {
    Builder b;
    auto& loc = b.prefix("/x", c.handler(b));
    PreContentOp::TryFiles tries;
    tries.candidates.push_back(b.tpl("$uri"));
    tries.fallback = c.fallback(b);
    loc.pre_content.emplace_back(std::move(tries));
    // Once the first try_files has settled the request, by a match or by its fallback, this one
    // must have no effect. If it ran, its empty candidate list would turn the outcome into a 500.
    loc.pre_content.emplace_back(PreContentOp::TryFiles{{}, TryFilesFallback::Status{500}});
    b.named("fb", b.ret(200, "named $uri"));
    // The fallback path includes the text "?from=/x", so an exact location "/fb" would not match
    // it; a prefix does.
    b.prefix("/fb", b.ret(200, "fallback $uri args=$args"));
    Fakes f;
    // Only the FastCGI case, with root "/srv", can find this file. The static cases look under
    // "/empty" and miss after one test, while the script is tested twice, the first time by
    // try_files.
    f.fs.entries = {{"/srv/x", Stat::file()}};
    Request r("/x");
    r.query = "q=1";
    const Action a = run(b, r, f);
    EXPECT_EQ(describe(a), c.expected);
    EXPECT_EQ(f.fs.calls.size(), c.stats) << c.expected;
  }
}

}  // namespace
}  // namespace morv_engine::phases
