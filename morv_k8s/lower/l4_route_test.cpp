#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "testing/support/testing_lower.hpp"

namespace morv_k8s::lower {
namespace {

using namespace testing;

// What one translation of TCP and UDP listeners and their routes programmed and said, a line per
// fact.
std::vector<std::string> describe_relays(const Lowered& out) {
  std::vector<std::string> lines;
  for (const ir::Listener& l : out.config.listeners) {
    std::string line = "listen :" + std::to_string(l.addr.port());
    if (l.protocols.tcp) line += " tcp";
    if (l.protocols.udp) line += " udp";
    if (l.protocols.http1) line += " http";
    const ir::Server* server = out.config.find_server(*l.default_server);
    for (const ir::StreamRoute& r : server->stream_routes) {
      line += " ->";
      if (!r.names.empty()) line += " (named)";
      if (r.upstream) {
        for (const ir::Endpoint& e : out.config.find_upstream(*r.upstream)->endpoints) {
          line += " " + e.addr.to_string() + "@" + std::to_string(e.weight);
        }
      }
      line += " refused " + std::to_string(r.refused_share);
    }
    lines.push_back(line);
  }
  for (const api::ListenerStatus& l : out.gateway_statuses.at(0).second.listeners) {
    std::string kinds;
    for (const api::RouteGroupKind& k : l.supportedKinds) kinds += " " + k.kind;
    lines.push_back("listener " + l.name + kinds + " attached " +
                    std::to_string(l.attachedRoutes));
    for (const Cond& c : conds(l.conditions)) {
      if ((c.type == "Programmed" || c.type == "ResolvedRefs") && c.status == "True") continue;
      if (c.type == "Accepted" && c.status == "True") continue;
      if (c.type == "Conflicted" && c.status == "False") continue;
      lines.push_back("listener " + l.name + " " + c.type + " " + c.status + " " + c.reason);
    }
  }
  const auto routes = [&](std::string_view kind, const auto& statuses) {
    for (const auto& [key, status] : statuses) {
      for (const api::RouteParentStatus& p : status.parents) {
        for (const Cond& c : conds(p.conditions)) {
          lines.push_back(std::string(kind) + " " + key.name + " " + c.type + " " + c.status +
                          " " + c.reason);
        }
      }
    }
  };
  routes("tcproute", out.tcp_route_statuses);
  routes("udproute", out.udp_route_statuses);
  return lines;
}

TEST(LowerL4Route, ListenersAndRoutesOfTcpAndUdp) {
  struct Route {
    bool udp = false;
    std::string spec;
    std::string created = "2026-01-01T00:00:00Z";
    std::string ns = "ns";
  };
  struct Case {
    const char* name;
    std::string listeners;
    std::vector<Route> routes;  // named r0, r1, ...
    std::vector<std::string> want;
  };
  const std::string tcp = R"({"name":"t","port":5000,"protocol":"TCP"})";
  const std::string udp = R"({"name":"u","port":5000,"protocol":"UDP"})";
  const auto spec = [](std::string_view backends, std::string_view parent = R"({"name":"gw"})") {
    return R"({"parentRefs":[)" + std::string(parent) + R"(],"rules":[{"backendRefs":)" +
           std::string(backends) + "}]}";
  };
  const std::string db = R"([{"name":"db","port":5432}])";
  const std::string dns = R"([{"name":"dns","port":53}])";
  const Case cases[] = {
      {"a TCP listener relays to the weighted endpoints of its route",
       "[" + tcp + "]",
       {{false, spec(R"([{"name":"db","port":5432,"weight":3}])")}},
       {"listen :5000 tcp -> 10.0.0.5:5432@1500 10.0.0.6:5432@1500 refused 0",
        "listener t TCPRoute attached 1", "tcproute r0 Accepted True Accepted",
        "tcproute r0 ResolvedRefs True ResolvedRefs"}},
      {"TCP and UDP on one port do not conflict; each takes its own kind",
       "[" + tcp + "," + udp + "]",
       {{false, spec(db)}, {true, spec(dns)}},
       {"listen :5000 tcp -> 10.0.0.5:5432@500 10.0.0.6:5432@500 refused 0",
        "listen :5000 udp -> 10.0.0.7:53@1000 refused 0", "listener t TCPRoute attached 1",
        "listener u UDPRoute attached 1", "tcproute r0 Accepted True Accepted",
        "tcproute r0 ResolvedRefs True ResolvedRefs", "udproute r1 Accepted True Accepted",
        "udproute r1 ResolvedRefs True ResolvedRefs"}},
      {"of two routes on a listener both are accepted and counted, the oldest is served",
       "[" + tcp + "]",
       {{false, spec(db), "2026-02-01T00:00:00Z"}, {false, spec(dns), "2026-01-01T00:00:00Z"}},
       {"listen :5000 tcp -> 10.0.0.7:53@1000 refused 0", "listener t TCPRoute attached 2",
        "tcproute r0 Accepted True Accepted", "tcproute r0 ResolvedRefs True ResolvedRefs",
        "tcproute r1 Accepted True Accepted", "tcproute r1 ResolvedRefs True ResolvedRefs"}},
      {"a TCPRoute on an HTTP listener is not allowed by it",
       R"([{"name":"web","port":80,"protocol":"HTTP"}])",
       {{false, spec(db, R"({"name":"gw","sectionName":"web"})")}},
       {"listen :80 http", "listener web HTTPRoute GRPCRoute attached 0",
        "tcproute r0 Accepted False NotAllowedByListeners",
        "tcproute r0 ResolvedRefs True ResolvedRefs"}},
      {"a UDPRoute on a TCP listener is not allowed by it",
       "[" + tcp + "]",
       {{true, spec(dns)}},
       {"listen :5000 tcp", "listener t TCPRoute attached 0",
        "udproute r0 Accepted False NotAllowedByListeners",
        "udproute r0 ResolvedRefs True ResolvedRefs"}},
      {"a route of another namespace is not allowed where only the Gateway's are",
       R"([{"name":"t","port":5000,"protocol":"TCP",)"
       R"("allowedRoutes":{"namespaces":{"from":"Same"}}}])",
       {{false,
         spec(R"([{"name":"db","port":5432,"namespace":"ns"}])",
              R"({"name":"gw","namespace":"ns"})"),
         "2026-01-01T00:00:00Z", "elsewhere"}},
       {"listen :5000 tcp", "listener t TCPRoute attached 0",
        "tcproute r0 Accepted False NotAllowedByListeners",
        "tcproute r0 ResolvedRefs True ResolvedRefs"}},
      {"the share of a missing Service is refused",
       "[" + tcp + "]",
       {{false, spec(R"([{"name":"db","port":5432,"weight":3},{"name":"gone","port":1}])")}},
       {"listen :5000 tcp -> 10.0.0.5:5432@1500 10.0.0.6:5432@1500 refused 250000",
        "listener t TCPRoute attached 1", "tcproute r0 Accepted True Accepted",
        "tcproute r0 ResolvedRefs False BackendNotFound"}},
      {"a reference to another kind, or across namespaces without a grant, refuses all",
       "[" + tcp + "," + udp + "]",
       {{false, spec(R"([{"group":"example.com","kind":"Db","name":"db"}])")},
        {true, spec(R"([{"name":"dns","port":53,"namespace":"kube"}])")}},
       {"listen :5000 tcp -> refused 1000000", "listen :5000 udp -> refused 1000000",
        "listener t TCPRoute attached 1", "listener u UDPRoute attached 1",
        "tcproute r0 Accepted True Accepted", "tcproute r0 ResolvedRefs False InvalidKind",
        "udproute r1 Accepted True Accepted", "udproute r1 ResolvedRefs False RefNotPermitted"}},
      {"a grant to UDPRoutes admits the UDPRoute's reference across namespaces",
       "[" + udp + "]",
       {{true, spec(R"([{"name":"dns","port":53,"namespace":"grants"}])")}},
       {"listen :5000 udp -> 10.0.0.8:53@1000 refused 0", "listener u UDPRoute attached 1",
        "udproute r0 Accepted True Accepted", "udproute r0 ResolvedRefs True ResolvedRefs"}},
      {"two TCP listeners on one port conflict whatever their hostnames",
       R"([{"name":"a","port":5000,"protocol":"TCP","hostname":"a.test"},)"
       R"({"name":"b","port":5000,"protocol":"TCP","hostname":"b.test"}])",
       {},
       {"listener a TCPRoute attached 0", "listener a Programmed False Invalid",
        "listener a Conflicted True HostnameConflict", "listener b TCPRoute attached 0",
        "listener b Programmed False Invalid", "listener b Conflicted True HostnameConflict"}},
  };
  for (const Case& c : cases) {
    PinnedClock pinned;
    World world;
    world.gateway_classes.push_back(claimed_class());
    world.gateways.push_back(gateway("ns", "gw", c.listeners));
    world.services[{"ns", "db"}] = {{{"pg", 5432, std::nullopt}}, "ClusterIP", ""};
    world.services[{"ns", "dns"}] = {{{"dns", 53, std::nullopt}}, "ClusterIP", ""};
    world.services[{"kube", "dns"}] = {{{"dns", 53, std::nullopt}}, "ClusterIP", ""};
    world.services[{"grants", "dns"}] = {{{"dns", 53, std::nullopt}}, "ClusterIP", ""};
    world.endpoints[{"ns", "db"}] = {{"pg", 5432, *ir::IpAddr::parse("10.0.0.5")},
                                     {"pg", 5432, *ir::IpAddr::parse("10.0.0.6")}};
    world.endpoints[{"ns", "dns"}] = {{"dns", 53, *ir::IpAddr::parse("10.0.0.7")}};
    world.endpoints[{"grants", "dns"}] = {{"dns", 53, *ir::IpAddr::parse("10.0.0.8")}};
    // The grant in "grants" admits UDPRoutes of "ns"; the one in "kube" TCPRoutes only.
    world.reference_grants.emplace_back(
        ObjectKey{"grants", "g"},
        parse<api::ReferenceGrant>(
            R"({"metadata":{},"spec":{"from":[{"group":"gateway.networking.k8s.io",
            "kind":"UDPRoute","namespace":"ns"}],"to":[{"group":"","kind":"Service"}]}})"));
    world.reference_grants.emplace_back(
        ObjectKey{"kube", "g"},
        parse<api::ReferenceGrant>(
            R"({"metadata":{},"spec":{"from":[{"group":"gateway.networking.k8s.io",
            "kind":"TCPRoute","namespace":"ns"}],"to":[{"group":"","kind":"Service"}]}})"));
    for (std::size_t i = 0; i < c.routes.size(); ++i) {
      const std::string name = "r" + std::to_string(i);
      const std::string& ns = c.routes[i].ns;
      const std::string json = R"({"metadata":{"namespace":")" + ns + R"(","name":")" + name +
                               R"(","generation":5,"creationTimestamp":")" + c.routes[i].created +
                               R"("},"spec":)" + c.routes[i].spec + "}";
      if (c.routes[i].udp) {
        world.udp_routes.emplace_back(ObjectKey{ns, name}, parse<api::UdpRoute>(json));
      } else {
        world.tcp_routes.emplace_back(ObjectKey{ns, name}, parse<api::TcpRoute>(json));
      }
    }
    Options options;
    options.addresses[ObjectKey{"ns", "gw"}] = "10.0.0.1";
    EXPECT_EQ(describe_relays(lower(world, options, pinned.clock())), c.want) << c.name;
  }
}

}  // namespace
}  // namespace morv_k8s::lower
