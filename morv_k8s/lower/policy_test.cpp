/*
 * Checks policy parsing and resolution at two levels. The first tests call parse_size and
 * htpasswd_problem directly with tables of inputs and expected results. The rest describe a case
 * as a list of policy entries, from which PolicyWorld builds a small cluster and runs lower() once
 * in its constructor. They then compare short text summaries of the lowered configuration or of
 * the policy statuses with expected strings, so the spaces and order of those summaries are part
 * of each expectation.
 */
#include "morv_k8s/lower/policy.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "morv_k8s/lower/lower.hpp"
#include "testing/support/testing_lower.hpp"

namespace morv_k8s::lower {
namespace {

// Takes the literal as text, so that forms such as 1.5 and -1 reach parse_size as written instead
// of passing through a C++ number type first.
api::JsonValue number(std::string text) {
  return api::JsonValue(api::JsonValue::Number{std::move(text)});
}
api::JsonValue text(std::string t) { return api::JsonValue(std::move(t)); }

TEST(PolicySize, SizesAreBytesOrQuantities) {
  struct Case {
    api::JsonValue value;
    // Holds nullopt where the value must be refused, which differs from 0, a valid size.
    std::optional<std::uint64_t> want;
  };
  // Lower-case k is decimal and Ki binary, so "2k" is 2 * 1000 = 2000 and "2Ki" is 2 * 1024 =
  // 2048. Units are exact: a space before the unit, a trailing B or a lower-case m makes the whole
  // value invalid. In the last text case the digits alone are 2^64 - 1 and still fit in 64 bits;
  // multiplying by 1024 overflows, and the result must be none rather than a wrapped number.
  const Case cases[] = {
      {number("0"), 0},
      {number("1048576"), 1048576},
      {text("512"), 512},
      {text("2k"), 2000},
      {text("2Ki"), 2048},
      {text("3Mi"), 3u << 20},
      {text("1G"), 1000000000},
      {text("1Gi"), 1u << 30},
      {number("1.5"), std::nullopt},
      {number("-1"), std::nullopt},
      {text(""), std::nullopt},
      {text("Ki"), std::nullopt},
      {text("2 Ki"), std::nullopt},
      {text("2KiB"), std::nullopt},
      {text("2m"), std::nullopt},
      {text("18446744073709551615Ki"), std::nullopt},
      {api::JsonValue(true), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_size(c.value), c.want) << api::to_json_text(c.value);
  }
}

TEST(PolicyHtpasswd, OnlyHashesTheEngineChecksAreTaken) {
  struct Case {
    std::string_view users;
    // Compared as a whole string, so a change in the wording of a message needs a change here too.
    std::optional<std::string> problem;
  };
  const Case cases[] = {
      {"ada:$apr1$q2w3e4r5$1IqEnnkytCPIjoHAB6Wlt0\n# "
       "note\n\nbob:{SHA}qUqP5cyxm6YcTAhz05Hph5gvu9M=\r\n",
       std::nullopt},
      {"ada:open sesame\n",
       "htpasswd user ada has no bcrypt, apr1 or SHA-1 hash (plain-text passwords are refused)"},
      {"ada:$apr1$x$y\nbob:$2y$05$abcdefghijklmnopqrstuv\n", std::nullopt},
      {"ada:$apr1$x$y\nbob:$2x$05$abcdefghijklmnopqrstuv\n",
       "htpasswd line 2: user bob uses bcrypt, which morv does not support"},
      {"ada\n", "htpasswd line 1: missing ':' separator"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(htpasswd_problem(c.users), c.problem) << c.users;
  }
}

// Gateway ns/gw (listeners a and b on port 80, c on port 81) with route ns/web on every
// listener, and the policies of a case: each a kind, a name, a creation time, a target
// ("Gateway", "Gateway/a", "HTTPRoute/web") and the settings of its spec (JSON members).
struct PolicyWorld {
  struct Entry {
    std::string kind;  // TrafficPolicy or AuthPolicy
    std::string name;
    std::string created;
    std::string target;
    // Pasted unparsed into the spec, so it must be JSON members without surrounding braces or a
    // leading comma; empty gives a policy with a target and no settings.
    std::string settings;
  };
  testing::PinnedClock pinned;
  World world;
  Options options;
  Lowered out;

  // Fills the world completely before lowering it at the end. The accessors below read only the
  // stored result, so changing the world after construction has no effect on what they return.
  explicit PolicyWorld(const std::vector<Entry>& entries) {
    world.gateway_classes.push_back(testing::claimed_class());
    // Listeners a and b share port 80 so that cases can show how settings of two listeners meet on
    // one port, while c has port 81 to itself.
    world.gateways.push_back(testing::gateway(
        "ns", "gw",
        R"([{"name":"a","port":80,"protocol":"HTTP","hostname":"a.example"},)"
        R"({"name":"b","port":80,"protocol":"HTTP","hostname":"b.example"},)"
        R"({"name":"c","port":81,"protocol":"HTTP"}])"));
    // The parentRef has no sectionName, which attaches the route to every listener, and the
    // redirect lets the rule answer without a backend Service.
    world.http_routes.push_back(testing::route(
        "ns", "web",
        R"({"parentRefs":[{"name":"gw"}],"rules":[{"name":"go","filters":[{"type":)"
        R"("RequestRedirect","requestRedirect":{"statusCode":302}}]}]})"));
    options.addresses[ObjectKey{"ns", "gw"}] = "10.0.0.1";
    for (const Entry& e : entries) {
      // Without a slash this is npos and substr(0, npos) yields the whole target. "Gateway/a"
      // gives kind Gateway and section a; in "HTTPRoute/web" the part after the slash is not read,
      // since the name is fixed below.
      const std::size_t slash = e.target.find('/');
      const std::string kind = e.target.substr(0, slash);
      std::string ref = R"({"group":"gateway.networking.k8s.io","kind":")" + kind +
                        R"(","name":")" + (kind == "Gateway" ? "gw" : "web") + "\"";
      // Only a Gateway target with a slash gets a sectionName, which narrows the policy from the
      // whole Gateway to one listener.
      if (kind == "Gateway" && slash != std::string::npos) {
        ref += R"(,"sectionName":")" + e.target.substr(slash + 1) + "\"";
      }
      const std::string json = R"({"metadata":{"namespace":"ns","name":")" + e.name +
                               R"(","generation":1,"creationTimestamp":")" + e.created +
                               R"("},"spec":{"targetRefs":[)" + ref + "}]" +
                               (e.settings.empty() ? "" : "," + e.settings) + "}}";
      const ObjectKey key{"ns", e.name};
      // Every kind other than "TrafficPolicy" is parsed as an AuthPolicy, so a misspelt kind in a
      // case would land there.
      if (e.kind == "TrafficPolicy") {
        world.traffic_policies.emplace_back(key, testing::parse<api::TrafficPolicy>(json));
      } else {
        world.auth_policies.emplace_back(key, testing::parse<api::AuthPolicy>(json));
      }
    }
    out = lower(world, options, pinned.clock());
  }

  // The connection settings of the listener on `port`, in short.
  std::string listener(std::uint16_t port) const {
    // Returns at the first listener with the port. Each setting is added only when present, so an
    // empty result means a listener without connection settings, as opposed to "no listener".
    for (const morv_ir::Listener& l : out.config.listeners) {
      if (l.addr.port() != port) continue;
      std::string text;
      if (l.real_ip) {
        text += "header=" + l.real_ip->header + " trusted=";
        // Each block is followed by a comma, including the last, which is why expected strings
        // read "fd00::/8, rightmost".
        for (const auto& c : l.real_ip->trusted) text += c.to_string() + ",";
        text += l.real_ip->recursive ? " rightmost" : "";
      }
      if (l.proxy_protocol != morv_ir::ProxyProtocol::Off) {
        const bool v1 = l.proxy_protocol == morv_ir::ProxyProtocol::V1;
        text += std::string(" proxy=") + (v1 ? "v1" : "v2");
        // Gives only the number of peers PROXY headers are accepted from, not their addresses.
        text += " from=" + std::to_string(l.proxy_trusted.size());
      }
      if (l.max_conns_per_client != 0) {
        text += " per_client=" + std::to_string(l.max_conns_per_client);
      }
      if (l.max_conns != 0) text += " total=" + std::to_string(l.max_conns);
      return text;
    }
    return "no listener";
  }
  // The Accepted condition of a policy's first target: "reason: message".
  std::string accepted(std::string_view name) const {
    // Searches TrafficPolicies before AuthPolicies by name alone, so policies of one case need
    // distinct names.
    for (const auto* statuses : {&out.traffic_policy_statuses, &out.auth_policy_statuses}) {
      for (const auto& [key, status] : *statuses) {
        if (key.name != name || status.ancestors.empty()) continue;
        // Relies on Accepted being the first condition of the status; at() throws if the list is
        // empty.
        const kube::Condition& c = status.ancestors[0].conditions.at(0);
        return c.reason + ": " + c.message;
      }
    }
    return "no status";
  }
};

