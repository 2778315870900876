/*
 * Checks the lowering of HTTP route rules by feeding JSON rules through a fixture into
 * `Ctx::lower_route` and comparing the candidates, rejections, reference refusal and upstreams
 * that come out. The helpers for durations, creation times and unsupported features are called
 * directly with tables of cases. Sort keys are taken from real lowered routes, so those tests
 * cover how a key is filled as well as how two keys compare. A fixture owns the world the lowering
 * reads and the candidate list it appends to: extra Services go in before the rules are lowered,
 * and independent cases each need a new fixture.
 */
#include <gtest/gtest.h>

#include "morv_core/duration.hpp"
#include "morv_ir/json.hpp"
#include "morv_k8s/lower/ctx.hpp"
#include "testing/support/testing_lower.hpp"

namespace morv_k8s::lower {
namespace {

using morv_ir::phase::ContentHandler;
using namespace testing;

// Lowers one route of namespace "shop" (Service shop/web on port 80 with one endpoint).
struct RouteFixture {
  // Declared before `clock`, because members are initialised in declaration order and `clock` is
  // made from this one.
  PinnedClock pinned;
  status::Clock clock = pinned.clock();
  World world;
  Options options;
  // Outlives the `Ctx` of a call. `lower_route` appends and does not clear, so a second call on
  // one fixture would leave its candidates behind those of the first, and the indexes used in the
  // tests would shift.
  std::vector<Candidate> candidates;

