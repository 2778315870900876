#include <gtest/gtest.h>

#include "morv_ir/json.hpp"
#include "morv_ir/validate.hpp"
#include "morv_k8s/lower/ctx.hpp"
#include "testing/support/testing_lower.hpp"

namespace morv_k8s::lower {
namespace {

using namespace testing;

const ObjectKey kGw{"ns", "gw"};

// Lowers one Gateway "ns/gw" of a claimed class, with the address 10.0.0.1 assigned.
struct OneGateway {
  PinnedClock pinned;
  World world;
  Options options;
  Lowered out;

  explicit OneGateway(std::string_view listeners, std::string_view more_spec = "") {
    world.gateway_classes.push_back(claimed_class());
    world.gateways.push_back(gateway("ns", "gw", listeners, more_spec));
    world.secrets[ObjectKey{"ns", "tls-a"}] = good_pem();
    world.secrets[ObjectKey{"ns", "tls-b"}] = good_pem();
    options.addresses[kGw] = "10.0.0.1";
  }
  const Lowered& run() {
    out = lower(world, options, pinned.clock());
    return out;
  }
  const api::GatewayStatus& status() const { return out.gateway_statuses.at(0).second; }
  std::vector<std::uint16_t> ports() const {
    std::vector<std::uint16_t> p;
    for (const auto& l : out.config.listeners) p.push_back(l.addr.port());
    return p;
  }
};

std::string http(std::string_view name, int port, std::string_view more = "") {
  return R"({"name":")" + std::string(name) + R"(","port":)" + std::to_string(port) +
         R"(,"protocol":"HTTP")" + (more.empty() ? "" : "," + std::string(more)) + "}";
}
std::string https(std::string_view name, int port, std::string_view secret,
                  std::string_view more = "") {
  return R"({"name":")" + std::string(name) + R"(","port":)" + std::to_string(port) +
         R"(,"protocol":"HTTPS","tls":{"certificateRefs":[{"name":")" + std::string(secret) +
         R"("}]})" + (more.empty() ? "" : "," + std::string(more)) + "}";
}
std::string list(std::initializer_list<std::string> items) {
  std::string out = "[";
  for (const auto& i : items) out += (out.size() > 1 ? "," : "") + i;
  return out + "]";
}

const Cond kNoConflicts{"Conflicted", "False", "NoConflicts", ""};
const Cond kConflicted{"Conflicted", "True", "HostnameConflict", ""};
const Cond kProtocolConflict{"Conflicted", "True", "ProtocolConflict", ""};
const Cond kListenerAccepted{"Accepted", "True", "Accepted", "listener accepted"};
const Cond kProtocolRefused{"Accepted", "False", "ProtocolConflict",
                            "listener not accepted: another listener of port 80 has another "
                            "protocol or TLS mode"};
const Cond kResolved{"ResolvedRefs", "True", "ResolvedRefs", ""};
const Cond kListenerProgrammed{"Programmed", "True", "Programmed", "listener programmed"};
const Cond kConflictNotProgrammed{
    "Programmed", "False", "Invalid",
    "listener not programmed: conflicts with another listener on this port"};
const Cond kUnsupportedNotProgrammed{"Programmed", "False", "Invalid", "listener not programmed"};