// Only the order of the two times matters: where policies share a target, the one created at kOld
// wins.
constexpr std::string_view kOld = "2024-01-01T00:00:00Z";
constexpr std::string_view kNew = "2024-02-01T00:00:00Z";

TEST(PolicyConnections, ClientAddressAndLimitsReachTheListenersOfTheirPort) {
  using E = PolicyWorld::Entry;
  // Names neither a header nor a PROXY version, so the expected x-forwarded-for and the missing
  // proxy part show the defaults.
  const std::string xff = R"("clientAddress":{"trustedProxies":["10.0.0.0/8","fd00::/8"]})";
  struct Case {
    std::string_view name;
    std::vector<E> policies;
    std::string port80;
    std::string port81;
  };
  // In the case with three policies, port 80 takes a's limits (2 and 10) although a's policy is
  // newer than b's: age decides only between policies at the same target, and a comes before b on
  // the port. Port 81 has no policy of its own and falls back to the Gateway's 100. In the last
  // case the malformed "10/8" also discards the valid perListener 5, because an invalid policy is
  // dropped as a whole.
  const Case cases[] = {
      {"none", {}, "", ""},
      {"a Gateway's X-Forwarded-For covers every port",
       {{"TrafficPolicy", "p", std::string(kOld), "Gateway", xff}},
       "header=x-forwarded-for trusted=10.0.0.0/8,fd00::/8, rightmost",
       "header=x-forwarded-for trusted=10.0.0.0/8,fd00::/8, rightmost"},
      {"a listener's PROXY header and named header cover its port alone",
       {{"TrafficPolicy", "p", std::string(kOld), "Gateway/c",
         R"("clientAddress":{"trustedProxies":["192.0.2.1"],"header":"X-Real-IP",)"
         R"("proxyProtocol":"v2"})"}},
       "",
       "header=x-real-ip trusted=192.0.2.1/32, rightmost proxy=v2 from=1"},
      {"the second listener of a port carries its setting to the port",
       {{"TrafficPolicy", "p", std::string(kOld), "Gateway/b",
         R"("connectionLimit":{"perClientAddress":3})"}},
       " per_client=3",
       ""},
      {"the port's first listener wins over its second and the Gateway",
       {{"TrafficPolicy", "g", std::string(kOld), "Gateway",
         R"("connectionLimit":{"perListener":100})"},
        {"TrafficPolicy", "b", std::string(kOld), "Gateway/b",
         R"("connectionLimit":{"perListener":20})"},
        {"TrafficPolicy", "a", std::string(kNew), "Gateway/a",
         R"("connectionLimit":{"perClientAddress":2,"perListener":10})"}},
       " per_client=2 total=10",
       " total=100"},
      {"an invalid policy sets nothing",
       {{"TrafficPolicy", "p", std::string(kOld), "Gateway",
         R"("connectionLimit":{"perListener":5},"clientAddress":{"trustedProxies":["10/8"]})"}},
       "",
       ""},
  };
  for (const Case& c : cases) {
    const PolicyWorld w(c.policies);
    EXPECT_EQ(w.listener(80), c.port80) << c.name;
    EXPECT_EQ(w.listener(81), c.port81) << c.name;
  }
}

