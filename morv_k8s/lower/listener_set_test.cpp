#include <gtest/gtest.h>

#include "morv_k8s/lower/ctx.hpp"
#include "testing/support/testing_lower.hpp"

namespace morv_k8s::lower {
namespace {
// Its own namespace: the helpers of other translation tests carry the same short names.
namespace listener_sets {

using namespace testing;

const ObjectKey kGw{"infra", "gw"};

std::pair<ObjectKey, api::ListenerSet> listener_set(std::string_view ns, std::string_view name,
                                                    std::string_view created,
                                                    std::string_view listeners,
                                                    std::string_view gateway = "gw") {
  const std::string json = R"({"metadata":{"namespace":")" + std::string(ns) + R"(","name":")" +
                           std::string(name) + R"(","generation":3,"creationTimestamp":")" +
                           std::string(created) +
                           R"("},"spec":{"parentRef":{"name":")" + std::string(gateway) +
                           R"(","namespace":"infra"},"listeners":)" + std::string(listeners) +
                           "}}";
  return {ObjectKey{std::string(ns), std::string(name)}, parse<api::ListenerSet>(json)};
}

std::string http(std::string_view name, int port, std::string_view hostname,
                 std::string_view from = "All") {
  return R"({"name":")" + std::string(name) + R"(","port":)" + std::to_string(port) +
         R"(,"protocol":"HTTP","hostname":")" + std::string(hostname) +
         R"(","allowedRoutes":{"namespaces":{"from":")" + std::string(from) + R"("}}})";
}
std::string tcp(std::string_view name, int port) {
  return R"({"name":")" + std::string(name) + R"(","port":)" + std::to_string(port) +
         R"(,"protocol":"TCP"})";
}

// One Gateway "infra/gw" with the address 10.0.0.1 and the given ListenerSets.
struct WithSets {
  PinnedClock pinned;
  World world;
  Options options;
  Lowered out;

  WithSets(std::string_view listeners, std::string_view allowed) {
    world.gateway_classes.push_back(claimed_class());
    const std::string more =
        allowed.empty() ? "" : R"("allowedListeners":{"namespaces":)" + std::string(allowed) + "}";
    world.gateways.push_back(gateway("infra", "gw", listeners, more));
    world.namespace_labels["infra"] = {};
    world.namespace_labels["team"] = {{"team", "yes"}};
    world.namespace_labels["other"] = {};
    options.addresses[kGw] = "10.0.0.1";
  }
  const Lowered& run() {
    out = lower(world, options, pinned.clock());
    return out;
  }
  const api::ListenerSetStatus& set(const ObjectKey& key) const {
    for (const auto& [k, s] : out.listener_set_statuses) {
      if (k == key) return s;
    }
    throw std::runtime_error("no status for " + world::to_string(key));
  }
  const api::RouteStatus& route_status(const ObjectKey& key) const {
    for (const auto& [k, s] : out.route_statuses) {
      if (k == key) return s;
    }
    throw std::runtime_error("no status for " + world::to_string(key));
  }
};

// "Type=Status/Reason" of every condition, messages left out.
std::vector<std::string> brief(const std::vector<kube::Condition>& conditions) {
  std::vector<std::string> out;
  for (const auto& c : conditions) out.push_back(c.type + "=" + c.status + "/" + c.reason);
  return out;
}

