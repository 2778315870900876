#include <gtest/gtest.h>

#include "morv_k8s/lower/ctx.hpp"
#include "testing/support/testing_lower.hpp"

namespace morv_k8s::lower {
namespace {

using namespace testing;

std::string show(const std::vector<Hostname>& list) {
  std::string out;
  for (const auto& h : list) {
    if (!out.empty()) out += " ";
    out += h.form == Hostname::Form::Any     ? "any"
           : h.form == Hostname::Form::Exact ? "exact:"
                                             : "wild:";
    out += h.text;
  }
  return out;
}

TEST(Hostnames, IntersectListenerAndRouteNamesByteExactly) {
  struct Case {
    std::optional<std::string> listener;
    std::vector<std::string> route;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, {}, "any"},
      {"", {}, "any"},
      {"*.example.com", {}, "wild:*.example.com"},
      {"foo.example.com", {}, "exact:foo.example.com"},
      {"foo.example.com", {"*.example.com"}, "exact:foo.example.com"},
      {"*.example.com",
       {"foo.example.com", "example.com", "*.example.com", "*.bar.example.com", "*.com"},
       "exact:foo.example.com wild:*.example.com wild:*.bar.example.com"},
      {"a.example.com", {"b.example.com"}, ""},
      {"Foo.example.com", {"foo.example.com"}, ""},
      {std::nullopt,
       {"a.example.com", "a.example.com", "*.example.com"},
       "exact:a.example.com wild:*.example.com"},
      {"", {"x.test"}, "exact:x.test"},
      {"*", {"*"}, "exact:*"},  // "*" alone is an exact name
      {"*.a.example.com", {"*.example.com"}, "wild:*.a.example.com"},
      {"*.example.com", {"*.xexample.com"}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(intersect_hostnames(c.listener, c.route)), c.expected)
        << c.listener.value_or("(none)");
  }
  EXPECT_TRUE(suffix_matches("a.b.example.com", "example.com"));
  EXPECT_FALSE(suffix_matches("example.com", "example.com"));
  EXPECT_FALSE(suffix_matches("xexample.com", "example.com"));
}

TEST(NamespaceAllowed, FollowsTheListenerPolicy) {
  PinnedClock pinned;
  auto clock = pinned.clock();
  World world;
  world.namespace_labels["prod"] = {{"env", "prod"}, {"tier", "web"}};
  world.namespace_labels["dev"] = {{"env", "dev"}};
  world.namespace_labels["bare"] = {};
  Options options;
  Ctx ctx(world, options, clock);
  struct Case {
    std::string allowed_routes;  // JSON of allowedRoutes, "" for none
    std::string route_ns;
    bool allowed;
  };
  const Case cases[] = {
      {"", "gw-ns", true},
      {"", "prod", false},
      {R"({})", "prod", false},
      {R"({"namespaces":{}})", "gw-ns", true},
      {R"({"namespaces":{"from":"All"}})", "anything", true},
      {R"({"namespaces":{"from":"Same"}})", "prod", false},
      {R"({"namespaces":{"from":"all"}})", "gw-ns", false},
      {R"({"namespaces":{"from":"Selector"}})", "prod", false},
      {R"({"namespaces":{"from":"Selector","selector":{}}})", "bare", true},
      {R"({"namespaces":{"from":"Selector","selector":{}}})", "unlabelled", false},
      {R"({"namespaces":{"from":"Selector","selector":{"matchLabels":{"env":"prod"}}}})", "prod",
       true},
      {R"({"namespaces":{"from":"Selector","selector":{"matchLabels":{"env":"prod"}}}})", "dev",
       false},
      {R"({"namespaces":{"from":"Selector","selector":{"matchLabels":{"env":"Prod"}}}})", "prod",
       false},
      {R"({"namespaces":{"from":"Selector","selector":{"matchExpressions":[
          {"key":"env","operator":"In","values":["dev","prod"]}]}}})",
       "prod", true},
      {R"({"namespaces":{"from":"Selector","selector":{"matchExpressions":[
          {"key":"env","operator":"In","values":[]}]}}})",
       "prod", false},
      {R"({"namespaces":{"from":"Selector","selector":{"matchExpressions":[
          {"key":"env","operator":"In"}]}}})",
       "prod", false},
      {R"({"namespaces":{"from":"Selector","selector":{"matchExpressions":[
          {"key":"env","operator":"NotIn","values":["prod"]}]}}})",
       "prod", false},
      {R"({"namespaces":{"from":"Selector","selector":{"matchExpressions":[
          {"key":"env","operator":"NotIn","values":["prod"]}]}}})",
       "dev", true},
      {R"({"namespaces":{"from":"Selector","selector":{"matchExpressions":[
          {"key":"env","operator":"NotIn","values":["prod"]}]}}})",
       "bare", true},
      {R"({"namespaces":{"from":"Selector","selector":{"matchExpressions":[
          {"key":"env","operator":"NotIn"}]}}})",
       "prod", true},
      {R"({"namespaces":{"from":"Selector","selector":{"matchExpressions":[
          {"key":"tier","operator":"Exists"}]}}})",
       "prod", true},
      {R"({"namespaces":{"from":"Selector","selector":{"matchExpressions":[
          {"key":"tier","operator":"Exists"}]}}})",
       "dev", false},
      {R"({"namespaces":{"from":"Selector","selector":{"matchExpressions":[
          {"key":"tier","operator":"DoesNotExist"}]}}})",
       "dev", true},
      {R"({"namespaces":{"from":"Selector","selector":{"matchExpressions":[
          {"key":"tier","operator":"DoesNotExist"}]}}})",
       "prod", false},
      {R"({"namespaces":{"from":"Selector","selector":{"matchExpressions":[
          {"key":"tier","operator":"exists"}]}}})",
       "prod", false},
      {R"({"namespaces":{"from":"Selector","selector":{"matchLabels":{"env":"prod"},
          "matchExpressions":[{"key":"tier","operator":"DoesNotExist"}]}}})",
       "prod", false},
  };
  for (const auto& c : cases) {
    std::string json = R"({"name":"l","port":80,"protocol":"HTTP")";
    if (!c.allowed_routes.empty()) json += R"(,"allowedRoutes":)" + c.allowed_routes;
    const auto listener = parse<api::Listener>(json + "}");
    EXPECT_EQ(ctx.namespace_allowed(listener, c.route_ns, "gw-ns"), c.allowed)
        << c.allowed_routes << " " << c.route_ns;
  }
}

