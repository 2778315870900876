#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "testing/support/testing_lower.hpp"

namespace morv_k8s::lower {
namespace {

using namespace testing;

// What one translation of TLS listeners and TLSRoutes programmed and said, a line per fact.
std::vector<std::string> describe(const Lowered& out) {
  std::vector<std::string> lines;
  for (const ir::Listener& l : out.config.listeners) {
    std::string line = "listen :" + std::to_string(l.addr.port());
    if (l.protocols.tls_passthrough) line += " passthrough";
    if (l.protocols.tls_stream) line += " terminated stream";
    if (l.protocols.http1) line += " http";
    if (l.tls) line += " alpn=" + std::to_string(l.tls->alpn.size());
    if (l.tls && !l.tls->passthrough.empty()) {
      line += " passes";
      for (const ir::ServerName& n : l.tls->passthrough) {
        if (const auto* exact = std::get_if<ir::ServerName::Exact>(&n.value)) {
          line += " " + exact->name;
        }
        if (const auto* wild = std::get_if<ir::ServerName::SuffixWildcard>(&n.value)) {
          line += " *" + wild->suffix;
        }
        if (std::holds_alternative<ir::ServerName::Any>(n.value)) line += " any";
      }
    }
    lines.push_back(line);
  }
  for (const ir::Server& s : out.config.servers) {
    for (const ir::StreamRoute& r : s.stream_routes) {
      std::string names;
      for (const ir::ServerName& n : r.names) {
        if (const auto* exact = std::get_if<ir::ServerName::Exact>(&n.value)) names += exact->name;
        if (const auto* wild = std::get_if<ir::ServerName::SuffixWildcard>(&n.value)) {
          names += "*" + wild->suffix;
        }
        names += " ";
      }
      std::string endpoints;
      if (r.upstream) {
        for (const ir::Endpoint& e : out.config.find_upstream(*r.upstream)->endpoints) {
          endpoints += " " + e.addr.to_string() + "@" + std::to_string(e.weight);
        }
      }
      lines.push_back(std::string(r.passthrough ? "passed " : "") + "route " + names + "to" +
                      (r.upstream ? endpoints : " nothing") +
                      " refused " + std::to_string(r.refused_share));
    }
  }
  for (const api::ListenerStatus& l : out.gateway_statuses.at(0).second.listeners) {
    for (const Cond& c : conds(l.conditions)) {
      if ((c.type == "Programmed" || c.type == "ResolvedRefs") && c.status == "True") continue;
      if (c.type == "Accepted" && c.status == "True") continue;
      if (c.type == "Conflicted" && c.status == "False") continue;
      lines.push_back("listener " + l.name + " " + c.type + " " + c.status + " " + c.reason);
    }
  }
  for (const auto& [key, status] : out.tls_route_statuses) {
    for (const api::RouteParentStatus& p : status.parents) {
      for (const Cond& c : conds(p.conditions)) {
        lines.push_back("tlsroute " + key.name + " " + c.type + " " + c.status + " " + c.reason);
      }
    }
  }
  return lines;
}

TEST(LowerTlsRoute, ListenersAndRoutesOfTls) {
  struct Case {
    const char* name;
    std::string listeners;
    std::vector<std::string> routes;  // specs of the TLSRoutes r0, r1, ...
    std::vector<std::string> want;
  };
  const std::string pass =
      R"({"name":"p","port":443,"protocol":"TLS","tls":{"mode":"Passthrough"}})";
  const std::string term =
      R"({"name":"t","port":8443,"protocol":"TLS","tls":{"certificateRefs":[{"name":"tls-a"}]}})";
  const auto spec = [](std::string_view hostnames, std::string_view backends) {
    return R"({"parentRefs":[{"name":"gw"}],"hostnames":)" + std::string(hostnames) +
           R"(,"rules":[{"backendRefs":)" + std::string(backends) + "}]}";
  };
  const std::string web = R"([{"name":"web","port":443}])";
  const Case cases[] = {
      {"passthrough: exact and wildcard names, weights from the backend",
       "[" + pass + "]",
       {spec(R"(["a.test","*.w.test"])", R"([{"name":"web","port":443,"weight":3}])")},
       {"listen :443 passthrough",
        "route a.test *.w.test to 10.0.0.5:9443@1500 10.0.0.6:9443@1500 refused 0",
        "tlsroute r0 Accepted True Accepted", "tlsroute r0 ResolvedRefs True ResolvedRefs"}},
      {"terminated: the listener's certificate, no ALPN",
       "[" + term + "]",
       {spec(R"(["a.test"])", web)},
       {"listen :8443 terminated stream alpn=0",
        "route a.test to 10.0.0.5:9443@500 10.0.0.6:9443@500 refused 0",
        "tlsroute r0 Accepted True Accepted", "tlsroute r0 ResolvedRefs True ResolvedRefs"}},
      {"terminated without certificates is not programmed",
       R"([{"name":"t","port":8443,"protocol":"TLS","tls":{"mode":"Terminate"}}])",
       {spec(R"(["a.test"])", web)},
       {"listener t Programmed False Invalid",
        "listener t ResolvedRefs False InvalidCertificateRef", "tlsroute r0 Accepted True Accepted",
        "tlsroute r0 ResolvedRefs True ResolvedRefs"}},
      {"both modes on one port: the passthrough listener's names pass, the others terminate",
       "[" + pass +
           R"(,{"name":"t","port":443,"protocol":"TLS","hostname":"b.test","tls":{"certificateRefs":[{"name":"tls-a"}]}}])",
       {spec(R"(["a.test"])", web), spec(R"(["b.test"])", web)},
       {"listen :443 passthrough terminated stream alpn=0 passes any",
        "passed route a.test to 10.0.0.5:9443@500 10.0.0.6:9443@500 refused 0",
        "passed route b.test to 10.0.0.5:9443@500 10.0.0.6:9443@500 refused 0",
        "route b.test to 10.0.0.5:9443@500 10.0.0.6:9443@500 refused 0",
        "tlsroute r0 Accepted True Accepted", "tlsroute r0 ResolvedRefs True ResolvedRefs",
        "tlsroute r1 Accepted True Accepted", "tlsroute r1 ResolvedRefs True ResolvedRefs"}},
      {"passthrough beside HTTPS on one port",
       R"([{"name":"p","port":443,"protocol":"TLS","hostname":"*.p.test","tls":{"mode":"Passthrough"}},)"
       R"({"name":"h","port":443,"protocol":"HTTPS","tls":{"certificateRefs":[{"name":"tls-a"}]}}])",
       {spec(R"(["a.p.test"])", web)},
       {"listen :443 passthrough http alpn=2 passes *.p.test",
        "passed route a.p.test to 10.0.0.5:9443@500 10.0.0.6:9443@500 refused 0",
        "tlsroute r0 Accepted True Accepted", "tlsroute r0 ResolvedRefs True ResolvedRefs"}},
      {"one hostname in both modes conflicts",
       R"([{"name":"p","port":443,"protocol":"TLS","hostname":"b.test","tls":{"mode":"Passthrough"}},)"
       R"({"name":"t","port":443,"protocol":"TLS","hostname":"b.test","tls":{"certificateRefs":[{"name":"tls-a"}]}}])",
       {},
       {"listener p Programmed False Invalid", "listener p Conflicted True HostnameConflict",
        "listener t Programmed False Invalid", "listener t Conflicted True HostnameConflict"}},
      {"terminated TLS beside HTTPS still conflicts",
       R"([{"name":"h","port":443,"protocol":"HTTPS","tls":{"certificateRefs":[{"name":"tls-a"}]}},)"
       R"({"name":"t","port":443,"protocol":"TLS","hostname":"b.test","tls":{"certificateRefs":[{"name":"tls-a"}]}}])",
       {},
       {"listener h Accepted False ProtocolConflict", "listener h Programmed False Invalid",
        "listener h Conflicted True ProtocolConflict", "listener t Accepted False ProtocolConflict",
        "listener t Programmed False Invalid", "listener t Conflicted True ProtocolConflict"}},
      {"the share of a reference that cannot be used is refused",
       "[" + pass + "]",
       {spec(R"(["a.test"])",
             R"([{"name":"web","port":443,"weight":3},{"name":"gone","port":443}])")},
       {"listen :443 passthrough",
        "route a.test to 10.0.0.5:9443@1500 10.0.0.6:9443@1500 refused 250000",
        "tlsroute r0 Accepted True Accepted", "tlsroute r0 ResolvedRefs False BackendNotFound"}},
      {"without a usable reference every connection is refused",
       "[" + pass + "]",
       {spec(R"(["a.test"])", R"([{"name":"web","port":443,"namespace":"other"}])")},
       {"listen :443 passthrough", "route a.test to nothing refused 1000000",
        "tlsroute r0 Accepted True Accepted", "tlsroute r0 ResolvedRefs False RefNotPermitted"}},
      {"a host name outside the listener's, and one within it",
       R"([{"name":"p","port":443,"protocol":"TLS","hostname":"*.w.test","tls":{"mode":"Passthrough"}}])",
       {spec(R"(["a.test"])", web), spec(R"(["*.test"])", web)},
       {"listen :443 passthrough",
        "route *.w.test to 10.0.0.5:9443@500 10.0.0.6:9443@500 refused 0",
        "tlsroute r0 Accepted False NoMatchingListenerHostname",
        "tlsroute r0 ResolvedRefs True ResolvedRefs", "tlsroute r1 Accepted True Accepted",
        "tlsroute r1 ResolvedRefs True ResolvedRefs"}},
  };
  for (const Case& c : cases) {
    PinnedClock pinned;
    World world;
    world.gateway_classes.push_back(claimed_class());
    world.gateways.push_back(gateway("ns", "gw", c.listeners));
    world.secrets[ObjectKey{"ns", "tls-a"}] = good_pem();
    world.services[{"ns", "web"}] = {{{"tls", 443, std::nullopt}}, "ClusterIP", ""};
    world.services[{"other", "web"}] = {{{"tls", 443, std::nullopt}}, "ClusterIP", ""};
    world.endpoints[{"ns", "web"}] = {{"tls", 9443, *ir::IpAddr::parse("10.0.0.5")},
                                      {"tls", 9443, *ir::IpAddr::parse("10.0.0.6")}};
    for (std::size_t i = 0; i < c.routes.size(); ++i) {
      const std::string name = "r" + std::to_string(i);
      world.tls_routes.emplace_back(
          ObjectKey{"ns", name},
          parse<api::TlsRoute>(R"({"metadata":{"namespace":"ns","name":")" + name +
                               R"(","generation":5},"spec":)" + c.routes[i] + "}"));
    }
    Options options;
    options.addresses[ObjectKey{"ns", "gw"}] = "10.0.0.1";
    EXPECT_EQ(describe(lower(world, options, pinned.clock())), c.want) << c.name;
  }
}

}  // namespace
}  // namespace morv_k8s::lower