  RouteFixture() {
    // The third field of the port stays empty here. The mirror test fills it with
    // "kubernetes.io/tls" for another Service, and the mirror to that Service then uses TLS while
    // one to this Service does not.
    world.services[{"shop", "web"}] = {{{std::nullopt, 80, std::nullopt}}, "ClusterIP", ""};
    world.endpoints[{"shop", "web"}] = {{std::nullopt, 8080, *morv_ir::IpAddr::parse("10.0.0.5")}};
  }
  RouteOutcome lower_rules(std::string_view rules,
                           std::vector<Hostname> hostnames = {Hostname::any()},
                           std::map<std::string, morv_ir::Upstream>* upstreams = nullptr) {
    // `rules` is the text of a whole JSON array, brackets included, since it is pasted in as the
    // value of "rules".
    auto [key, route] = testing::route("shop", "r", R"({"rules":)" + std::string(rules) + "}");
    Ctx ctx(world, options, clock);
    RouteOutcome out = ctx.lower_route(key, route, hostnames, candidates);
    // The context ends with this call, so a test that wants to see the upstreams has to get a copy
    // of them now.
    if (upstreams) *upstreams = ctx.upstreams;
    return out;
  }
};

TEST(UnsupportedRule, ReportsAtMostOneFeatureInItsOrder) {
  struct Case {
    std::string rule;
    std::optional<Rejection::Kind> kind;
  };
  // Session persistence is tested first and returns at once, so a retry beside it is not read.
  // Timeouts are not this function's concern and pass here. The code 399 is a whole number within
  // the upper bound of 599 and fails on the lower bound of 400; five pairs in a backoff exceed the
  // four a duration may have. `lower_retry` would refuse a null as not an object, so the null case
  // also expects parsing to leave the field unset.
  const Case cases[] = {
      {R"({"timeouts":{"request":"1s"},"retry":{"attempts":2}})", std::nullopt},
      {R"({"timeouts":{"request":"1s"}})", std::nullopt},
      {R"({"timeouts":{"backendRequest":"1s"}})", std::nullopt},
      {R"({"sessionPersistence":{},"retry":{}})", Rejection::Kind::SessionPersistence},
      {R"({"retry":{"attempts":2}})", std::nullopt},
      {R"({"retry":{"attempts":2,"codes":[503],"backoff":"0s"}})", std::nullopt},
      {R"({"retry":{"backoff":"1h2m3s4ms","codes":[418,501]}})", std::nullopt},
      {R"({"retry":{"backoff":"1s1s1s1s1s"}})", Rejection::Kind::Retry},
      {R"({"retry":{"backoff":"soon"}})", Rejection::Kind::Retry},
      {R"({"retry":{"codes":[399]}})", Rejection::Kind::Retry},
      {R"({"retry":{"attempts":-1}})", Rejection::Kind::Retry},
      {R"({"retry":null})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = unsupported_rule(parse<api::HttpRouteRule>(c.rule));
    EXPECT_EQ(r ? std::optional(r->kind) : std::nullopt, c.kind) << c.rule;
  }
}

TEST(DurationMs, ReadsTheGatewayApiDurationFormat) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> ms;
  };
  // Each pair adds its number times its unit: "1m30s" is 1 * 60000 + 30 * 1000 = 90000. The unit
  // "ms" has to be tried before "m", or "500ms" would be read as minutes followed by a pair
  // without digits. Units may repeat in any order, so "2h2h" is four hours. Five digits are the
  // limit, which lets 99999s through and stops 100000s at its sixth digit. A trailing space starts
  // a new pair that has no digits, and an empty text fails for having no pair.
  const Case cases[] = {
      {"0s", 0},
      {"1h", 3600000},
      {"10s", 10000},
      {"500ms", 500},
      {"1m30s", 90000},
      {"1ms", 1},
      {"1h1m1s1ms", 3661001},
      {"99999s", 99999000},
      {"2h2h", 14400000},
      {"", std::nullopt},
      {"s", std::nullopt},
      {"10", std::nullopt},
      {"1.5s", std::nullopt},
      {"-1s", std::nullopt},
      {"100000s", std::nullopt},
      {"1d", std::nullopt},
      {"1us", std::nullopt},
      {" 1s", std::nullopt},
      {"1s ", std::nullopt},
      {"1h1m1s1ms1h", std::nullopt},
      {"1S", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(duration_ms(c.text), c.ms) << c.text;
}

TEST(LowerRoute, TimeoutsBoundTheRequestAndEachAttemptAndInvalidOnesDropTheRule) {
  RouteFixture f;
  auto out = f.lower_rules(R"([
      {"timeouts":{"request":"1500ms"},"backendRefs":[{"name":"web","port":80}]},
      {"timeouts":{"request":"10s","backendRequest":"2s"},"backendRefs":[{"name":"web","port":80}]},
      {"timeouts":{"request":"0s"},"backendRefs":[{"name":"web","port":80}]},
      {"timeouts":{"request":"5s","backendRequest":"0s"},"backendRefs":[{"name":"web","port":80}]},
      {"backendRefs":[{"name":"web","port":80}]},
      {"timeouts":{"request":"10"},"backendRefs":[{"name":"web","port":80}]},
      {"timeouts":{"backendRequest":"2m","request":"1m"},"backendRefs":[{"name":"web","port":80}]}])");
  // The two invalid rules stand last on purpose of the loop below: dropped rules leave no gap in
  // the list, so candidate i belongs to rule i just as long as no earlier rule is dropped.
  ASSERT_EQ(f.candidates.size(), 5u);
  struct Want {
    std::uint64_t secs;
    std::uint64_t tries_ms;
    std::uint64_t attempt_ms;  // 0: the whole seconds apply
    std::uint64_t request_ms;  // 0: no deadline
  };
  // A timeout of zero switches the limit off, which `secs_up` expresses as the longest period and
  // not as 0 seconds.
  const auto longest = static_cast<std::uint64_t>(morv_core::kLongestPeriod.count());
  // Rule 0 has an attempt limit of 1500 ms, rounded up to (1500 + 999) / 1000 = 2 whole seconds.
  // Rule 1 takes the shorter of 10000 and 2000 for an attempt, but keeps 10000 for the request and
  // for further attempts. In rule 3 the zero backend timeout is passed over, so the request's 5000
  // bounds the attempt too. Rule 4 has no timeouts and shows the 60 seconds of the location
  // template.
  const Want want[] = {{2, 1500, 1500, 1500},
                       {2, 10000, 2000, 10000},
                       {longest, 0, 0, 0},
                       {5, 5000, 5000, 5000},
                       {60, 0, 0, 0}};
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const morv_ir::Limits& l = f.candidates[i].location.limits;
    EXPECT_EQ(l.proxy_connect_timeout_secs, want[i].secs);
    EXPECT_EQ(l.proxy_send_timeout_secs, want[i].secs);
    EXPECT_EQ(l.proxy_read_timeout_secs, want[i].secs);
    EXPECT_EQ(l.proxy_next_upstream_timeout_ms, want[i].tries_ms);
    EXPECT_EQ(l.proxy_timeout_ms, want[i].attempt_ms);
    EXPECT_EQ(l.request_timeout_ms, want[i].request_ms);
  }
  EXPECT_EQ(out.programmed_rules, 5u);
  ASSERT_EQ(out.rejections.size(), 2u);
  EXPECT_EQ(out.rejections[0].message(),
            "rules[5]: timeouts.request value \"10\" is not a duration (one to four pairs of up "
            "to five digits and a unit h, m, s or ms). The rule was not programmed.");
  // Here 120000 ms is compared with 60000 ms. The comparison is skipped for a request timeout of
  // zero, as that one sets no bound a backend timeout could exceed.
  EXPECT_EQ(out.rejections[1].message(),
            "rules[6]: timeouts.backendRequest \"2m\" is longer than timeouts.request \"1m\". "
            "The rule was not programmed.");
}

TEST(LowerRoute, SkipsRejectedRulesButCountsThemInTheRuleIndex) {
  RouteFixture f;
  auto out = f.lower_rules(R"([
      {"sessionPersistence":{},"retry":{},"filters":[{"type":"ExternalAuth"}]},
      {"retry":{"backoff":"soon"}},
      {"backendRefs":[{"name":"web","port":80}]}])");
  // Whole rejections are compared, so the label counts as well. Rule 0 yields a single entry even
  // though it also has a filter, because an unsupported feature ends the work on a rule before its
  // filters are lowered.
  EXPECT_EQ(out.rejections, (std::vector<Rejection>{
                                {Rejection::Kind::SessionPersistence, "", "rules[0]"},
                                {Rejection::Kind::Retry,
                                 "rules[].retry.backoff \"soon\" is not a duration", "rules[1]"}}));
  EXPECT_EQ(out.programmed_rules, 1u);
  EXPECT_FALSE(out.refs);  // the filters of a rejected rule are not looked at
  ASSERT_EQ(f.candidates.size(), 1u);
  // The index is the position in the route's spec and not among the programmed rules: the third
  // rule keeps 2 although it is the first to yield a candidate. Messages label rules by the same
  // position.
  EXPECT_EQ(f.candidates[0].key.rule_index, 2u);
  EXPECT_EQ(f.candidates[0].key.route, "shop/r");
}