TEST(PolicyConnections, BadValuesWrongTargetsAndConflictsAreReported) {
  using E = PolicyWorld::Entry;
  struct Case {
    std::string_view name;
    E policy;
    std::string want;
  };
  const std::string old(kOld);
  // Every policy is named p, the name looked up below. The CIDR cases exceed the address length by
  // one bit (33 over 32, 129 over 128), and the first shows that the message quotes the offending
  // entry rather than the valid one before it. A limit of 0 is refused as input, though in
  // PolicyValues 0 stands for no limit.
  const Case cases[] = {
      {"unparsable CIDR",
       {"TrafficPolicy", "p", old, "Gateway",
        R"("clientAddress":{"trustedProxies":["10.0.0.0/8","10.0.0.0/33"]})"},
       "Invalid: clientAddress.trustedProxies: \"10.0.0.0/33\" is not an IPv4 or IPv6 CIDR"},
      {"no trusted proxy",
       {"TrafficPolicy", "p", old, "Gateway", R"("clientAddress":{"trustedProxies":[]})"},
       "Invalid: clientAddress.trustedProxies must name at least one CIDR"},
      {"PROXY version",
       {"TrafficPolicy", "p", old, "Gateway",
        R"("clientAddress":{"trustedProxies":["::1"],"proxyProtocol":"v3"})"},
       "Invalid: clientAddress.proxyProtocol must be v1, v2 or off"},
      {"header name",
       {"TrafficPolicy", "p", old, "Gateway",
        R"("clientAddress":{"trustedProxies":["::1"],"header":"X Client"})"},
       "Invalid: clientAddress.header must name a header"},
      {"on a route",
       {"TrafficPolicy", "p", old, "HTTPRoute/web", R"("connectionLimit":{"perListener":5})"},
       "Invalid: connectionLimit applies to Gateways and listeners only"},
      {"no limit",
       {"TrafficPolicy", "p", old, "Gateway", R"("connectionLimit":{})"},
       "Invalid: connectionLimit must set perClientAddress or perListener"},
      {"limit out of range",
       {"TrafficPolicy", "p", old, "Gateway", R"("connectionLimit":{"perClientAddress":0})"},
       "Invalid: connectionLimit values must be from 1 to 1000000"},
      {"unparsable address rule",
       {"AuthPolicy", "p", old, "HTTPRoute/web", R"("clientAddresses":{"deny":["fe80::/129"]})"},
       "Invalid: clientAddresses.deny: \"fe80::/129\" is not an IPv4 or IPv6 CIDR"},
      {"empty address rules",
       {"AuthPolicy", "p", old, "HTTPRoute/web", R"("clientAddresses":{"allow":[]})"},
       "Invalid: clientAddresses must list allow or deny CIDRs"},
      {"nothing to check",
       {"AuthPolicy", "p", old, "HTTPRoute/web", ""},
       "Invalid: one of basic, clientAddresses and external is required"},
      {"accepted",
       {"TrafficPolicy", "p", old, "Gateway/a",
        R"("clientAddress":{"trustedProxies":["::1"],"proxyProtocol":"v1"})"},
       "Accepted: Policy accepted"},
  };
  for (const Case& c : cases) {
    const PolicyWorld w({c.policy});
    EXPECT_EQ(w.accepted("p"), c.want) << c.name;
  }

  // At one target the older policy keeps the field; the newer says which one.
  const PolicyWorld w({{"TrafficPolicy", "new", std::string(kNew), "Gateway",
                        R"("connectionLimit":{"perListener":7})"},
                       {"TrafficPolicy", "old", std::string(kOld), "Gateway",
                        R"("connectionLimit":{"perListener":9})"}});
  // The newer policy is listed first, so this passes only if creation time, not list order, picks
  // the winner.
  EXPECT_EQ(w.accepted("new"),
            "Conflicted: connectionLimit of this target set by the older policy ns/old");
  // The limit is the older policy's 9; the newer policy's 7 must not reach the listener.
  EXPECT_EQ(w.listener(81), " total=9");
}