TEST(GrantAllows, CountsOnlyGrantsInTheTargetNamespace) {
  PinnedClock pinned;
  auto clock = pinned.clock();
  World world;
  auto grant = [&](std::string ns, std::string spec) {
    world.reference_grants.emplace_back(
        ObjectKey{ns, "g"}, parse<api::ReferenceGrant>(R"({"metadata":{},"spec":)" + spec + "}"));
  };
  const std::string from_routes =
      R"("from":[{"group":"gateway.networking.k8s.io","kind":"HTTPRoute","namespace":"app"}])";
  grant("svc", "{" + from_routes + R"(,"to":[{"group":"","kind":"Service"}]})");
  grant("named", "{" + from_routes + R"(,"to":[{"group":"","kind":"Service","name":"a"}]})");
  grant(
      "core-from",
      R"({"from":[{"group":"","kind":"HTTPRoute","namespace":"app"}],"to":[{"group":"","kind":"Service"}]})");
  grant("group-to", "{" + from_routes + R"(,"to":[{"group":"apps","kind":"Service"}]})");
  grant("app", "{" + from_routes + R"(,"to":[{"group":"","kind":"Service"}]})");
  Options options;
  Ctx ctx(world, options, clock);
  struct Case {
    std::string to_ns, from_kind, from_ns, to_kind, to_name;
    bool allowed;
  };
  const Case cases[] = {
      {"svc", "HTTPRoute", "app", "Service", "any", true},
      {"svc", "HTTPRoute", "other", "Service", "any", false},
      {"svc", "Gateway", "app", "Service", "any", false},
      {"svc", "HTTPRoute", "app", "Secret", "any", false},
      {"named", "HTTPRoute", "app", "Service", "a", true},
      {"named", "HTTPRoute", "app", "Service", "b", false},
      {"core-from", "HTTPRoute", "app", "Service", "a", false},
      {"group-to", "HTTPRoute", "app", "Service", "a", false},
      // A grant in the referrer's own namespace admits nothing elsewhere.
      {"elsewhere", "HTTPRoute", "app", "Service", "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ctx.grant_allows(c.to_ns, c.from_kind, c.from_ns, c.to_kind, c.to_name), c.allowed)
        << c.to_ns << " " << c.from_kind << " " << c.from_ns << " " << c.to_kind << " "
        << c.to_name;
  }
}

TEST(RecordParent, MergesRepeatedRecordsOfOneReference) {
  PinnedClock pinned;
  auto clock = pinned.clock();
  auto c = [&](std::string type, bool status, std::string reason) {
    return status::condition(clock, std::move(type), status, std::move(reason), "", 1);
  };
  const auto ref = parse<api::ParentReference>(R"({"name":"gw"})");
  struct Case {
    const char* name;
    std::vector<std::vector<kube::Condition>> records;
    std::vector<std::string> expected;  // "type status reason"
  };
  const Case cases[] = {
      {"accepted and unresolved win",
       {{c("Accepted", false, "A1"), c("ResolvedRefs", true, "R1")},
        {c("Accepted", true, "A2"), c("ResolvedRefs", false, "R2")}},
       {"Accepted True A2", "ResolvedRefs False R2"}},
      {"refused and resolved do not replace",
       {{c("Accepted", true, "A1"), c("ResolvedRefs", false, "R1")},
        {c("Accepted", false, "A2"), c("ResolvedRefs", true, "R2")}},
       {"Accepted True A1", "ResolvedRefs False R1"}},
      {"same status replaces",
       {{c("Accepted", true, "A1")}, {c("Accepted", true, "A2")}},
       {"Accepted True A2"}},
      {"other types always replace; new types append",
       {{c("Other", true, "O1")}, {c("Other", false, "O2"), c("New", true, "N")}},
       {"Other False O2", "New True N"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<api::RouteParentStatus> parents;
    for (const auto& r : k.records) record_parent(parents, ref, "ctl", r);
    ASSERT_EQ(parents.size(), 1u);
    std::vector<std::string> got;
    for (const auto& cond : parents[0].conditions) {
      got.push_back(cond.type + " " + cond.status + " " + cond.reason);
    }
    EXPECT_EQ(got, k.expected);
  }
  // Absent and empty namespaces are different references.
  std::vector<api::RouteParentStatus> parents;
  record_parent(parents, ref, "ctl", {});
  record_parent(parents, parse<api::ParentReference>(R"({"name":"gw","namespace":""})"), "other",
                {});
  ASSERT_EQ(parents.size(), 2u);
  EXPECT_EQ(parents[1].controllerName, "other");
}

// Attaches the routes of one Gateway "gw" in namespace "ns" to one listener.
struct AttachFixture {
  PinnedClock pinned;
  status::Clock clock = pinned.clock();
  World world;
  Options options;
  RouteStatusMap routes;
  std::vector<Candidate> candidates;

  // What the listener refused, as "route-name listener stage: why", in refusal order.
  std::vector<std::string> refusals;

  std::int32_t attach(std::string_view listener_json, std::uint16_t port = 80) {
    Ctx ctx(world, options, clock);
    const std::int32_t attached = ctx.attach_routes(
        ObjectKey{"ns", "gw"}, parse<api::Listener>(listener_json), port, candidates, routes);
    for (const ListenerRefusal& r : ctx.listener_refusals) {
      std::string route_name;
      for (const auto& [key, route] : world.http_routes) {
        for (const auto& ref : route->spec.parentRefs) {
          if (&ref == r.ref) route_name = key.name;
        }
      }
      refusals.push_back(route_name + " " + r.listener + " " +
                         std::to_string(static_cast<int>(r.stage)) + ": " + r.why);
    }
    return attached;
  }
  std::vector<Cond> parent_conds(const ObjectKey& route, std::size_t i = 0) {
    return conds(routes.at(route).at(i).conditions);
  }
  // "route host-guard-expression" of each candidate, in append order.
  std::vector<std::string> shown_candidates() const {
    std::vector<std::string> out;
    for (const auto& c : candidates) {
      std::string host = "any";
      if (!c.guards.empty()) {
        if (const auto* h = c.guards[0].get_if<morv_ir::matcher::Guard::Header>()) {
          host = std::get<morv_ir::matcher::ValueTest::Regex>(h->value.test.value).pattern.source();
        }
      }
      out.push_back(c.key.route + " " + host);
    }
    return out;
  }
};

const Cond kRouteAccepted{"Accepted", "True", "Accepted", "Route accepted"};
const Cond kRefsResolved{"ResolvedRefs", "True", "ResolvedRefs", ""};

TEST(AttachRoutes, SelectsByParentReferenceAndCountsEachAttachment) {
  AttachFixture f;
  auto r = [](std::string_view ns, std::string_view name, std::string_view parents) {
    return route(ns, name, R"({"parentRefs":)" + std::string(parents) + R"(,"rules":[{}]})");
  };
  f.world.http_routes = {
      // Snapshot order is not attachment order.
      r("ns", "b-sections", R"([{"name":"gw","sectionName":"web"},{"name":"gw"}])"),
      r("ns", "a-plain", R"([{"name":"gw","group":""}])"),
      r("ns", "c-other-section", R"([{"name":"gw","sectionName":"api"}])"),
      r("ns", "d-other-port", R"([{"name":"gw","port":8080}])"),
      r("ns", "e-port", R"([{"name":"gw","port":80}])"),
      r("ns", "f-empty-kind", R"([{"name":"gw","kind":""}])"),
      r("ns", "g-other-group", R"([{"name":"gw","group":"x.io"}])"),
      r("ns", "h-other-gateway", R"([{"name":"gw2"}])"),
      r("ns", "i-no-parents", "[]"),
      r("other", "j-foreign", R"([{"name":"gw","namespace":"ns"}])"),
  };
  const auto count = f.attach(R"({"name":"web","port":80,"protocol":"HTTP"})");
  EXPECT_EQ(count, 4);
  // A route selected twice is lowered twice.
  EXPECT_EQ(f.shown_candidates(), (std::vector<std::string>{"ns/a-plain any", "ns/b-sections any",
                                                            "ns/b-sections any", "ns/e-port any"}));
  std::vector<ObjectKey> recorded;
  for (const auto& [key, parents] : f.routes) recorded.push_back(key);
  EXPECT_EQ(recorded,
            (std::vector<ObjectKey>{{"ns", "a-plain"}, {"ns", "b-sections"}, {"ns", "e-port"}}));
  EXPECT_EQ(f.routes.at({"ns", "b-sections"}).size(), 2u);
  EXPECT_EQ(f.parent_conds({"ns", "a-plain"}), (std::vector<Cond>{kRouteAccepted, kRefsResolved}));
  // A refusal waits for the Gateway's other listeners.
  EXPECT_EQ(f.refusals, (std::vector<std::string>{
                            "j-foreign web 1: listener \"web\" takes routes of its own namespace "
                            "\"ns\" only (allowedRoutes.namespaces.from Same), not of this "
                            "route's namespace \"other\""}));
  const auto& entry = f.routes.at({"ns", "a-plain"}).at(0);
  EXPECT_EQ(entry.controllerName, kController);
  EXPECT_EQ(entry.parentRef, parse<api::ParentReference>(R"({"name":"gw","group":""})"));
  EXPECT_EQ(entry.conditions.at(0).observedGeneration, 5);
}

TEST(AttachRoutes, HandsOnTheIntersectedHostnamesOrRefusesTheRoute) {
  AttachFixture f;
  f.world.http_routes = {
      route("ns", "match", R"({"parentRefs":[{"name":"gw"}],"rules":[{}],
                              "hostnames":["a.example.com","other.test","*.example.com"]})"),
      route("ns", "miss", R"({"parentRefs":[{"name":"gw"}],"rules":[{}],
                             "hostnames":["other.test"]})"),
  };
  EXPECT_EQ(f.attach(R"({"name":"web","port":80,"protocol":"HTTP","hostname":"*.example.com"})"),
            1);
  EXPECT_EQ(f.shown_candidates(),
            (std::vector<std::string>{
                R"(ns/match ^a\.example\.com(:[0-9]+)?$)",
                R"(ns/match ^[a-z0-9-]+(\.[a-z0-9-]+)*\.example\.com(:[0-9]+)?$)"}));
  EXPECT_FALSE(f.routes.contains({"ns", "miss"}));
  EXPECT_EQ(f.refusals, (std::vector<std::string>{
                            "miss web 2: listener \"web\" takes hostname \"*.example.com\" "
                            "only, which no hostname of this route matches"}));
}

TEST(AttachRoutes, TurnsRejectionsAndReferenceProblemsIntoConditions) {
  const std::string backoff = "rules[].retry.backoff \"soon\" is not a duration";
  const Rejection retry{Rejection::Kind::Retry, backoff, "rules[0]"};
  const Rejection unknown{Rejection::Kind::UnknownFilter, "ExternalAuth", "rules[1]"};
  const Rejection unknown_first{Rejection::Kind::UnknownFilter, "ExternalAuth", "rules[0]"};
  const Rejection retry_second{Rejection::Kind::Retry, backoff, "rules[1] \"slow\""};
  const Rejection bad_regex{Rejection::Kind::InvalidValue,
                            "matches[1].path value \"/bad([\" is not a valid regular "
                            "expression (RE2 syntax)",
                            "rules[1]"};
  const Cond unknown_kind{"ResolvedRefs", "False", "InvalidKind",
                          "a filter names a kind this controller does not implement"};
  struct Case {
    const char* name;
    std::string rules;
    std::vector<Cond> conditions;
  };
  const Case cases[] = {
      {"clean", "[{}]", {kRouteAccepted, kRefsResolved}},
      // No rule is valid: the route is refused.
      {"retry, then an unknown filter",
       R"([{"retry":{"backoff":"soon"}},{"filters":[{"type":"ExternalAuth"}]}])",
       {{"Accepted", "False", "UnsupportedValue", retry.message() + " " + unknown.message()},
        unknown_kind}},
      {"the other order, the second rule named",
       R"([{"filters":[{"type":"ExternalAuth"}]},{"name":"slow","retry":{"backoff":"soon"}}])",
       {{"Accepted", "False", "UnsupportedValue",
         unknown_first.message() + " " + retry_second.message()},
        unknown_kind}},
      // Some rule is valid: the route is served by it and says which rules it dropped.
      {"a valid rule beside an invalid one",
       R"([{},{"matches":[{"path":{"value":"/ok"}},
                          {"path":{"type":"RegularExpression","value":"/bad(["}}]}])",
       {kRouteAccepted,
        kRefsResolved,
        {"PartiallyInvalid", "True", "UnsupportedValue", bad_regex.message()}}},
      {"a reference problem",
       R"([{"backendRefs":[{"name":"x","port":80}]}])",
       {kRouteAccepted,
        {"ResolvedRefs", "False", "BackendNotFound", "Service ns/x does not exist"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AttachFixture f;
    f.world.http_routes = {
        route("ns", "r", R"({"parentRefs":[{"name":"gw"}],"rules":)" + c.rules + "}")};
    EXPECT_EQ(f.attach(R"({"name":"web","port":80,"protocol":"HTTP"})"), 1);  // still counts
    EXPECT_EQ(f.parent_conds({"ns", "r"}), c.conditions);
  }
  EXPECT_EQ(
      unknown.message(),
      "rules[1]: filters[].type \"ExternalAuth\" is not recognised by this controller. The rule "
      "was not programmed.");
}

TEST(UnmatchedParents, RefusesReferencesThatNoListenerRecorded) {
  PinnedClock pinned;
  World world;
  world.gateway_classes.push_back(claimed_class());
  world.gateways.push_back(gateway("ns", "gw", R"([{"name":"web","port":80,"protocol":"HTTP"},
                                                  {"name":"raw","port":9000,"protocol":"SCTP"}])"));
  world.gateways.push_back(gateway("ns", "empty", "[]"));
  world.gateways.push_back(gateway("ns", "foreign", "[]"));
  world.gateways.back().second.spec.gatewayClassName = "not-ours";
  world.http_routes = {
      route("ns", "r", R"({"parentRefs":[
          {"name":"gw","sectionName":"nope"},
          {"name":"gw","port":8080},
          {"name":"gw","sectionName":"raw"},
          {"name":"gw","sectionName":"web"},
          {"name":"gw","sectionName":"nope"},
          {"name":"empty"},
          {"name":"gw","kind":""},
          {"name":"foreign"}]})"),
  };
  Lowered out = lower(world, Options{}, pinned.clock());
  const std::string listeners = R"(; its listeners are "web" (port 80), "raw" (port 9000))";
  const Cond no_section{
      "Accepted", "False", "NoMatchingParent",
      R"(no listener of this Gateway matches the parentRef's sectionName "nope")" + listeners};
  const Cond no_port{"Accepted", "False", "NoMatchingParent",
                     "no listener of this Gateway matches the parentRef's port 8080" + listeners};
  const Cond no_listeners{"Accepted", "False", "NoMatchingParent",
                          "no listener of this Gateway matches the parentRef's sectionName and "
                          "port: the Gateway has no listeners"};
  const Cond not_allowed{"Accepted", "False", "NotAllowedByListeners",
                         R"(no listener this parentRef selects takes this HTTPRoute: listener )"
                         R"("raw" takes no routes: its protocol "SCTP" is not served)"};
  ASSERT_EQ(out.route_statuses.size(), 1u);
  // The attached reference first, then the gateway "empty" (lowered before "gw"), then the
  // unmatched references of "gw" in list order, each once.
  const auto& parents = out.route_statuses[0].second.parents;
  std::vector<std::string> refs;
  std::vector<std::vector<Cond>> got;
  for (const auto& p : parents) {
    refs.push_back(api::serialize(p.parentRef));
    got.push_back(conds(p.conditions));
  }
  EXPECT_EQ(refs, (std::vector<std::string>{
                      R"({"name":"empty"})",
                      R"({"name":"gw","sectionName":"web"})",
                      R"({"name":"gw","sectionName":"nope"})",
                      R"({"name":"gw","port":8080})",
                      R"({"name":"gw","sectionName":"raw"})",
                  }));
  EXPECT_EQ(got, (std::vector<std::vector<Cond>>{{no_listeners, kRefsResolved},
                                                 {kRouteAccepted, kRefsResolved},
                                                 {no_section, kRefsResolved},
                                                 {no_port, kRefsResolved},
                                                 {not_allowed, kRefsResolved}}));
}