TEST(LowerRoute, AFilterRejectionDropsTheRuleAfterItsBackendsAreResolved) {
  RouteFixture f;
  std::map<std::string, morv_ir::Upstream> upstreams;
  auto out = f.lower_rules(R"([{"backendRefs":[{"name":"web","port":80}],
      "filters":[{"type":"RequestMirror","requestMirror":{"backendRef":{"name":"web","port":80},
                                                          "percent":200}},
                 {"type":"ExtensionRef","extensionRef":{}}]}])",
                           {Hostname::any()}, &upstreams);
  // Filter rejections do not stop at the first one. Both are kept in the order of the filters, and
  // both get the label of their rule.
  EXPECT_EQ(out.rejections,
            (std::vector<Rejection>{
                {Rejection::Kind::InvalidValue,
                 "filters[].requestMirror percent 200 is not between 0 and 100", "rules[0]"},
                {Rejection::Kind::ExtensionRef, "", "rules[0]"}}));
  // The backend was found, so no refusal was set yet when the ExtensionRef rejection was seen; the
  // percent out of range alone would not have set one.
  EXPECT_EQ(out.refs,
            (Refusal{"InvalidKind", "a filter names a kind this controller does not implement"}));
  EXPECT_TRUE(f.candidates.empty());
  // Backends are resolved before the filters are lowered, so the upstream of shop/web exists
  // although the rule that asked for it is dropped and has no candidate.
  EXPECT_EQ(upstreams.size(), 1u);

  // A mirror alone is no unknown kind: the references stay resolved.
  RouteFixture g;
  EXPECT_FALSE(g.lower_rules(R"([{"filters":[{"type":"RequestMirror","requestMirror":{
      "backendRef":{"name":"web","port":80},"percent":200}}]}])")
                   .refs);
}