TEST(PolicyConnections, AddressRulesDenyFirstThenAllowOnlyTheirBlocks) {
  // Lowers one AuthPolicy on the route and writes its CIDR checks in the order they appear in the
  // location, since that order decides the outcome.
  const auto ops = [](std::string_view rules) {
    const PolicyWorld w({{"AuthPolicy", "p", std::string(kOld), "HTTPRoute/web",
                          "\"clientAddresses\":" + std::string(rules)}});
    // The route's location on the first port.
    for (const morv_ir::Location& l : w.out.config.servers.at(0).locations) {
      std::string text;
      for (const auto& op : l.access) {
        if (const auto* c = op.get_if<morv_ir::phase::AccessOp::Cidr>()) {
          text += (c->allow ? "allow " : "deny ") + c->cidr.to_string() + "; ";
        }
      }
      // Locations without CIDR checks are passed over, so the result describes the first location
      // that has some.
      if (!text.empty()) return text;
    }
    return std::string("no rules");
  };
  // With deny blocks alone there is no closing deny, so addresses outside them stay admitted.
  EXPECT_EQ(ops(R"({"deny":["192.0.2.0/24","2001:db8::/32"]})"),
            "deny 192.0.2.0/24; deny 2001:db8::/32; ");
  EXPECT_EQ(ops(R"({"allow":["10.0.0.0/8"],"deny":["10.1.0.0/16"]})"),
            "deny 10.1.0.0/16; allow 10.0.0.0/8; deny 0.0.0.0/0; deny ::/0; ");
}

}  // namespace
}  // namespace morv_k8s::lower