// A parent reference that selects several listeners is refused only when all of them refuse
// it, with the reason of the one that came furthest (kind, then namespace, then hostname, then a
// route that holds the hostname) and each listener's own reason in the message.
TEST(UnmatchedParents, AReferenceRefusedByEveryListenerSaysWhyForEach) {
  const std::string grpc_only =
      R"({"name":"grpc","port":81,"protocol":"HTTP","allowedRoutes":{"namespaces":{"from":"All"},)"
      R"("kinds":[{"kind":"GRPCRoute"}]}})";
  const std::string same = R"({"name":"web","port":80,"protocol":"HTTP"})";
  const std::string named = R"({"name":"named","port":82,"protocol":"HTTP","hostname":"a.test",)"
                            R"("allowedRoutes":{"namespaces":{"from":"All"}}})";
  const std::string tls = R"({"name":"tls","port":443,"protocol":"TLS","hostname":"t.test",)"
                          R"("tls":{"mode":"Passthrough"}})";
  const std::string web_ns =
      R"(listener "web" takes routes of its own namespace "ns" only )"
      R"((allowedRoutes.namespaces.from Same), not of this route's namespace "apps")";
  const std::string grpc_kind = R"(listener "grpc" takes GRPCRoute only)";
  struct Case {
    const char* name;
    std::string listeners;
    std::string route_ns;
    std::string reason;
    std::string message;
  };
  const Case cases[] = {
      {"another namespace, refused for it and by a GRPC-only listener",
       "[" + same + "," + grpc_only + "]", "apps", "NotAllowedByListeners",
       "no listener this parentRef selects takes this HTTPRoute: " + web_ns + "; " + grpc_kind},
      {"the listener order does not matter", "[" + grpc_only + "," + same + "]", "apps",
       "NotAllowedByListeners",
       "no listener this parentRef selects takes this HTTPRoute: " + grpc_kind + "; " + web_ns},
      {"a listener that takes the route but not its hostname", "[" + same + "," + named + "]",
       "apps", "NoMatchingListenerHostname",
       "no listener this parentRef selects takes this HTTPRoute: " + web_ns +
           R"(; listener "named" takes hostname "a.test" only, which no hostname of this route )"
           R"(matches)"},
      {"a listener of another protocol", "[" + tls + "," + grpc_only + "]", "ns",
       "NotAllowedByListeners",
       R"(no listener this parentRef selects takes this HTTPRoute: listener "tls" takes )"
       R"(TLSRoute only; )" +
           grpc_kind},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PinnedClock pinned;
    World world;
    world.gateway_classes.push_back(claimed_class());
    world.gateways.push_back(gateway("ns", "gw", c.listeners));
    world.http_routes = {route(c.route_ns, "r",
                               R"({"parentRefs":[{"name":"gw","namespace":"ns"}],)"
                               R"("hostnames":["b.test"],"rules":[{}]})")};
    Lowered out = lower(world, Options{}, pinned.clock());
    ASSERT_EQ(out.route_statuses.size(), 1u);
    ASSERT_EQ(out.route_statuses[0].second.parents.size(), 1u);
    EXPECT_EQ(conds(out.route_statuses[0].second.parents[0].conditions),
              (std::vector<Cond>{{"Accepted", "False", c.reason, c.message}, kRefsResolved}));
  }
}

}  // namespace
}  // namespace morv_k8s::lower