// Each usable mirror reference becomes a mirror of the rule's proxy, also one a backend carries
// for its own requests; one that cannot be used is left out, and the route's references are not
// resolved, as for a backendRef.
TEST(LowerRoute, MirrorsOfARuleAndOfABackend) {
  RouteFixture f;
  // Listens on port 81 with a TLS protocol, so that its mirror can be told from one to shop/web by
  // upstream and by TLS.
  f.world.services[{"shop", "copy"}] = {{{std::nullopt, 81, "kubernetes.io/tls"}}, "ClusterIP", ""};
  f.world.endpoints[{"shop", "copy"}] = {{std::nullopt, 9090, *morv_ir::IpAddr::parse("10.0.0.6")}};
  std::map<std::string, morv_ir::Upstream> upstreams;
  auto out = f.lower_rules(R"([{"backendRefs":[{"name":"web","port":80}],
      "filters":[
        {"type":"RequestMirror","requestMirror":{"backendRef":{"name":"copy","port":81},
                                                  "percent":50}},
        {"type":"RequestMirror","requestMirror":{"backendRef":{"name":"nope","port":80}}},
        {"type":"RequestMirror","requestMirror":{"backendRef":{"name":"web","port":80},
                                                  "fraction":{"numerator":1,"denominator":4}}}]}])",
                           {Hostname::any()}, &upstreams);
  EXPECT_TRUE(out.rejections.empty());
  // The missing Service affects the route's references and nothing else: there is no rejection,
  // and the rule is still programmed with its other mirrors.
  EXPECT_EQ(out.refs, (Refusal{"BackendNotFound",
                               "filters[].requestMirror Service shop/nope does not exist"}));
  ASSERT_EQ(f.candidates.size(), 1u);
  const auto& proxy = std::get<ContentHandler::Proxy>(f.candidates[0].location.content.value);
  // Mirrors keep the order of the filters with the unusable one taken out, so index 1 below is the
  // third filter, the one to shop/web.
  ASSERT_EQ(proxy.mirrors.size(), 2u);
  EXPECT_EQ(upstreams.at("shop/copy:81@1").id, proxy.mirrors[0].upstream.id);
  // Shares count in millionths of the requests: 50 percent is 500000, and the fraction 1/4 further
  // down is 250000.
  EXPECT_EQ(proxy.mirrors[0].share, 500000u);
  EXPECT_TRUE(proxy.mirrors[0].tls);
  // A mirror of the backend's own Service shares its upstream.
  EXPECT_EQ(proxy.mirrors[1].upstream.id,
            std::get<morv_ir::phase::ProxyTarget::Upstream>(proxy.target.value).upstream.id);
  EXPECT_EQ(proxy.mirrors[1].share, 250000u);
  EXPECT_FALSE(proxy.mirrors[1].tls);

  // With different filters the backends split the requests; each copies only its own.
  RouteFixture g;
  g.lower_rules(R"([{"backendRefs":[
      {"name":"web","port":80,"filters":[{"type":"RequestMirror",
          "requestMirror":{"backendRef":{"name":"web","port":80}}}]},
      {"name":"web","port":80,"weight":1}]}])");
  // A backend with filters of its own makes the rule split into one variant per backend, and each
  // variant yields a candidate for the single match and host name.
  ASSERT_EQ(g.candidates.size(), 2u);
  std::vector<std::size_t> mirrors;
  for (const Candidate& c : g.candidates) {
    mirrors.push_back(std::get<ContentHandler::Proxy>(c.location.content.value).mirrors.size());
  }
  // Sorted so that the check holds whichever of the two backends comes first in the list.
  std::ranges::sort(mirrors);
  EXPECT_EQ(mirrors, (std::vector<std::size_t>{0, 1}));
}

