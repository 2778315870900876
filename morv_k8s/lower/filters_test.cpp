/*
 * Checks how route filters become header operations, redirects, mirrors and rewrites. Most tests
 * parse a filter from JSON, lower it and compare the result in a readable form made by the `show`
 * overloads. Rewrites are instead run on sample URIs by `rewrite_uri`, so the tests pin what
 * happens to a URI and not how the expressions are written. Variables in a result make sense only
 * with the table that interned them, so each check passes that table along.
 */
#include <gtest/gtest.h>

#include "morv_ir/json.hpp"
#include "morv_k8s/lower/ctx.hpp"
#include "testing/support/testing_lower.hpp"

namespace morv_k8s::lower {
namespace {

using morv_ir::phase::ContentHandler;
using morv_ir::phase::HeaderOp;
using morv_ir::phase::RewriteOp;
using morv_ir::var::Template;
using testing::parse;

// A template with its variables written as $name.
std::string show(const Template& t, const morv_ir::var::VarTable& vars) {
  std::string out;
  for (const auto& part : t.parts()) {
    if (const auto* text = std::get_if<std::string>(&part)) {
      out += *text;
    } else {
      // The name comes from the table, so a wrong table would show a wrong name or none.
      out += "$" + *vars.name(std::get<morv_ir::var::VarRef>(part));
    }
  }
  return out;
}

// Puts the kind of operation first, so that a comparison catches a set that became an add. Kinds
// these tests do not expect show as "other".
std::string show(const HeaderOp& op, const morv_ir::var::VarTable& vars) {
  if (const auto* s = op.get_if<HeaderOp::Set>())
    return "set " + s->name + "=" + show(s->value, vars);
  if (const auto* a = op.get_if<HeaderOp::Add>())
    return "add " + a->name + "=" + show(a->value, vars);
  if (const auto* r = op.get_if<HeaderOp::Remove>()) return "remove " + r->name;
  return "other";
}

// Each case gives a redirect and the listener it arrives on, and expects the whole Location with
// its variables still unresolved.
TEST(RedirectHandler, BuildsTheLocationFromTheRedirectTheListenerAndTheRequest) {
  struct Case {
    std::string redirect;
    ListenerSite site;
    std::string location;
    std::uint16_t status;
  };
  // Both schemes appear on their own port and on another one, which covers a port left out and a
  // port written.
  const ListenerSite http80{"http", 80};
  const ListenerSite http8080{"http", 8080};
  const ListenerSite https443{"https", 443};
  const ListenerSite https8443{"https", 8443};
  const Case cases[] = {
      // The scheme's own port is left out, whether it is the listener's or written.
      {R"({})", http80, "http://$host$uri$morv_redirect_query", 302},
      {R"({})", http8080, "http://$host:8080$uri$morv_redirect_query", 302},
      {R"({})", https443, "https://$host$uri$morv_redirect_query", 302},
      {R"({})", https8443, "https://$host:8443$uri$morv_redirect_query", 302},
      // A written scheme without a port goes to that scheme's own port.
      {R"({"scheme":"https"})", http8080, "https://$host$uri$morv_redirect_query", 302},
      {R"({"scheme":"http"})", https8443, "http://$host$uri$morv_redirect_query", 302},
      {R"({"port":8443})", http80, "http://$host:8443$uri$morv_redirect_query", 302},
      {R"({"port":80})", http8080, "http://$host$uri$morv_redirect_query", 302},
      {R"({"scheme":"https","port":443})", http80, "https://$host$uri$morv_redirect_query", 302},
      {R"({"scheme":"https","port":80})", http80, "https://$host:80$uri$morv_redirect_query", 302},
      {R"({"hostname":"example.org","statusCode":301})", http8080,
       "http://example.org:8080$uri$morv_redirect_query", 301},
      // The prefix is replaced in the URI before the answer is made.
      {R"({"path":{"type":"ReplacePrefixMatch","replacePrefixMatch":"/new"}})", http80,
       "http://$host$uri$morv_redirect_query", 302},
      {R"({"path":{"type":"ReplaceFullPath","replaceFullPath":"/moved"}})", http80,
       "http://$host/moved$morv_redirect_query", 302},
      {R"({"path":{"type":"ReplaceFullPath"}})", http80, "http://$host$morv_redirect_query", 302},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.redirect + " on " + std::string(c.site.scheme) + ":" +
                 std::to_string(c.site.port));
    // A fresh table for each case keeps variables of earlier cases out of the result.
    morv_ir::var::VarTable vars;
    auto handler =
        redirect_handler(vars, parse<api::HttpRequestRedirectFilter>(c.redirect), c.site);
    const auto& ret = std::get<ContentHandler::Return>(handler.value);
    EXPECT_EQ(ret.status, c.status);
    // A redirect carries no body of its own.
    EXPECT_FALSE(ret.body);
    ASSERT_TRUE(ret.location);
    EXPECT_EQ(show(*ret.location, vars), c.location);
  }
  // An empty redirect on the default site needs three variables. They are interned in the order
  // the Location is put together: host, URI, then query.
  morv_ir::var::VarTable vars;
  redirect_handler(vars, {});
  using morv_ir::var::Intrinsic;
  using morv_ir::var::VarKind;
  EXPECT_EQ(vars.kinds(),
            (std::vector<VarKind>{Intrinsic::Host, Intrinsic::Uri, VarKind::Assigned{}}));
}

// The first modifier lists remove, add and set in that order, yet the result has sets, adds,
// removes. The second request modifier follows after all of them.
TEST(LowerFilters, TurnsModifiersIntoSetsAddsAndRemoves) {
  testing::PinnedClock pinned;
  auto clock = pinned.clock();
  World world;
  Options options;
  Ctx ctx(world, options, clock);
  auto [ops, rejections] = ctx.lower_filters(parse<std::vector<api::HttpRouteFilter>>(R"([
      {"type":"RequestHeaderModifier","requestHeaderModifier":{
          "remove":["X-Gone"],"add":[{"name":"X-B","value":"b"}],
          "set":[{"name":"X-A","value":"a"},{"name":"X-E","value":""}]}},
      {"type":"ResponseHeaderModifier","responseHeaderModifier":{"add":[{"name":"X-R","value":"r"}]}},
      {"type":"RequestHeaderModifier","requestHeaderModifier":{"set":[{"name":"X-C","value":"c"}]}},
      {"type":"RequestRedirect","requestRedirect":{"statusCode":301}},
      {"type":"RequestRedirect","requestRedirect":{"scheme":"https"}}])"));
  EXPECT_TRUE(rejections.empty());
  std::vector<std::string> request, response;
  for (const auto& op : ops.request_headers) request.push_back(show(op, ctx.vars));
  for (const auto& op : ops.response_headers) response.push_back(show(op, ctx.vars));
  // "X-E" keeps its empty value: setting a header to nothing is not the same as removing it.
  EXPECT_EQ(request, (std::vector<std::string>{"set X-A=a", "set X-E=", "add X-B=b",
                                               "remove X-Gone", "set X-C=c"}));
  // Response operations go to a list of their own and do not mix with the request's.
  EXPECT_EQ(response, std::vector<std::string>{"add X-R=r"});
  // The later redirect replaces the earlier one.
  ASSERT_TRUE(ops.content);
  // The second redirect has no status, so it gets the default 302. A 301 here would mean the two
  // had been merged.
  EXPECT_EQ(std::get<ContentHandler::Return>(ops.content->value).status, 302);
  EXPECT_EQ(show(*std::get<ContentHandler::Return>(ops.content->value).location, ctx.vars),
            "https://$host$uri$morv_redirect_query");
}

// Each of the three filters gives one rejection, in list order, which also shows that a rejection
// does not end the walk.
TEST(LowerFilters, RejectsExtensionsAndUnknownTypes) {
  testing::PinnedClock pinned;
  auto clock = pinned.clock();
  World world;
  Options options;
  Ctx ctx(world, options, clock);
  auto [ops, rejections] = ctx.lower_filters(parse<std::vector<api::HttpRouteFilter>>(R"([
      {"type":"ExternalAuth","externalAuth":{}},
      {"type":"ExtensionRef","extensionRef":{"group":"x","kind":"Y","name":"z"}},
      {"requestHeaderModifier":{}}])"));
  // The last filter has settings but no type. The type alone decides what a filter is, so it is
  // reported as "<untyped>".
  const std::vector<Rejection> expected = {{Rejection::Kind::UnknownFilter, "ExternalAuth"},
                                           {Rejection::Kind::ExtensionRef, ""},
                                           {Rejection::Kind::UnknownFilter, "<untyped>"}};
  EXPECT_EQ(rejections, expected);
  // The full text is pinned for one rejection, as the other checks compare only kind and detail.
  EXPECT_EQ(expected[2].message(),
            "filters[].type \"<untyped>\" is not recognised by this controller. The rule was not "
            "programmed.");
}

// The part of requests each mirror copies, and the settings that drop the rule.
TEST(LowerFilters, MirrorSharesAndInvalidSettings) {
  // Exactly one outcome is expected: a share, or the error text of a rejected filter.
  struct Case {
    const char* settings;
    std::optional<std::uint32_t> share;  // none: the rule is dropped with `error`
    std::string error = "";
  };
  // Shares are in millionths. A numerator of 7 without a denominator means 7/100, so 7 * 1000000 /
  // 100 = 70000. A percent of 0 is valid and differs from no percent at all, which mirrors
  // everything. The fraction 0/0 is refused for its denominator, although its numerator is not the
  // larger one.
  const std::vector<Case> cases = {
      {R"({"backendRef":{"name":"m","port":80}})", 1000000},
      {R"({"backendRef":{"name":"m","port":80},"percent":0})", 0},
      {R"({"backendRef":{"name":"m","port":80},"percent":100})", 1000000},
      {R"({"backendRef":{"name":"m","port":80},"percent":25})", 250000},
      {R"({"backendRef":{"name":"m","port":80},"fraction":{"numerator":1,"denominator":3}})",
       333333},
      {R"({"backendRef":{"name":"m","port":80},"fraction":{"numerator":7}})", 70000},
      {R"({"backendRef":{"name":"m","port":80},"percent":101})", std::nullopt,
       "filters[].requestMirror percent 101 is not between 0 and 100"},
      {R"({"backendRef":{"name":"m","port":80},"percent":-1})", std::nullopt,
       "filters[].requestMirror percent -1 is not between 0 and 100"},
      {R"({"backendRef":{"name":"m","port":80},"fraction":{"numerator":3,"denominator":2}})",
       std::nullopt,
       "filters[].requestMirror fraction 3/2 is not a fraction of at least 0 and at most 1"},
      {R"({"backendRef":{"name":"m","port":80},"fraction":{"numerator":0,"denominator":0}})",
       std::nullopt,
       "filters[].requestMirror fraction 0/0 is not a fraction of at least 0 and at most 1"},
      {R"({"backendRef":{"name":"m","port":80},"percent":5,"fraction":{"numerator":1}})",
       std::nullopt, "filters[].requestMirror sets both percent and fraction"},
      {R"(null)", std::nullopt, "filters[].requestMirror is missing"},
  };
  for (const Case& c : cases) {
    // Context and world are made anew for each case, so nothing carries over between them.
    testing::PinnedClock pinned;
    auto clock = pinned.clock();
    World world;
    Options options;
    Ctx ctx(world, options, clock);
    // The settings are spliced in as raw JSON, which lets one case pass null in place of an
    // object.
    auto [ops, rejections] = ctx.lower_filters(parse<std::vector<api::HttpRouteFilter>>(
        std::string(R"([{"type":"RequestMirror","requestMirror":)") + c.settings + "}]"));
    if (c.share) {
      EXPECT_TRUE(rejections.empty()) << c.settings;
      // A share of 0 still keeps its mirror in the list.
      ASSERT_EQ(ops.mirrors.size(), 1u) << c.settings;
      EXPECT_EQ(ops.mirrors[0].share, *c.share) << c.settings;
      EXPECT_EQ(ops.mirrors[0].ref.name, "m") << c.settings;
    } else {
      // A rejected mirror must leave no entry behind, not even one with a default share.
      EXPECT_TRUE(ops.mirrors.empty()) << c.settings;
      EXPECT_EQ(rejections, (std::vector<Rejection>{{Rejection::Kind::InvalidValue, c.error}}))
          << c.settings;
    }
  }
}

// Each case starts from a proxy with the default Host and applies one modifier. Set, add and
// remove on Host all displace the default, in any letter case; other names leave it first in the
// list.
TEST(ApplyRequestHeaders, AnOperationOnHostReplacesTheDefaultHost) {
  struct Case {
    const char* name;
    std::string modifier;
    std::vector<std::string> headers;
  };
  // In "add host" the set comes first though the JSON lists it last, as `header_ops` fixes the
  // order. In "remove HOST" the removal itself stays, so the list is not empty.
  const Case cases[] = {
      {"X-A and X-B keep the default",
       R"({"set":[{"name":"X-A","value":"a"}],"add":[{"name":"X-B","value":"b"}]})",
       {"set Host=$http_host", "set X-A=a", "add X-B=b"}},
      {"set Host", R"({"set":[{"name":"Host","value":"internal"}]})", {"set Host=internal"}},
      {"remove HOST", R"({"remove":["HOST"]})", {"remove HOST"}},
      {"add host",
       R"({"add":[{"name":"host","value":"h"}],"set":[{"name":"X","value":"x"}]})",
       {"set X=x", "add host=h"}},
      {"a longer name is no host",
       R"({"set":[{"name":"Hosts","value":"x"}]})",
       {"set Host=$http_host", "set Hosts=x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    morv_ir::var::VarTable vars;
    ContentHandler::Proxy proxy;
    // This stands for the Host a proxy sends when the route says nothing about it.
    proxy.set_headers.push_back(HeaderOp::Set{"Host", host_template(vars)});
    ContentHandler content = std::move(proxy);
    apply_request_headers(content, header_ops(parse<api::HttpHeaderFilter>(c.modifier)));
    std::vector<std::string> shown;
    for (const auto& op : std::get<ContentHandler::Proxy>(content.value).set_headers) {
      shown.push_back(show(op, vars));
    }
    EXPECT_EQ(shown, c.headers);
  }
  // A fixed answer has no upstream request to change.
  ContentHandler ret = ContentHandler::Return{404, std::nullopt, std::nullopt};
  // A removal of Host would change a proxy, so an unchanged answer shows that content of another
  // kind is skipped.
  apply_request_headers(ret, {HeaderOp::Remove{"Host"}});
  EXPECT_EQ(morv_ir::json::to_json(ret),
            R"({"Return":{"status":404,"body":null,"location":null}})");
}

// Runs a location's rewrite list on a URI as the engine does: the first rule whose expression
// matches replaces the URI (captures taken from that match) and stops.
std::string rewrite_uri(const std::vector<RewriteOp>& ops, const morv_ir::var::VarTable& vars,
                        std::string uri) {
  for (const auto& op : ops) {
    // The list must hold plain rewrites; another operation makes `std::get` throw and fails the
    // test.
    const auto& rw = std::get<RewriteOp::Rewrite>(op.value);
    // Stopping after the first match below is right only for rules with this flag.
    EXPECT_EQ(rw.flag, morv_ir::phase::RewriteFlag::Break);
    morv_ir::pattern::Captures caps;
    // An expression that does not match leaves the URI to the next rule.
    if (!rw.pattern.capture_ranges(uri, caps)) continue;
    std::string out;
    for (const auto& part : rw.replacement.parts()) {
      if (const auto* text = std::get_if<std::string>(&part)) {
        out += *text;
        continue;
      }
      const auto* kind = vars.kind(std::get<morv_ir::var::VarRef>(part));
      // Captures are the one kind of variable handled here; another kind throws instead of giving
      // a wrong URI.
      const auto group = std::get<morv_ir::var::VarKind::Capture>(kind->value).group;
      // A group that took no part in the match adds nothing.
      if (group < caps.size() && caps[group]) {
        // The capture offsets refer to the URI that was matched, so it stays untouched while the
        // new one is built in `out`.
        out += uri.substr(caps[group]->start, caps[group]->end - caps[group]->start);
      }
    }
    return out;
  }
  // Without a match the URI passes unchanged, which the "/a.b" case below relies on.
  return uri;
}

// Covers the three things a rewrite can ask for: a host name, a full path and a prefix. The prefix
// cases take two steps, as in use: lowering keeps the replacement, and `prefix_rewrite` joins it
// with a path.
TEST(UrlRewrite, RewritesTheHostAndThePathOfTheUpstreamRequest) {
  testing::PinnedClock pinned;
  auto clock = pinned.clock();
  World world;
  Options options;
  Ctx ctx(world, options, clock);
  // All calls share one context, so its table can resolve the variables of each result.
  auto lowered = [&](std::string_view rewrite) {
    return ctx.lower_filters(parse<std::vector<api::HttpRouteFilter>>(
        R"([{"type":"URLRewrite","urlRewrite":)" + std::string(rewrite) + "}]"));
  };

  auto [host_ops, host_rejections] = lowered(R"({"hostname":"internal.svc"})");
  EXPECT_TRUE(host_rejections.empty());
  ASSERT_EQ(host_ops.request_headers.size(), 1u);
  EXPECT_EQ(show(host_ops.request_headers[0], ctx.vars), "set Host=internal.svc");
  // Without this the proxy would send its default Host next to the new one.
  EXPECT_TRUE(op_targets_host(host_ops.request_headers[0]));
  // A host name alone must not touch the URI.
  EXPECT_TRUE(host_ops.rewrite.empty());

  auto [full, full_rejections] =
      lowered(R"({"path":{"type":"ReplaceFullPath","replaceFullPath":"/x"}})");
  // The old path leaves no trace, however deep it was.
  EXPECT_EQ(rewrite_uri(full.rewrite, ctx.vars, "/anything/at/all"), "/x");

  struct Case {
    std::string prefix;  // the match's path prefix
    std::string replacement;
    std::string uri;
    std::string rewritten;
  };
  // "/foo/" becomes "/bar" by the first rule, which allows one trailing slash. "/foo/x" with
  // "/bar/" goes through the second rule: stem "/bar" plus "/x", with no double slash. With "/" as
  // replacement the stem is empty and "/x" is left. "/a.b" must not match "/axb/x", since its dot
  // is a literal one.
  const Case cases[] = {
      {"/foo", "/bar", "/foo", "/bar"},
      {"/foo", "/bar", "/foo/", "/bar"},
      {"/foo", "/bar", "/foo/x/y", "/bar/x/y"},
      {"/foo/", "/bar", "/foo/x", "/bar/x"},
      {"/foo", "/", "/foo", "/"},
      {"/foo", "/", "/foo/x", "/x"},
      {"/foo", "/bar/", "/foo/x", "/bar/x"},
      {"/foo", "/bar/", "/foo", "/bar/"},
      {"/", "/v2", "/", "/v2"},
      {"/", "/v2", "/a", "/v2/a"},
      {"/", "/", "/a/b", "/a/b"},
      {"/a.b", "/c", "/axb/x", "/axb/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix + " -> " + c.replacement + " on " + c.uri);
    auto [ops, rejections] =
        lowered(R"({"path":{"type":"ReplacePrefixMatch","replacePrefixMatch":")" + c.replacement +
                R"("}})");
    // `ASSERT` rather than `EXPECT`, because the optional is dereferenced further down.
    ASSERT_TRUE(ops.replace_prefix);
    const LoweredPath path = lower_path(
        parse<api::HttpPathMatch>(R"({"type":"PathPrefix","value":")" + c.prefix + R"("})"));
    // The expressions are built for this case's own path; the same replacement gives other
    // expressions under another prefix.
    EXPECT_EQ(rewrite_uri(prefix_rewrite(ctx.vars, path, *ops.replace_prefix), ctx.vars, c.uri),
              c.rewritten);
  }
  // An exact path is replaced whole; a regular expression has no prefix to replace.
  const LoweredPath exact =
      lower_path(parse<api::HttpPathMatch>(R"({"type":"Exact","value":"/e"})"));
  // Here `prefix_rewrite` gives one rule that matches any URI, since the location is reached by
  // the exact path alone.
  EXPECT_EQ(rewrite_uri(prefix_rewrite(ctx.vars, exact, "/n"), ctx.vars, "/e"), "/n");
  const LoweredPath regex =
      lower_path(parse<api::HttpPathMatch>(R"({"type":"RegularExpression","value":"/r"})"));
  // An empty list means that the URI goes upstream as it came.
  EXPECT_TRUE(prefix_rewrite(ctx.vars, regex, "/n").empty());
}

}  // namespace
}  // namespace morv_k8s::lower