TEST(ListenerSet, JoinsAsAllowedListenersAdmitsAndConflictsGoByPrecedence) {
  struct SetCase {
    ObjectKey key;
    std::vector<std::string> conditions;
    // Listener name -> its conditions, in the set's spec order.
    std::vector<std::pair<std::string, std::vector<std::string>>> listeners;
  };
  struct Case {
    const char* name;
    std::string allowed;
    std::vector<std::pair<ObjectKey, api::ListenerSet>> sets;
    std::int32_t attached;
    std::vector<SetCase> expected;
  };
  const std::vector<std::string> fine = {"Accepted=True/Accepted", "Programmed=True/Programmed",
                                         "ResolvedRefs=True/ResolvedRefs",
                                         "Conflicted=False/NoConflicts"};
  const std::vector<std::string> hostname_conflict = {
      "Accepted=False/HostnameConflict", "Programmed=False/HostnameConflict",
      "ResolvedRefs=True/ResolvedRefs", "Conflicted=True/HostnameConflict"};
  const std::vector<std::string> protocol_conflict = {
      "Accepted=False/ProtocolConflict", "Programmed=False/ProtocolConflict",
      "ResolvedRefs=True/ResolvedRefs", "Conflicted=True/ProtocolConflict"};
  const std::vector<std::string> set_ok = {"Accepted=True/Accepted", "Programmed=True/Programmed"};
  const std::vector<std::string> set_partly = {"Accepted=True/ListenersNotValid",
                                               "Programmed=True/Programmed"};
  const std::vector<std::string> set_invalid = {"Accepted=False/ListenersNotValid",
                                                "Programmed=False/ListenersNotValid"};
  const std::vector<std::string> not_allowed = {"Accepted=False/NotAllowed",
                                                "Programmed=False/NotAllowed"};
  const auto one = [](std::string_view ns, std::string_view name, std::string_view created,
                      std::string_view listener) {
    return listener_set(ns, name, created, "[" + std::string(listener) + "]");
  };
  const ObjectKey a{"infra", "a"}, b{"team", "b"}, c{"other", "c"};
  const Case cases[] = {
      {"no allowedListeners: none joins",
       "",
       {one("infra", "a", "2024-01-01T00:00:00Z", http("l", 80, "a.test"))},
       0,
       {{a, not_allowed, {}}}},
      {"from None",
       R"({"from":"None"})",
       {one("infra", "a", "2024-01-01T00:00:00Z", http("l", 80, "a.test"))},
       0,
       {{a, not_allowed, {}}}},
      {"from Same: the Gateway's namespace only",
       R"({"from":"Same"})",
       {one("infra", "a", "2024-01-01T00:00:00Z", http("l", 80, "a.test")),
        one("team", "b", "2024-01-01T00:00:00Z", http("l", 80, "b.test"))},
       1,
       {{a, set_ok, {{"l", fine}}}, {b, not_allowed, {}}}},
      {"from Selector: namespaces by their labels",
       R"({"from":"Selector","selector":{"matchLabels":{"team":"yes"}}})",
       {one("team", "b", "2024-01-01T00:00:00Z", http("l", 80, "b.test")),
        one("other", "c", "2024-01-01T00:00:00Z", http("l", 80, "c.test"))},
       1,
       {{b, set_ok, {{"l", fine}}}, {c, not_allowed, {}}}},
      {"a set's hostname taken by the Gateway's listener",
       R"({"from":"All"})",
       {listener_set("infra", "a", "2024-01-01T00:00:00Z",
                     "[" + http("own", 80, "own.test") + "," + http("dup", 80, "gw.test") + "]")},
       1,
       {{a, set_partly, {{"own", fine}, {"dup", hostname_conflict}}}}},
      {"the older set keeps the hostname, whatever the names",
       R"({"from":"All"})",
       {one("team", "b", "2024-01-01T00:00:00Z", http("l", 80, "x.test")),
        one("other", "c", "2024-01-01T00:00:00.5Z", http("l", 80, "x.test"))},
       1,
       {{b, set_ok, {{"l", fine}}}, {c, set_invalid, {{"l", hostname_conflict}}}}},
      {"of two sets made at once, the first by namespace/name",
       R"({"from":"All"})",
       {one("team", "b", "2024-01-01T00:00:00Z", http("l", 80, "x.test")),
        one("other", "c", "2024-01-01T00:00:00Z", http("l", 80, "x.test"))},
       1,
       {{b, set_invalid, {{"l", hostname_conflict}}}, {c, set_ok, {{"l", fine}}}}},
      {"another protocol on the Gateway's port",
       R"({"from":"All"})",
       {one("infra", "a", "2024-01-01T00:00:00Z", tcp("raw", 80))},
       0,
       {{a, set_invalid, {{"raw", protocol_conflict}}}}},
      {"a refused listener holds nothing: the next set takes the hostname",
       R"({"from":"All"})",
       {one("team", "b", "2024-01-01T00:00:00Z", tcp("raw", 80)),
        one("other", "c", "2024-01-02T00:00:00Z", http("l", 80, "c.test"))},
       1,
       {{b, set_invalid, {{"raw", protocol_conflict}}}, {c, set_ok, {{"l", fine}}}}},
      {"a port of its own",
       R"({"from":"All"})",
       {one("infra", "a", "2024-01-01T00:00:00Z", http("l", 8080, "gw.test"))},
       1,
       {{a, set_ok, {{"l", fine}}}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    WithSets w("[" + http("gw", 80, "gw.test") + "]", tc.allowed);
    for (const auto& s : tc.sets) w.world.listener_sets.push_back(s);
    w.run();
    const api::GatewayStatus& gw = w.out.gateway_statuses.at(0).second;
    EXPECT_EQ(gw.attachedListenerSets.value_or(-1), tc.attached);
    // The Gateway's own listener is never displaced by a set's.
    ASSERT_EQ(gw.listeners.size(), 1u);
    EXPECT_EQ(brief(gw.listeners[0].conditions), fine);
    ASSERT_EQ(w.out.listener_set_statuses.size(), tc.expected.size());
    for (const SetCase& e : tc.expected) {
      SCOPED_TRACE(world::to_string(e.key));
      const api::ListenerSetStatus& s = w.set(e.key);
      EXPECT_EQ(brief(s.conditions), e.conditions);
      ASSERT_EQ(s.listeners.size(), e.listeners.size());
      for (std::size_t i = 0; i < e.listeners.size(); ++i) {
        EXPECT_EQ(s.listeners[i].name, e.listeners[i].first);
        EXPECT_EQ(brief(s.listeners[i].conditions), e.listeners[i].second) << "listener " << i;
      }
    }
  }
}

TEST(ListenerSet, RoutesAttachByTheParentTheyNameAndStatusesStayWithIt) {
  WithSets w("[" + http("gw", 80, "gw.test", "Same") + "]", R"({"from":"All"})");
  w.world.listener_sets.push_back(listener_set(
      "team", "ls", "2024-01-01T00:00:00Z",
      "[" + http("one", 80, "one.test", "Same") + "," + http("two", 8080, "two.test", "All") +
          "]"));
  w.world.listener_sets.push_back(listener_set("team", "elsewhere", "2024-01-01T00:00:00Z",
                                               "[" + http("x", 80, "x.test") + "]", "nope"));
  const std::string ls_ref = R"({"kind":"ListenerSet","group":"gateway.networking.k8s.io",)"
                             R"("name":"ls","namespace":"team")";
  const std::string rule = R"("rules":[{"matches":[{"path":{"type":"PathPrefix","value":"/"}}]}])";
  // Of the set's namespace: both listeners take it.
  w.world.http_routes.push_back(
      route("team", "both", R"({"parentRefs":[)" + ls_ref + "}]," + rule + "}"));
  // Of the Gateway's namespace: the set's "Same" listener is the set's namespace, not the
  // Gateway's.
  w.world.http_routes.push_back(
      route("infra", "cross",
            R"({"parentRefs":[)" + ls_ref + R"(,"sectionName":"one"}],)" + rule + "}"));
  // A Gateway parent never selects a set's listener.
  w.world.http_routes.push_back(route(
      "infra", "via-gateway",
      R"({"parentRefs":[{"name":"gw","namespace":"infra","sectionName":"one"}],)" + rule + "}"));
  w.run();

  const api::ListenerSetStatus& s = w.set({"team", "ls"});
  ASSERT_EQ(s.listeners.size(), 2u);
  EXPECT_EQ(s.listeners[0].attachedRoutes, 1);  // "both"
  EXPECT_EQ(s.listeners[1].attachedRoutes, 1);  // "both"; "cross" named "one" only
  ASSERT_EQ(s.listeners[0].supportedKinds.size(), 2u);
  EXPECT_EQ(s.listeners[0].supportedKinds[0].kind, "HTTPRoute");

  const auto parent = [](const api::RouteStatus& status) {
    std::vector<std::string> out;
    for (const auto& p : status.parents) {
      out.push_back(p.parentRef.kind.value_or("Gateway") + " " + p.parentRef.name + " " +
                    brief(p.conditions).at(0));
    }
    return out;
  };
  EXPECT_EQ(parent(w.route_status({"team", "both"})),
            std::vector<std::string>{"ListenerSet ls Accepted=True/Accepted"});
  EXPECT_EQ(parent(w.route_status({"infra", "cross"})),
            std::vector<std::string>{"ListenerSet ls Accepted=False/NotAllowedByListeners"});
  EXPECT_EQ(parent(w.route_status({"infra", "via-gateway"})),
            std::vector<std::string>{"Gateway gw Accepted=False/NoMatchingParent"});
  // A set naming a Gateway that is not there gets no status from this controller.
  EXPECT_EQ(w.out.listener_set_statuses.size(), 1u);

  // The set's port is served beside the Gateway's, the set's host on the Gateway's port too.
  std::vector<std::string> addrs;
  for (const auto& l : w.out.config.listeners) addrs.push_back(l.addr.to_string());
  EXPECT_EQ(addrs, (std::vector<std::string>{"10.0.0.1:80", "10.0.0.1:8080"}));
}

TEST(ListenerSet, RoutesOfASetThatDidNotJoinAreRefused) {
  WithSets w("[" + http("gw", 80, "gw.test") + "]", R"({"from":"Same"})");
  w.world.listener_sets.push_back(
      listener_set("team", "ls", "2024-01-01T00:00:00Z", "[" + http("one", 80, "one.test") + "]"));
  w.world.http_routes.push_back(
      route("team", "r",
            R"({"parentRefs":[{"kind":"ListenerSet","group":"gateway.networking.k8s.io",)"
            R"("name":"ls"}]})"));
  w.run();
  const api::RouteStatus& r = w.route_status({"team", "r"});
  ASSERT_EQ(r.parents.size(), 1u);
  EXPECT_EQ(brief(r.parents[0].conditions),
            (std::vector<std::string>{"Accepted=False/NoMatchingParent",
                                      "ResolvedRefs=True/ResolvedRefs"}));
  EXPECT_EQ(w.out.config.listeners.size(), 1u);
}

TEST(ListenerSet, CertificatesOfAnotherNamespaceNeedAGrantToTheSet) {
  for (const bool granted : {false, true}) {
    SCOPED_TRACE(granted ? "granted to ListenerSet" : "granted to Gateway only");
    WithSets w("[" + http("gw", 80, "gw.test") + "]", R"({"from":"All"})");
    w.world.secrets[ObjectKey{"certs", "tls"}] = good_pem();
    w.world.reference_grants.push_back(
        {ObjectKey{"certs", "g"},
         parse<api::ReferenceGrant>(
             R"({"metadata":{"namespace":"certs","name":"g"},"spec":{"from":[{"group":)"
             R"("gateway.networking.k8s.io","kind":")" +
             std::string(granted ? "ListenerSet" : "Gateway") +
             R"(","namespace":"team"}],"to":[{"group":"","kind":"Secret"}]}})")});
    w.world.listener_sets.push_back(listener_set(
        "team", "ls", "2024-01-01T00:00:00Z",
        R"([{"name":"s","port":443,"protocol":"HTTPS","hostname":"s.test",)"
        R"("tls":{"certificateRefs":[{"name":"tls","namespace":"certs"}]}}])"));
    w.run();
    const api::ListenerSetStatus& s = w.set({"team", "ls"});
    ASSERT_EQ(s.listeners.size(), 1u);
    EXPECT_EQ(brief(s.listeners[0].conditions).at(2),
              granted ? "ResolvedRefs=True/ResolvedRefs" : "ResolvedRefs=False/RefNotPermitted");
    EXPECT_EQ(brief(s.conditions).at(0),
              granted ? "Accepted=True/Accepted" : "Accepted=False/ListenersNotValid");
  }
}

}  // namespace listener_sets
}  // namespace
}  // namespace morv_k8s::lower