// A rule that could never do what it says is dropped whole, and the rejection names the value.
TEST(LowerRoute, DropsARuleWhoseMatchesOrHeaderValuesCannotHold) {
  struct Case {
    const char* name;
    std::string rule;
    std::string rejection;  // empty: the rule is programmed
  };
  // The texts name the match by its index, so the first case must say matches[1], its match 0
  // being valid. Escapes such as \r\n stand in raw strings and are decoded by the JSON parser, so
  // the lowering sees real control characters, which the message then writes as escapes again. The
  // header modifier fails while filters are lowered, before any match is looked at, so its text
  // has no match index. The last case guards against refusing too much: a tab is allowed in a
  // value, and %20 decodes.
  const Case cases[] = {
      {"a path expression that does not compile",
       R"({"matches":[{"path":{"value":"/ok"}},
                      {"path":{"type":"RegularExpression","value":"/bad(["}}]})",
       "matches[1].path value \"/bad([\" is not a valid regular expression (RE2 syntax)"},
      {"a path that does not decode", R"({"matches":[{"path":{"value":"/bad%zz"}}]})",
       "matches[0].path value \"/bad%zz\" is not valid percent-encoding, so no request path can "
       "match it"},
      {"an exact path that does not decode",
       R"({"matches":[{"path":{"type":"Exact","value":"/%"}}]})",
       "matches[0].path value \"/%\" is not valid percent-encoding, so no request path can "
       "match it"},
      {"a header expression that does not compile",
       R"({"matches":[{"headers":[{"name":"X-A","value":"a"},
                                  {"name":"X-B","type":"RegularExpression","value":"("}]}]})",
       "matches[0].headers \"X-B\" value \"(\" is not a valid regular expression (RE2 "
       "syntax)"},
      {"a header value with a line break",
       R"({"matches":[{"headers":[{"name":"X-A","value":"a\r\nb"}]}]})",
       "matches[0].headers \"X-A\" value \"a\\r\\nb\" holds CR, LF or NUL, which no request "
       "header carries"},
      {"a query expression that does not compile",
       R"({"matches":[{"method":"GET","queryParams":[{"name":"q","type":"RegularExpression",
                                                      "value":"a{2,1}"}]}]})",
       "matches[0].queryParams \"q\" value \"a{2,1}\" is not a valid regular expression (RE2 "
       "syntax)"},
      {"a header modifier value with a line feed",
       R"({"filters":[{"type":"ResponseHeaderModifier",
                       "responseHeaderModifier":{"add":[{"name":"X","value":"1\n2"}]}}]})",
       "filters[].responseHeaderModifier header \"X\" value \"1\\n2\" holds CR, LF or NUL, "
       "which no header value can carry"},
      {"valid expressions, an encoded path, a tab in a value",
       R"({"matches":[{"path":{"type":"RegularExpression","value":"/a[0-9]+"},
                       "headers":[{"name":"X","value":"a\tb"}]},
                      {"path":{"value":"/sp%20ace"}}]})",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, since candidates left by an earlier case would make the check for
    // an empty list fail.
    RouteFixture f;
    auto out = f.lower_rules("[" + c.rule + "]");
    if (c.rejection.empty()) {
      EXPECT_TRUE(out.rejections.empty());
      EXPECT_EQ(out.programmed_rules, 1u);
      EXPECT_FALSE(f.candidates.empty());
      continue;
    }
    // Comparing the whole list also shows that there is exactly one rejection per rule: the loop
    // over matches stops at the first invalid one.
    EXPECT_EQ(out.rejections,
              (std::vector<Rejection>{{Rejection::Kind::InvalidValue, c.rejection, "rules[0]"}}));
    EXPECT_EQ(out.programmed_rules, 0u);
    // Holds for the first case too, where match 0 was already lowered: candidates are made after
    // all matches of the rule have passed, so a valid match does not survive an invalid sibling.
    EXPECT_TRUE(f.candidates.empty());
  }
}

TEST(LowerRoute, TheFirstReferenceProblemWins) {
  RouteFixture f;
  auto out = f.lower_rules(R"([{"backendRefs":[{"name":"gone","port":80}]},
                                {"filters":[{"type":"ExternalAuth"}]}])");
  // The second rule is dropped for its filter, but by then the refusal from the first rule is set,
  // and `lower_route` fills it just when it is still empty.
  EXPECT_EQ(out.refs, (Refusal{"BackendNotFound", "Service shop/gone does not exist"}));
  // The rule with the missing Service is still programmed, answering 500.
  ASSERT_EQ(f.candidates.size(), 1u);
  EXPECT_EQ(morv_ir::json::to_json(f.candidates[0].location.content),
            R"({"Return":{"status":500,"body":null,"location":null}})");
}

TEST(LowerRoute, MakesOneCandidatePerMatchAndHostName) {
  RouteFixture f;
  // One exact and one wildcard name, of different lengths, so that the host length in a key tells
  // which name a candidate belongs to. The wildcard's length includes its "*.": "*.b.test" counts
  // 8.
  const std::vector<Hostname> hostnames = {Hostname::classify("a.test"),
                                           Hostname::classify("*.b.test")};
  f.lower_rules(R"([{}, {"matches":[{"path":{"type":"Exact","value":"/x"},"method":"GET"},
                                    {"headers":[{"name":"X","value":"1"}]}]}])",
                hostnames);
  // Three matches times two names. The first rule lists no matches and gets one default match, on
  // the path prefix "/".
  ASSERT_EQ(f.candidates.size(), 6u);
  std::vector<std::string> shown;
  for (const auto& c : f.candidates) {
    // The order shown is that of the nested loops: rules outside, then matches, then host names. A
    // default match adds no guard, which leaves the host guard alone; the method of match 1.0 and
    // the header of match 1.1 each add a second one.
    shown.push_back(std::to_string(c.key.rule_index) + "." + std::to_string(c.key.match_index) +
                    " " + morv_ir::json::to_json(c.path) + " host " +
                    std::to_string(c.key.host_len) + " guards " + std::to_string(c.guards.size()));
  }
  EXPECT_EQ(shown, (std::vector<std::string>{
                       R"(0.0 {"SegmentPrefix":"/"} host 6 guards 1)",
                       R"(0.0 {"SegmentPrefix":"/"} host 8 guards 1)",
                       R"(1.0 {"Exact":"/x"} host 6 guards 2)",
                       R"(1.0 {"Exact":"/x"} host 8 guards 2)",
                       R"(1.1 {"SegmentPrefix":"/"} host 6 guards 2)",
                       R"(1.1 {"SegmentPrefix":"/"} host 8 guards 2)",
                   }));
  // The host guard goes in front of the match's own guards.
  EXPECT_EQ(f.candidates[2].guards[0].name(), "Header");
  EXPECT_EQ(f.candidates[2].guards[1].name(), "Method");
  // Every candidate carries its own name's guard, also where one guard is shared out by copies.
  for (std::size_t i = 0; i < f.candidates.size(); ++i) {
    // Names alternate because they are the innermost loop, hence i % 2. A candidate first gets a
    // placeholder guard in front, replaced when the next candidate under the same name appears or
    // at the end of the route. A placeholder that was not replaced, or was filled from the other
    // name, would show up as a difference here.
    EXPECT_EQ(morv_ir::json::to_json(f.candidates[i].guards[0]),
              morv_ir::json::to_json(*hostnames[i % 2].guard()))
        << "candidate " << i;
  }
}