TEST(LowerGateway, DecidesOutcomesByPortConflictsAndProtocols) {
  const std::string sctp = R"({"name":"t","port":80,"protocol":"SCTP"})";
  const Cond sctp_refused{"Accepted", "False", "UnsupportedProtocol",
                         "protocol \"SCTP\" is not supported: only HTTP, HTTPS, TLS, TCP and UDP "
                         "listeners are programmed"};
  struct Expected {
    std::string name;
    std::vector<Cond> conditions;
  };
  struct Case {
    const char* name;
    std::string listeners;
    std::vector<Expected> statuses;
    std::vector<std::uint16_t> ports;
  };
  const std::vector<Cond> programmed = {kListenerAccepted, kListenerProgrammed, kResolved,
                                        kNoConflicts};
  const std::vector<Cond> conflicted = {kListenerAccepted, kConflictNotProgrammed, kResolved,
                                        kConflicted};
  const std::vector<Cond> protocols = {kProtocolRefused, kConflictNotProgrammed, kResolved,
                                       kProtocolConflict};
  const Case cases[] = {
      {"same port, same hostname and protocol",
       list({http("a", 80), http("b", 80)}),
       {{"a", conflicted}, {"b", conflicted}},
       {}},
      {"same port, two hostnames",
       list({http("a", 80, R"("hostname":"a.test")"), http("b", 80, R"("hostname":"b.test")")}),
       {{"a", programmed}, {"b", programmed}},
       {80}},
      {"HTTP and HTTPS on one port, whatever the hostnames",
       list({http("a", 80, R"("hostname":"a.test")"),
             https("b", 80, "tls-a", R"("hostname":"b.test")")}),
       {{"a", protocols}, {"b", protocols}},
       {}},
      {"an unsupported protocol alone",
       list({sctp}),
       {{"t", {sctp_refused, kUnsupportedNotProgrammed, kResolved, kNoConflicts}}},
       {}},
      {"an unsupported protocol beside HTTP: both conflicted, still unsupported",
       list({sctp, http("a", 80, R"("hostname":"a.test")")}),
       {{"t", {sctp_refused, kUnsupportedNotProgrammed, kResolved, kProtocolConflict}},
        {"a", protocols}},
       {}},
      {"lower-case protocol is not supported",
       R"([{"name":"l","port":80,"protocol":"http"}])",
       {{"l",
         {{"Accepted", "False", "UnsupportedProtocol",
           "protocol \"http\" is not supported: only HTTP, HTTPS, TLS, TCP and UDP listeners are "
           "programmed"},
          kUnsupportedNotProgrammed,
          kResolved,
          kNoConflicts}}},
       {}},
      {"a name conflicted on one port is conflicted on another",
       list({http("a", 80), http("a", 81), http("b", 80)}),
       {{"a", conflicted}, {"b", conflicted}, {"a", conflicted}},
       {}},
      {"a protocol conflict outweighs a hostname conflict",
       list({http("a", 80), http("b", 80), https("c", 80, "tls-a")}),
       {{"a", protocols}, {"b", protocols}, {"c", protocols}},
       {}},
      {"ports ascend, spec order within a port",
       list({http("x", 8080), http("y", 80, R"("hostname":"y.test")"),
             http("z", 80, R"("hostname":"z.test")")}),
       {{"y", programmed}, {"z", programmed}, {"x", programmed}},
       {80, 8080}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneGateway g(c.listeners);
    g.run();
    ASSERT_EQ(g.status().listeners.size(), c.statuses.size());
    for (std::size_t i = 0; i < c.statuses.size(); ++i) {
      EXPECT_EQ(g.status().listeners[i].name, c.statuses[i].name);
      EXPECT_EQ(conds(g.status().listeners[i].conditions), c.statuses[i].conditions)
          << "listener " << i;
    }
    EXPECT_EQ(g.ports(), c.ports);
    EXPECT_EQ(g.out.config.servers.size(), c.ports.size());
  }
}

TEST(LowerGateway, EmitsOneListenerAndOneServerPerProgrammedPort) {
  OneGateway g(list({http("a", 80)}));
  g.run();
  ASSERT_EQ(g.out.config.listeners.size(), 1u);
  const morv_ir::Listener& l = g.out.config.listeners[0];
  EXPECT_EQ(l.addr.to_string(), "10.0.0.1:80");
  EXPECT_EQ(l.default_server, morv_ir::ServerRef{0});
  EXPECT_FALSE(l.reuseport);
  EXPECT_EQ(l.backlog, 511);
  EXPECT_FALSE(l.tls);
  EXPECT_TRUE(l.protocols.http1);
  EXPECT_FALSE(l.protocols.h2);
  // A programmed listener without routes still has its server, with no locations.
  ASSERT_EQ(g.out.config.servers.size(), 1u);
  const morv_ir::Server& s = g.out.config.servers[0];
  EXPECT_EQ(s.id, 0u);
  EXPECT_EQ(s.names, std::vector<morv_ir::ServerName>{morv_ir::ServerName::Any{}});
  EXPECT_EQ(s.listeners, std::vector<std::uint64_t>{0});
  EXPECT_TRUE(s.locations.empty());
  EXPECT_EQ(morv_ir::json::to_json(s.location_set), R"({"rules":{"Ordered":[]}})");
  EXPECT_TRUE(morv_ir::validate::validate(g.out.config).is_ok());
}

TEST(LowerGateway, BindsToTheAssignedAddressWhenItParsesWhole) {
  struct Case {
    std::string assigned;
    std::string addr;
  };
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.1:80"},    {"2001:db8::1", "[2001:db8::1]:80"},
      {"10.0.0.1 ", "0.0.0.0:80"},    {" 10.0.0.1", "0.0.0.0:80"},
      {"[::1]", "0.0.0.0:80"},        {"gateway.example", "0.0.0.0:80"},
      {"fe80::1%eth0", "0.0.0.0:80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.assigned);
    OneGateway g(list({http("a", 80)}));
    g.options.addresses[kGw] = c.assigned;
    g.run();
    ASSERT_EQ(g.out.config.listeners.size(), 1u);
    EXPECT_EQ(g.out.config.listeners[0].addr.to_string(), c.addr);
    EXPECT_EQ(g.out.config.listeners[0].addr.flowinfo(), 0u);
    EXPECT_EQ(g.out.config.listeners[0].addr.scope_id(), 0u);
  }
}

// Every listener binds on each address of the Gateway, one server serving a port on all of
// them, and the status lists every address; one the Gateway asks for but lacks keeps it from
// Programmed without taking the others off the data plane.
TEST(LowerGateway, ListenersBindOnEveryAssignedAddress) {
  for (const bool lacks_one : {false, true}) {
    SCOPED_TRACE(lacks_one);
    OneGateway g(list({http("a", 80), https("s", 443, "tls-a")}));
    g.options.addresses[kGw] = std::vector<std::string>{"10.0.0.1", "2001:db8::2"};
    if (lacks_one) g.options.unassigned[kGw] = {"AddressNotUsable", "outside the pool"};
    g.run();
    std::vector<std::string> addrs;
    for (const auto& l : g.out.config.listeners) {
      addrs.push_back(l.addr.to_string());
      EXPECT_EQ(l.tls.has_value(), l.addr.port() == 443);
    }
    EXPECT_EQ(addrs, (std::vector<std::string>{"10.0.0.1:80", "[2001:db8::2]:80", "10.0.0.1:443",
                                               "[2001:db8::2]:443"}));
    ASSERT_EQ(g.out.config.servers.size(), 2u);
    EXPECT_EQ(g.out.config.servers[0].listeners, (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(g.out.config.servers[1].listeners, (std::vector<std::uint64_t>{2, 3}));
    EXPECT_TRUE(morv_ir::validate::validate(g.out.config).is_ok());
    std::vector<std::string> bound;
    for (const auto& [name, addr] : g.out.listener_addrs.at(kGw)) {
      bound.push_back(name + "@" + addr.to_string());
    }
    EXPECT_EQ(bound, (std::vector<std::string>{"a@10.0.0.1:80", "a@[2001:db8::2]:80",
                                               "s@10.0.0.1:443", "s@[2001:db8::2]:443"}));
    ASSERT_EQ(g.status().addresses.size(), 2u);
    EXPECT_EQ(g.status().addresses[1].value, "2001:db8::2");
    const Cond programmed =
        lacks_one ? Cond{"Programmed", "False", "AddressNotUsable", "outside the pool"}
                  : Cond{"Programmed", "True", "Programmed", "Gateway programmed"};
    EXPECT_EQ(conds(g.status().conditions).at(1), programmed);
  }
}

TEST(LowerGateway, HttpsListenersOfOnePortShareOneTlsConfiguration) {
  OneGateway g(list({https("plain", 443, "tls-a"),
                     https("named", 443, "tls-b", R"("hostname":"Www.Example.com")"),
                     https("wild", 443, "tls-b", R"("hostname":"*.example.com")")}));
  g.run();
  ASSERT_EQ(g.out.config.listeners.size(), 1u);
  ASSERT_TRUE(g.out.config.listeners[0].tls);
  const morv_ir::TlsConfig& tls = *g.out.config.listeners[0].tls;
  const std::string base_a = "/tmp/morv-gateway-certs/" + cert_file_name(ObjectKey{"ns", "tls-a"});
  const std::string base_b = "/tmp/morv-gateway-certs/" + cert_file_name(ObjectKey{"ns", "tls-b"});
  const morv_ir::CertPair a{base_a + ".crt", base_a + ".key"};
  const morv_ir::CertPair b{base_b + ".crt", base_b + ".key"};
  ASSERT_EQ(tls.sni.size(), 3u);
  EXPECT_TRUE(tls.sni[0].names.empty());
  EXPECT_EQ(tls.sni[0].certificates, std::vector{a});
  EXPECT_EQ(tls.sni[1].names,
            std::vector<morv_ir::ServerName>{morv_ir::ServerName::Exact{"Www.Example.com"}});
  EXPECT_EQ(tls.sni[2].names,
            std::vector<morv_ir::ServerName>{morv_ir::ServerName::SuffixWildcard{".example.com"}});
  EXPECT_EQ(tls.certificates, std::vector{a});
  EXPECT_FALSE(tls.client_ca);
  EXPECT_FALSE(tls.require_client_cert);
  EXPECT_EQ(tls.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_TRUE(g.out.config.listeners[0].protocols.h2);
  EXPECT_EQ(tls.min_version, morv_ir::TlsVersion::Tls12);
  EXPECT_FALSE(tls.ciphers);
  EXPECT_TRUE(tls.session_tickets);
  EXPECT_FALSE(tls.session_cache_capacity);
  EXPECT_EQ(tls.session_timeout_secs, 300u);
  EXPECT_FALSE(tls.prefer_server_ciphers);
  EXPECT_TRUE(tls.refuse_misdirected);

  // Every entry has names: the defaults are those of the first entry.
  OneGateway named(list({https("one", 443, "tls-b", R"("hostname":"one.test")"),
                         https("two", 443, "tls-a", R"("hostname":"two.test")")}));
  named.run();
  ASSERT_EQ(named.out.config.listeners.size(), 1u);
  EXPECT_EQ(named.out.config.listeners[0].tls->certificates, std::vector{b});
}

TEST(LowerGateway, ConflictedHttpsListenersStillQueueTheirCertificates) {
  OneGateway g(list({https("a", 443, "tls-a"), https("b", 443, "tls-a")}));
  g.run();
  EXPECT_TRUE(g.out.config.listeners.empty());
  ASSERT_EQ(g.out.certs.size(), 2u);
  EXPECT_EQ(g.out.certs[0].first,
            "/tmp/morv-gateway-certs/" + cert_file_name(ObjectKey{"ns", "tls-a"}));
  EXPECT_EQ(g.out.certs[0], g.out.certs[1]);
}

TEST(LowerGateway, ServersOfLaterGatewaysContinueTheIds) {
  PinnedClock pinned;
  World world;
  world.gateway_classes.push_back(claimed_class());
  world.gateways.push_back(gateway("a", "one", list({http("x", 80), http("y", 81)})));
  world.gateways.push_back(gateway("b", "two", list({http("x", 82)})));
  Options options;
  options.addresses[ObjectKey{"a", "one"}] = "10.0.0.1";
  options.addresses[ObjectKey{"b", "two"}] = "10.0.0.2";
  Lowered out = lower(world, options, pinned.clock());
  ASSERT_EQ(out.config.servers.size(), 3u);
  EXPECT_EQ(out.config.servers[2].id, 2u);
  EXPECT_EQ(out.config.servers[2].listeners, std::vector<std::uint64_t>{2});
  EXPECT_EQ(out.config.listeners[2].default_server, morv_ir::ServerRef{2});
  EXPECT_EQ(out.config.listeners[2].addr.to_string(), "10.0.0.2:82");
}

TEST(ListenerStatus, ReportsTheOutcomesOfRouteKindsAndCertificates) {
  const std::string kinds_refused =
      "allowedRoutes.kinds names a route kind this listener does not take: HTTP listeners take "
      "HTTPRoute and GRPCRoute only";
  const std::string full = R"({"group":"gateway.networking.k8s.io","kind":"HTTPRoute"})";
  const std::string grpc = R"({"group":"gateway.networking.k8s.io","kind":"GRPCRoute"})";
  struct Case {
    const char* name;
    std::string listener;
    std::vector<Cond> conditions;
    std::string supported_kinds;  // JSON of the list
  };
  const Case cases[] = {
      {"HTTPRoute and another kind",
       http("a", 80, R"("allowedRoutes":{"kinds":[{"kind":"HTTPRoute"},{"kind":"TCPRoute"}]})"),
       {{"Accepted", "False", "InvalidRouteKinds", kinds_refused},
        kUnsupportedNotProgrammed,
        {"ResolvedRefs", "False", "InvalidRouteKinds", "unsupported route kind"},
        kNoConflicts},
       "[" + full + "]"},
      {"HTTPRoute in another group",
       http("a", 80, R"("allowedRoutes":{"kinds":[{"group":"x.io","kind":"HTTPRoute"}]})"),
       {{"Accepted", "False", "InvalidRouteKinds", kinds_refused},
        kUnsupportedNotProgrammed,
        {"ResolvedRefs", "False", "InvalidRouteKinds", "unsupported route kind"},
        kNoConflicts},
       "[]"},
      {"empty and absent group: both in full form",
       http("a", 80,
            R"("allowedRoutes":{"kinds":[{"group":"","kind":"HTTPRoute"},{"kind":"HTTPRoute"}]})"),
       {kListenerAccepted, kListenerProgrammed, kResolved, kNoConflicts},
       "[" + full + "," + full + "]"},
      {"empty kinds list",
       http("a", 80, R"("allowedRoutes":{"kinds":[]})"),
       {kListenerAccepted, kListenerProgrammed, kResolved, kNoConflicts},
       "[]"},
      {"no kinds",
       http("a", 80, R"("allowedRoutes":{})"),
       {kListenerAccepted, kListenerProgrammed, kResolved, kNoConflicts},
       "[" + full + "," + grpc + "]"},
      {"GRPCRoute alone",
       http("a", 80, R"("allowedRoutes":{"kinds":[{"kind":"GRPCRoute"}]})"),
       {kListenerAccepted, kListenerProgrammed, kResolved, kNoConflicts},
       "[" + grpc + "]"},
      {"both kinds in the listener's order",
       http("a", 80, R"("allowedRoutes":{"kinds":[{"kind":"GRPCRoute"},{"kind":"HTTPRoute"}]})"),
       {kListenerAccepted, kListenerProgrammed, kResolved, kNoConflicts},
       "[" + grpc + "," + full + "]"},
      {"an unsupported protocol admits no kind",
       R"({"name":"u","port":9000,"protocol":"SCTP"})",
       {{"Accepted", "False", "UnsupportedProtocol",
         "protocol \"SCTP\" is not supported: only HTTP, HTTPS, TLS, TCP and UDP listeners are "
         "programmed"},
        kUnsupportedNotProgrammed,
        kResolved,
        kNoConflicts},
       "[]"},
      {"missing Secret",
       https("a", 443, "missing"),
       {kListenerAccepted,
        {"Programmed", "False", "Invalid", "listener not programmed: certificate unresolved"},
        {"ResolvedRefs", "False", "InvalidCertificateRef", "Secret ns/missing not found"},
        kNoConflicts},
       "[" + full + "," + grpc + "]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneGateway g(list({c.listener}));
    g.run();
    ASSERT_EQ(g.status().listeners.size(), 1u);
    const api::ListenerStatus& l = g.status().listeners[0];
    EXPECT_EQ(conds(l.conditions), c.conditions);
    std::string kinds = "[";
    for (const auto& k : l.supportedKinds)
      kinds += (kinds.size() > 1 ? "," : "") + api::serialize(k);
    EXPECT_EQ(kinds + "]", c.supported_kinds);
    for (const auto& cond : l.conditions) EXPECT_EQ(cond.observedGeneration, 2);
  }
}

TEST(GatewayStatus, AcceptedFollowsTheListenersAndProgrammedTheAddress) {
  const Cond accepted{"Accepted", "True", "Accepted", "Gateway accepted by morv"};
  const Cond some_not_valid{
      "Accepted", "True", "ListenersNotValid",
      "listeners not valid: t (UnsupportedProtocol); the other listeners are accepted"};
  const Cond none_valid{"Accepted", "False", "ListenersNotValid",
                        "no listener is valid: a (HostnameConflict), b (HostnameConflict); see "
                        "listener conditions"};
  const Cond sctp_only{"Accepted", "False", "ListenersNotValid",
                      "no listener is valid: t (UnsupportedProtocol); see listener conditions"};
  const Cond own_parameters{
      "Accepted", "False", "InvalidParameters",
      "spec.infrastructure.parametersRef names group \"example.net\", kind \"Config\", name "
      "\"p\": this controller takes no parameters, so no kind of parameters resource is "
      "supported"};
  const Cond not_accepted{"Programmed", "False", "Invalid",
                          "the Gateway is not accepted, so nothing of it is programmed"};
  const Cond programmed{"Programmed", "True", "Programmed", "Gateway programmed"};
  const Cond nothing{"Programmed", "False", "Invalid", "no listener could be programmed"};
  const Cond no_address{"Programmed", "False", "AddressNotAssigned",
                        "the Gateway has no address assigned"};
  const Cond not_usable{"Programmed", "False", "AddressNotUsable", "outside the pool"};
  const std::string sctp = R"({"name":"t","port":9000,"protocol":"SCTP"})";
  struct Case {
    const char* name;
    std::string listeners;
    std::string more_spec;
    bool assigned;
    std::vector<Cond> conditions;
    bool has_address;
    // Programmed on the assigned address, which the controller chose to fit spec.addresses;
    // without an address, nothing (it would take the port on every address).
    std::size_t emitted;
    // The controller's refusal of the Gateway's spec.addresses.
    std::optional<AddressRefusal> refusal = std::nullopt;
  };
  const Case cases[] = {
      {"no listeners", "[]", "", true, {accepted, nothing}, true, 0},
      {"programmed", list({http("a", 80)}), "", true, {accepted, programmed}, true, 1},
      {"no address found", list({http("a", 80)}), "", false, {accepted, no_address}, false, 0},
      {"spec.addresses holds the assigned text",
       list({http("a", 80)}),
       R"("addresses":[{"type":"Hostname","value":"10.0.0.1"}])",
       true,
       {accepted, programmed},
       true,
       1},
      {"spec.addresses refused by the controller",
       list({http("a", 80)}),
       R"("addresses":[{"value":"10.9.9.9"}])",
       false,
       {accepted, not_usable},
       false,
       0,
       AddressRefusal{"AddressNotUsable", "outside the pool"}},
      {"a TCP listener beside a programmed one",
       list({http("a", 80), sctp}),
       "",
       true,
       {some_not_valid, programmed},
       true,
       1},
      {"an unsupported listener alone", list({sctp}), "", true, {sctp_only, nothing}, true, 0},
      {"its own parameters",
       list({http("a", 80)}),
       R"("infrastructure":{"parametersRef":{"group":"example.net","kind":"Config","name":"p"}})",
       true,
       {own_parameters, not_accepted},
       false,
       0},
      {"a missing Secret beside a programmed listener",
       list({http("a", 80), https("s", 443, "missing")}),
       "",
       true,
       {accepted, programmed},
       true,
       1},
      {"only a conflicted pair",
       list({http("a", 80), http("b", 80)}),
       "",
       true,
       {none_valid, nothing},
       true,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneGateway g(c.listeners, c.more_spec);
    if (!c.assigned) g.options.addresses.clear();
    if (c.refusal) g.options.unassigned[kGw] = *c.refusal;
    g.run();
    EXPECT_EQ(conds(g.status().conditions), c.conditions);
    if (c.has_address) {
      EXPECT_EQ(api::serialize(g.status().addresses.at(0)),
                R"({"type":"IPAddress","value":"10.0.0.1"})");
      EXPECT_EQ(g.status().addresses.size(), 1u);
    } else {
      EXPECT_TRUE(g.status().addresses.empty());
    }
    EXPECT_EQ(g.out.config.listeners.size(), c.emitted);
  }
}

// A class that names parameters is refused, and so is every Gateway of it, which keeps its
// listener statuses but serves nothing.
TEST(GatewayStatus, AClassWithParametersRefusesItselfAndItsGateways) {
  OneGateway g(list({http("a", 80)}));
  g.world.gateway_classes[0].spec.parametersRef =
      api::ParametersReference{"", "ConfigMap", "morv-config", "ns"};
  g.run();
  const std::string refusal =
      "spec.parametersRef names group \"\", kind \"ConfigMap\", name \"morv-config\": this "
      "controller takes no parameters, so no kind of parameters resource is supported";
  ASSERT_EQ(g.out.class_statuses.size(), 1u);
  EXPECT_EQ(
      conds(g.out.class_statuses[0].second),
      (std::vector<Cond>{{"Accepted", "False", "InvalidParameters", refusal},
                         {"SupportedVersion", "True", "SupportedVersion",
                          "Supported by the gateway.networking.k8s.io/v1 standard channel"}}));
  EXPECT_EQ(conds(g.status().conditions),
            (std::vector<Cond>{{"Accepted", "False", "InvalidParameters",
                                "GatewayClass \"morv\" is not accepted: " + refusal},
                               {"Programmed", "False", "Invalid",
                                "the Gateway is not accepted, so nothing of it is programmed"}}));
  ASSERT_EQ(g.status().listeners.size(), 1u);
  EXPECT_EQ(conds(g.status().listeners[0].conditions),
            (std::vector<Cond>{kListenerAccepted,
                               {"Programmed", "False", "Invalid",
                                "listener not programmed: the Gateway is not accepted"},
                               kResolved,
                               kNoConflicts}));
  EXPECT_TRUE(g.out.config.listeners.empty());
  EXPECT_TRUE(g.out.listener_addrs.empty());
}

TEST(GatewayStatus, AnIpv6OrUnparsableAssignmentIsStillAnIpAddress) {
  for (std::string text : {"2001:db8::1", "not an address"}) {
    OneGateway g(list({http("a", 80)}));
    g.options.addresses[kGw] = text;
    g.run();
    ASSERT_EQ(g.status().addresses.size(), 1u);
    EXPECT_EQ(g.status().addresses[0].type, "IPAddress");
    EXPECT_EQ(g.status().addresses[0].value, text);
  }
}

}  // namespace
}  // namespace morv_k8s::lower