TEST(LowerRoute, BuildsEveryLocationFromTheFixedTemplate) {
  RouteFixture f;
  f.lower_rules(R"([{"backendRefs":[{"name":"web","port":80}],
      "filters":[{"type":"ResponseHeaderModifier","responseHeaderModifier":{"set":[{"name":"X","value":"y"}]}},
                 {"type":"RequestHeaderModifier","requestHeaderModifier":{"set":[{"name":"Host","value":"h"}]}}]}])");
  ASSERT_EQ(f.candidates.size(), 1u);
  // The complete JSON is compared, so a changed default in the template or a new serialised field
  // fails here and needs a deliberate update. The leading rewrite is there because the content is
  // a proxy: when its four conditions hold it sets variables 1 and 2, which the Upgrade and
  // Connection headers then send. The route's own Host header follows those two. The limits are
  // the bare template, as the rule has neither timeouts nor a retry.
  EXPECT_EQ(
      morv_ir::json::to_json(f.candidates[0].location),
      R"j({"id":0,"kind":{"Prefix":"/"},"internal":false,"rewrite":[{"If":{"condition":{"All":[)j"
      R"j({"Truthy":3},{"StrEq":[5,{"parts":[{"Literal":"HTTP/1.1"}]}]},{"RegexMatch":[4,)j"
      R"j({"source":"(?i)(?:^|,)[ \\t]*upgrade[ \\t]*(?:,|$)","case_insensitive":false,)j"
      R"j("dialect":"Native"}]},{"RegexNoMatch":[3,{"source":"(?i)(?:^|,)[ \\t]*h2c[ \\t]*)j"
      R"j((?:,|$)","case_insensitive":false,"dialect":"Native"}]}]},"body":[{"Set":{"target":1,)j"
      R"j("value":{"parts":[{"Var":3}]}}},{"Set":{"target":2,"value":{"parts":[{"Literal":)j"
      R"j("upgrade"}]}}}]}}],"pre_access":[],"access":[],)j"
      R"j("pre_content":[],"content":{"Proxy":{"target":{"Upstream":0},"uri":null,"set_headers":)j"
      R"([{"Set":{"name":"Upgrade","value":{"parts":[{"Var":1}]}}},{"Set":{"name":"Connection",)"
      R"("value":{"parts":[{"Var":2}]}}},)"
      R"({"Set":{"name":"Host","value":{"parts":[{"Literal":"h"}]}}}],"pass_request_body":true,)"
      R"("http_version_11":true,"tls":null,"answer_as_is":true}},)"
      R"("response_headers":[{"Set":{"name":"X","value":)"
      R"({"parts":[{"Literal":"y"}]}}}],"response_headers_always":true,"body_filters":[],)"
      R"("limits":{"client_max_body_size":0,)"
      R"("proxy_read_timeout_secs":60,"proxy_connect_timeout_secs":60,"proxy_send_timeout_secs":60,)"
      R"("proxy_next_upstream":{"error":true,"timeout":true,"invalid_header":false,"http_500":false,)"
      R"("http_502":false,"http_503":false,"http_504":false,"http_403":false,"http_404":false,)"
      R"("http_429":false,"non_idempotent":false,"off":false},"proxy_next_upstream_tries":0,)"
      R"("proxy_next_upstream_timeout_ms":0},"cache":null,"if_modified_since":"Exact",)"
      R"("max_ranges":null,"redirect":{"absolute":true,"port":true,"server_name":false},)"
      R"("error_pages":[],"types":[],"default_type":"text/plain","access_logs":[],)"
      R"("error_log":null,"proxy_redirects":[],"hidden_headers":[]})");
}

TEST(LowerRoute, ARedirectReplacesTheProxyButKeepsResponseHeaders) {
  RouteFixture f;
  std::map<std::string, morv_ir::Upstream> upstreams;
  f.lower_rules(R"([{"backendRefs":[{"name":"web","port":80}],
      "filters":[{"type":"RequestHeaderModifier","requestHeaderModifier":{"set":[{"name":"Host","value":"h"}]}},
                 {"type":"ResponseHeaderModifier","responseHeaderModifier":{"add":[{"name":"X","value":"y"}]}},
                 {"type":"RequestRedirect","requestRedirect":{"scheme":"https","statusCode":301}}]},
      {"filters":[{"type":"ResponseHeaderModifier","responseHeaderModifier":{"add":[{"name":"Z","value":"z"}]}}]}])",
                {Hostname::any()}, &upstreams);
  ASSERT_EQ(f.candidates.size(), 2u);
  // The redirect takes the place of the proxy, and `std::get` throws if any other content is left.
  // The change to the Host header has no forwarded request to act on.
  const auto& ret = std::get<ContentHandler::Return>(f.candidates[0].location.content.value);
  EXPECT_EQ(ret.status, 301);
  EXPECT_EQ(f.candidates[0].location.response_headers.size(), 1u);
  // The redirecting rule's backend is still looked up, as that happens before its filters are
  // known, so an upstream exists that its location does not use.
  EXPECT_EQ(upstreams.size(), 1u);
  // A rule with neither backends nor a redirect is answered with 500, and its response header
  // filter applies to that answer as well.
  EXPECT_EQ(std::get<ContentHandler::Return>(f.candidates[1].location.content.value).status, 500);
  EXPECT_EQ(f.candidates[1].location.response_headers.size(), 1u);
}

TEST(CreatedText, WritesTheFewestExactFractionDigits) {
  struct Case {
    std::optional<std::string> time;
    std::string text;
  };
  // The digits depend on what divides the nanoseconds: .5 s is 500000000, a multiple of 1000000,
  // so three digits do; 123000 needs six, and a single nanosecond needs nine. A whole second gets
  // no fraction at all. The last case shows the offset being applied: 14:00 at +02:00 is written
  // as 12:00 in UTC.
  const Case cases[] = {
      {std::nullopt, ""},
      {"2024-05-01T12:00:07Z", "2024-05-01T12:00:07+00:00"},
      {"2024-05-01T12:00:07.5Z", "2024-05-01T12:00:07.500+00:00"},
      {"2024-05-01T12:00:07.000123Z", "2024-05-01T12:00:07.000123+00:00"},
      {"2024-05-01T12:00:07.000000001Z", "2024-05-01T12:00:07.000000001+00:00"},
      {"2024-05-01T14:00:07.25+02:00", "2024-05-01T12:00:07.250+00:00"},
  };
  for (const auto& c : cases) {
    std::optional<kube::Time> t;
    if (c.time) t = at(*c.time);
    EXPECT_EQ(created_text(t), c.text) << c.time.value_or("(none)");
  }
}

// The sort key of the single candidate of one match under one host name.
SortKey key_of(const Hostname& host, std::string_view match, std::string_view created = "",
               std::string_view name = "r") {
  RouteFixture f;
  std::string metadata;
  // Without a time the field is left out of the metadata altogether, which gives the key an empty
  // `created` text.
  if (!created.empty()) metadata = R"("creationTimestamp":")" + std::string(created) + R"(")";
  auto [key, route] = testing::route(
      "shop", name, R"({"rules":[{"matches":[)" + std::string(match) + "]}]}", metadata);
  // Calls the lowering itself instead of going through `lower_rules`, which fixes the route's name
  // to "r" and takes no metadata.
  Ctx ctx(f.world, f.options, f.clock);
  ctx.lower_route(key, route, std::vector{host}, f.candidates);
  EXPECT_EQ(f.candidates.size(), 1u);
  // A failed EXPECT does not end the function, so the empty list is handled here to avoid reading
  // past its end.
  return f.candidates.empty() ? SortKey{} : f.candidates[0].key;
}

TEST(SortKey, OrdersMoreSpecificCandidatesFirst) {
  const Hostname any = Hostname::any();
  const Hostname exact = Hostname::classify("a.example.com");
  const Hostname wild = Hostname::classify("*.b.example.com");
  const Hostname wild_short = Hostname::classify("*.example.com");
  auto path = [](std::string_view type, std::string_view value) {
    return R"({"path":{"type":")" + std::string(type) + R"(","value":")" + std::string(value) +
           R"("}})";
  };
  struct Case {
    const char* name;
    SortKey first;
    SortKey second;
  };
  // Several rows give the second key an advantage in a weaker criterion, to show that it does not
  // count: the exact path /a beats the longer prefix /a/b/c, one method beats three headers, and
  // two headers beat one header plus a query parameter. The last rows agree in everything up to
  // the creation time, and then up to the route's own key, where shop/a comes before shop/b.
  const Case cases[] = {
      {"exact host before wildcard", key_of(exact, "{}"), key_of(wild, "{}")},
      {"wildcard before any", key_of(wild, "{}"), key_of(any, "{}")},
      {"longer wildcard first", key_of(wild, "{}"), key_of(wild_short, "{}")},
      {"exact path before a longer prefix", key_of(any, path("Exact", "/a")),
       key_of(any, path("PathPrefix", "/a/b/c"))},
      {"exact path before a regular expression", key_of(any, path("Exact", "/a")),
       key_of(any, path("RegularExpression", "/a/b/c/d"))},
      {"longer prefix first", key_of(any, path("PathPrefix", "/a/b")),
       key_of(any, path("PathPrefix", "/a"))},
      {"/api/ ties with /api and goes on to the method",
       key_of(any, R"({"path":{"value":"/api"},"method":"GET"})"),
       key_of(any, path("PathPrefix", "/api/"))},
      {"a method before three headers", key_of(any, R"({"method":"GET"})"),
       key_of(
           any,
           R"({"headers":[{"name":"a","value":"1"},{"name":"b","value":"1"},{"name":"c","value":"1"}]})")},
      {"more headers first",
       key_of(any, R"({"headers":[{"name":"a","value":"1"},{"name":"b","value":"1"}]})"),
       key_of(
           any,
           R"({"headers":[{"name":"a","value":"1"}],"queryParams":[{"name":"q","value":"1"}]})")},
      {"more query parameters first", key_of(any, R"({"queryParams":[{"name":"q","value":"1"}]})"),
       key_of(any, "{}")},
      {"no creation time before any", key_of(any, "{}"), key_of(any, "{}", "2020-01-01T00:00:00Z")},
      {"older first", key_of(any, "{}", "2020-01-01T00:00:00Z"),
       key_of(any, "{}", "2021-01-01T00:00:00Z")},
      {"equal times by key", key_of(any, "{}", "2020-01-01T00:00:00Z", "a"),
       key_of(any, "{}", "2020-01-01T00:00:00Z", "b")},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.first.cmp(c.second) < 0) << c.name;
    // Checked in both directions, because a comparison that answered "less" either way round would
    // pass the first check and still break a sort.
    EXPECT_TRUE(c.second.cmp(c.first) > 0) << c.name;
  }
  const SortKey api_prefix = key_of(any, path("PathPrefix", "/api/"));
  // "/api/" has five characters, but its trailing slash is not counted. With the other key fields
  // equal as well, the two spellings compare as equal below.
  EXPECT_EQ(api_prefix.path_len, 4u);
  EXPECT_TRUE(api_prefix.cmp(key_of(any, path("PathPrefix", "/api"))) == 0);
}

TEST(CandidateOrder, IsStableForEqualKeys) {
  std::vector<Candidate> candidates(4);
  // Candidates 0 and 2 get host length 0, and 1 and 3 get 5, so there are two groups of equal
  // keys, interleaved.
  for (std::size_t i = 0; i < 4; ++i) candidates[i].key.host_len = i % 2 == 0 ? 0 : 5;
  // The result lists indexes into the input: the longer host names first, and input order within
  // each group. `lower_route` depends on this stability, as it appends the CORS candidates of a
  // match before the rule's own with the same key, and they have to be tried first.
  EXPECT_EQ(candidate_order(candidates), (std::vector<std::size_t>{1, 3, 0, 2}));
}

}  // namespace
}  // namespace morv_k8s::lower
