// The morv-gateway process against the API server double with GRPCRoutes, real gRPC servers
// (grpcio) behind it and a real gRPC client in front, on HTTP/2 with prior knowledge and over TLS:
// method, header and hostname matching, the rules' precedence, filters, weights, the four kinds
// of calls, deadlines and cancellation, a backend that dies mid-stream, the gateway's own errors
// in gRPC's terms, backends over TLS (verified by a BackendTLSPolicy, or not) and the route
// statuses.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <csignal>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "testing/grpc_peer.hpp"
#include "testing/kube_api/server.hpp"
#include "testing/pki.hpp"
#include "testing/process.hpp"
#include "testing/support/gateway_process_test_support.hpp"
#include "testing/support/reserved_port.hpp"

namespace morv_gateway::gateway_grpc_test {
namespace {

using morv_testing::GrpcClient;
using morv_testing::GrpcServer;

constexpr std::string_view kGroup = "gateway.networking.k8s.io";

// The Service `ns`/`name` whose port 80 leads to 127.0.0.1:`port`, with `app_protocol` when it
// is not empty.
void add_service_in(ApiServer& api, std::string_view ns, std::string_view name, int port,
                    std::string_view app_protocol = "") {
  json::object service_port{{"name", "grpc"}, {"port", 80}};
  if (!app_protocol.empty()) service_port["appProtocol"] = app_protocol;
  api.upsert("services", json::object{{"metadata", meta(ns, name)},
                                      {"spec", {{"ports", json::array{service_port}}}}});
  api.upsert(
      "endpointslices",
      json::object{{"metadata",
                    {{"name", std::string(name) + "-0"},
                     {"namespace", ns},
                     {"labels", {{"kubernetes.io/service-name", name}}}}},
                   {"addressType", "IPv4"},
                   {"endpoints", json::array{json::object{{"addresses", json::array{"127.0.0.1"}},
                                                          {"conditions", {{"ready", true}}}}}},
                   {"ports", json::array{json::object{{"name", "grpc"}, {"port", port}}}}});
}

json::object backend(std::string_view name, int weight = 1, std::string_view ns = "") {
  json::object ref{{"name", name}, {"port", 80}, {"weight", weight}};
  if (!ns.empty()) ref["namespace"] = ns;
  return ref;
}

// A rule matching the method `service`/`method` (either may be empty) to `backends`.
json::object method_rule(std::string_view name, std::string_view service, std::string_view method,
                         json::array backends) {
  json::object match;
  if (!service.empty()) match["service"] = service;
  if (!method.empty()) match["method"] = method;
  return json::object{{"name", name},
                      {"matches", json::array{json::object{{"method", match}}}},
                      {"backendRefs", std::move(backends)}};
}

json::object header_filter(std::string_view type, std::string_view verb, std::string_view name,
                           std::string_view value) {
  const std::string key =
      type == "RequestHeaderModifier" ? "requestHeaderModifier" : "responseHeaderModifier";
  return json::object{{"type", type},
                      {key, {{verb, json::array{json::object{{"name", name}, {"value", value}}}}}}};
}

json::object grpc_route(std::string_view name, std::string_view section,
                        std::vector<std::string> hostnames, json::array rules) {
  json::array hosts;
  for (const auto& h : hostnames) hosts.push_back(json::string(h));
  return json::object{
      {"metadata", meta("default", name)},
      {"spec",
       {{"parentRefs", json::array{json::object{{"name", "gw"}, {"sectionName", section}}}},
        {"hostnames", std::move(hosts)},
        {"rules", std::move(rules)}}}};
}

std::string route_status_path(std::string_view plural, std::string_view name) {
  return "/apis/gateway.networking.k8s.io/v1/namespaces/default/" + std::string(plural) + "/" +
         std::string(name) + "/status";
}

// A condition as the status documents write it: `"reason":R,"status":S,"type":T`.
std::string condition_text(std::string_view type, std::string_view status,
                           std::string_view reason) {
  return R"("reason":")" + std::string(reason) + R"(","status":")" + std::string(status) +
         R"(","type":")" + std::string(type) + R"(")";
}

// One call's result: its code, details, replies and initial metadata.
struct Result {
  std::string code;
  std::string details;
  json::value replies;
  json::array initial;
  std::string text;

  static Result of(const std::string& text) {
    Result r;
    r.text = text;
    if (text.empty()) {
      r.code = "<no result>";
      return r;
    }
    const json::object o = json::parse(text).as_object();
    r.code = o.at("code").as_string();
    r.details = o.at("details").as_string();
    r.replies = o.at("replies");
    r.initial = o.at("initial").as_array();
    return r;
  }
  std::string reply() const {
    const auto& list = replies.as_array();
    return list.empty() ? "" : std::string(list.front().as_string());
  }
  std::string initial_value(std::string_view name) const {
    for (const auto& pair : initial) {
      if (pair.as_array().at(0).as_string() == name) {
        return std::string(pair.as_array().at(1).as_string());
      }
    }
    return "";
  }
};

// A unary call's command.
std::string unary(std::string_view method, std::string_view authority = "grpc.test",
                  const std::vector<std::pair<std::string, std::string>>& metadata = {},
                  int timeout = 20) {
  json::array meta;
  for (const auto& [k, v] : metadata) meta.push_back(json::array{json::string(k), json::string(v)});
  return json::serialize(json::object{{"kind", "unary"},
                                      {"method", method},
                                      {"authority", authority},
                                      {"metadata", std::move(meta)},
                                      {"timeout", timeout}});
}

class GatewayGrpc : public ::testing::Test {
 protected:
  // The cluster, the peers and the gateway are made once, by the first test that needs them (a
  // skipped test does not).
  static bool started() {
    if (fixture == nullptr) fixture = new Fixture();
    return fixture->client.has_value();
  }
  static void TearDownTestSuite() {
    delete fixture;
    fixture = nullptr;
  }

  struct Fixture {
    TempDir dir;
    ApiServer api;
    GrpcServer alpha{"alpha"};
    GrpcServer beta{"beta"};
    GrpcServer gamma{"gamma"};
    GrpcServer mirror{"mirror"};
    GrpcServer doomed{"doomed"};
    morv_testing::RefusingPort refusing;
    morv_testing::pki::Pki pki;
    // A backend over TLS, with a certificate for sealed.test, that requires the gateway's client
    // certificate.
    std::optional<GrpcServer> sealed;
    std::uint16_t port = morv_testing::reserved_port();
    std::uint16_t tls_port = morv_testing::reserved_port();
    std::uint16_t kinds_port = morv_testing::reserved_port();
    std::uint16_t named_port = morv_testing::reserved_port();
    std::optional<Child> gateway;
    std::optional<GrpcClient> client;

    Fixture();
  };
  static Fixture* fixture;

  static Result call(std::string_view command) {
    return Result::of(fixture->client->call(command));
  }
  // The gateway's log and the stored GRPCRoute "main", for failure messages.
  static std::string output() {
    const auto main = fixture->api.get("grpcroutes", "default", "main");
    return (fixture->gateway ? fixture->gateway->output() : "") +
           "\nmain: " + (main ? json::serialize(*main) : "absent");
  }
};

GatewayGrpc::Fixture* GatewayGrpc::fixture = nullptr;

GatewayGrpc::Fixture::Fixture() {
  api.upsert("namespaces", json::object{{"metadata", meta("", "default")}});
  api.upsert("namespaces", json::object{{"metadata", meta("", "other")}});
  json::array listeners{
      json::object{{"name", "http"}, {"port", port}, {"protocol", "HTTP"}},
      json::object{
          {"name", "http-only"},
          {"port", kinds_port},
          {"protocol", "HTTP"},
          {"allowedRoutes",
           {{"kinds", json::array{json::object{{"group", kGroup}, {"kind", "HTTPRoute"}}}}}}},
      json::object{{"name", "named"},
                   {"port", named_port},
                   {"protocol", "HTTP"},
                   {"hostname", "named.test"}},
      json::object{{"name", "https"},
                   {"port", tls_port},
                   {"protocol", "HTTPS"},
                   {"tls", {{"certificateRefs", json::array{json::object{{"name", "secure"}}}}}}},
  };
  add_tls_secret(api, "secure", pki.server("secure", {"secure.test"}));
  add_tls_secret(api, "gw-client", pki.client("gateway-client"));
  api.upsert("gateways",
             json::object{
                 {"metadata", meta("default", "gw")},
                 {"spec",
                  {{"gatewayClassName", "morv"},
                   {"listeners", std::move(listeners)},
                   {"tls", {{"backend", {{"clientCertificateRef", {{"name", "gw-client"}}}}}}}}}});
  const auto sealed_cert = pki.server("sealed", {"sealed.test"});
  sealed.emplace("sealed",
                 std::vector<std::string>{sealed_cert.cert.string(), sealed_cert.key.string(),
                                          pki.root().cert.string()});
  // The ports declare no protocol: a GRPCRoute speaks HTTP/2 to them all the same.
  add_service_in(api, "default", "alpha", alpha.port());
  add_service_in(api, "default", "beta", beta.port());
  add_service_in(api, "default", "gamma", gamma.port());
  add_service_in(api, "default", "mirror", mirror.port());
  add_service_in(api, "default", "doomed", doomed.port());
  add_service_in(api, "default", "nowhere", refusing.port());
  add_service_in(api, "default", "alpha-h2c", alpha.port(), "kubernetes.io/h2c");
  add_service_in(api, "default", "alpha-ws", alpha.port(), "kubernetes.io/ws");
  // The TLS backend: a port that asks for TLS without a policy is reached unverified; ports
  // without a word of their own that BackendTLSPolicies put under TLS, verified by the right CA
  // and name, the wrong name, and a CA that did not issue the backend's certificate.
  add_service_in(api, "default", "sealed-tls", sealed->port(), "kubernetes.io/tls");
  api.upsert("configmaps", json::object{{"metadata", meta("default", "root-ca")},
                                        {"data", {{"ca.crt", pki.root().cert_pem}}}});
  const auto stranger =
      pki.issue("stranger-ca",
                {.common_name = "stranger", .issuer = morv_testing::pki::Issuer::Self, .ca = true});
  api.upsert("configmaps", json::object{{"metadata", meta("default", "stranger-ca")},
                                        {"data", {{"ca.crt", stranger.cert_pem}}}});
  for (const auto& [service, hostname, ca] :
       {std::tuple{"sealed-policy", "sealed.test", "root-ca"},
        std::tuple{"sealed-wrong-name", "other.test", "root-ca"},
        std::tuple{"sealed-wrong-ca", "sealed.test", "stranger-ca"}}) {
    add_service_in(api, "default", service, sealed->port());
    api.upsert(
        "backendtlspolicies",
        json::object{{"metadata", meta("default", service)},
                     {"spec",
                      {{"targetRefs", json::array{json::object{
                                          {"group", ""}, {"kind", "Service"}, {"name", service}}}},
                       {"validation",
                        {{"hostname", hostname},
                         {"caCertificateRefs",
                          json::array{json::object{
                              {"group", ""}, {"kind", "ConfigMap"}, {"name", ca}}}}}}}}});
    api.upsert("grpcroutes",
               grpc_route(service, "http", {std::string(service) + ".test"},
                          json::array{method_rule("any", "", "", {backend(service)})}));
  }
  add_service_in(api, "other", "granted", alpha.port());
  add_service_in(api, "other", "denied", alpha.port());
  // A grant for GRPCRoutes to one Service, and one for HTTPRoutes only to the other.
  api.upsert(
      "referencegrants",
      json::object{
          {"metadata", meta("other", "grpc")},
          {"spec",
           {{"from", json::array{json::object{
                         {"group", kGroup}, {"kind", "GRPCRoute"}, {"namespace", "default"}}}},
            {"to", json::array{
                       json::object{{"group", ""}, {"kind", "Service"}, {"name", "granted"}}}}}}});
  api.upsert(
      "referencegrants",
      json::object{
          {"metadata", meta("other", "http")},
          {"spec",
           {{"from", json::array{json::object{
                         {"group", kGroup}, {"kind", "HTTPRoute"}, {"namespace", "default"}}}},
            {"to",
             json::array{json::object{{"group", ""}, {"kind", "Service"}, {"name", "denied"}}}}}}});

  json::object exact = method_rule("exact", "pkg.Greeter", "Hello", {backend("alpha")});
  exact["filters"] = json::array{header_filter("RequestHeaderModifier", "set", "x-added", "exact"),
                                 header_filter("ResponseHeaderModifier", "add", "x-resp", "exact")};
  json::object canary = method_rule("canary", "pkg.Greeter", "Hello", {backend("gamma")});
  canary["matches"].as_array()[0].as_object()["headers"] =
      json::array{json::object{{"name", "x-canary"}, {"value", "yes"}}};
  json::object regex = method_rule("regex", "pkg\\.v[0-9]+\\.Store", "Get.*", {backend("beta")});
  regex["matches"].as_array()[0].as_object()["method"].as_object()["type"] = "RegularExpression";
  json::object mirrored = method_rule("mirrored", "pkg.Mirrored", "", {backend("alpha")});
  mirrored["filters"] = json::array{json::object{
      {"type", "RequestMirror"}, {"requestMirror", {{"backendRef", backend("mirror")}}}}};
  json::object backend_filtered = backend("beta");
  backend_filtered["filters"] =
      json::array{header_filter("RequestHeaderModifier", "add", "x-backend-filter", "beta")};
  api.upsert(
      "grpcroutes",
      grpc_route(
          "main", "http", {"grpc.test"},
          json::array{
              std::move(exact),
              method_rule("service", "pkg.Greeter", "", {backend("beta")}),
              std::move(canary),
              method_rule("method-only", "", "Hello", {backend("gamma")}),
              std::move(regex),
              method_rule("streams", "pkg.Streams", "", {backend("alpha")}),
              method_rule("weighted", "pkg.Weighted", "",
                          {backend("alpha", 1), backend("beta", 0)}),
              method_rule("split", "pkg.Split", "", {backend("alpha"), backend("beta")}),
              std::move(mirrored),
              method_rule("backend-filter", "pkg.BackendFilter", "", {std::move(backend_filtered)}),
              method_rule("doomed", "pkg.Doomed", "", {backend("doomed")}),
              method_rule("quiet", "pkg.Quiet", "", {backend("alpha")}),
          }));
  api.upsert("grpcroutes", grpc_route("hosted", "http", {"other.test"},
                                      json::array{method_rule("any", "", "", {backend("beta")})}));
  api.upsert("grpcroutes",
             grpc_route("errors", "http", {"errors.test"},
                        json::array{method_rule("unusable", "pkg.Unusable", "", {backend("gone")}),
                                    method_rule("unreachable", "pkg.Unreachable", "",
                                                {backend("nowhere")})}));
  api.upsert("grpcroutes", grpc_route("kinds", "http-only", {},
                                      json::array{method_rule("any", "", "", {backend("alpha")})}));
  api.upsert("grpcroutes", grpc_route("nohost", "named", {"elsewhere.test"},
                                      json::array{method_rule("any", "", "", {backend("alpha")})}));
  api.upsert("grpcroutes",
             grpc_route("cross", "http", {"cross.test"},
                        json::array{method_rule("any", "", "", {backend("granted", 1, "other")})}));
  api.upsert("grpcroutes",
             grpc_route("cross-denied", "http", {"denied.test"},
                        json::array{method_rule("any", "", "", {backend("denied", 1, "other")})}));
  api.upsert("grpcroutes", grpc_route("secure", "https", {"secure.test"},
                                      json::array{method_rule("any", "", "", {backend("alpha")})}));
  api.upsert("grpcroutes",
             grpc_route("sealed-tls", "http", {"sealed-tls.test"},
                        json::array{method_rule("any", "", "", {backend("sealed-tls")})}));
  api.upsert("grpcroutes",
             grpc_route("ws-backend", "http", {"ws.test"},
                        json::array{method_rule("any", "", "", {backend("alpha-ws")})}));
  // Of an HTTPRoute and a GRPCRoute that claim one hostname on a listener, the first by name
  // keeps it (their creation times tie, or the HTTPRoute's is older).
  api.upsert("httproutes",
             json::object{{"metadata", meta("default", "clash-a")},
                          {"spec",
                           {{"parentRefs", json::array{json::object{{"name", "gw"}}}},
                            {"hostnames", json::array{"clash.test"}},
                            {"rules", json::array{json::object{
                                          {"backendRefs", json::array{backend("alpha-h2c")}}}}}}}});
  api.upsert("grpcroutes", grpc_route("clash-b", "http", {"clash.test"},
                                      json::array{method_rule("any", "", "", {backend("beta")})}));
  // The gateway's own timeout, through an HTTPRoute to an h2c port.
  json::object bounded{{"backendRefs", json::array{backend("alpha-h2c")}},
                       {"timeouts", {{"request", "1s"}}}};
  api.upsert(
      "httproutes",
      json::object{
          {"metadata", meta("default", "bounded")},
          {"spec",
           {{"parentRefs", json::array{json::object{{"name", "gw"}, {"sectionName", "http"}}}},
            {"hostnames", json::array{"timeout.test"}},
            {"rules", json::array{std::move(bounded)}}}}});

  // Short stream idle limits: on one rule of a GRPCRoute, and on an HTTPRoute to an h2c port.
  api.upsert("httproutes",
             json::object{{"metadata", meta("default", "idle")},
                          {"spec",
                           {{"parentRefs", json::array{json::object{{"name", "gw"}}}},
                            {"hostnames", json::array{"idle.test"}},
                            {"rules", json::array{json::object{
                                          {"backendRefs", json::array{backend("alpha-h2c")}}}}}}}});
  for (const auto& [name, kind, route, rule] :
       {std::tuple{"quiet-idle", "GRPCRoute", "main", "quiet"},
        std::tuple{"h2c-idle", "HTTPRoute", "idle", ""}}) {
    json::object ref{{"group", kGroup}, {"kind", kind}, {"name", route}};
    if (!std::string_view(rule).empty()) ref["sectionName"] = rule;
    api.upsert("trafficpolicies", json::object{{"metadata", meta("default", name)},
                                               {"spec",
                                                {{"targetRefs", json::array{std::move(ref)}},
                                                 {"timeouts", {{"streamIdle", "1s"}}}}}});
  }

  gateway.emplace(spawn_gateway(dir, api, dir.path() / "certs"));
  if (wait_patch(api, route_status_path("grpcroutes", "main"),
                 condition_text("Accepted", "True", "Accepted")) &&
      morv_testing::wait_port(port, 60s)) {
    client.emplace(port);
  }
}

TEST_F(GatewayGrpc, MethodHeaderAndHostnameMatchingFollowTheRulesPrecedence) {
  ASSERT_TRUE(started()) << output();
  struct Case {
    std::string method;
    std::string authority;
    std::vector<std::pair<std::string, std::string>> metadata;
    std::string reply;  // the start of the reply: the backend and the path it was given
  };
  const Case cases[] = {
      // Service and method exact, over a rule with the service alone and one with the method.
      {"/pkg.Greeter/Hello", "grpc.test", {}, "alpha /pkg.Greeter/Hello"},
      // The same method with a header match: more header matches come first.
      {"/pkg.Greeter/Hello", "grpc.test", {{"x-canary", "yes"}}, "gamma /pkg.Greeter/Hello"},
      {"/pkg.Greeter/Hello", "grpc.test", {{"x-canary", "no"}}, "alpha /pkg.Greeter/Hello"},
      // The service alone, and the method alone under another service.
      {"/pkg.Greeter/Bye", "grpc.test", {}, "beta /pkg.Greeter/Bye"},
      {"/pkg.Other/Hello", "grpc.test", {}, "gamma /pkg.Other/Hello"},
      // Regular expressions for both, which must match whole segments.
      {"/pkg.v2.Store/GetItem", "grpc.test", {}, "beta /pkg.v2.Store/GetItem"},
      // Each route serves its own hostnames only.
      {"/pkg.Greeter/Hello", "other.test", {}, "beta /pkg.Greeter/Hello"},
      // A reference to another namespace that a ReferenceGrant for GRPCRoutes allows.
      {"/pkg.Cross/Echo", "cross.test", {}, "alpha /pkg.Cross/Echo"},
  };
  for (const Case& c : cases) {
    const Result r = call(unary(c.method, c.authority, c.metadata));
    EXPECT_EQ(r.code, "OK") << c.method << " " << c.authority << " " << r.text;
    EXPECT_TRUE(r.reply().starts_with(c.reply)) << c.method << " " << c.authority << " " << r.text;
  }
  // The regular expressions must match the whole service and method, and a hostname no route
  // names is served by none.
  const std::pair<std::string, std::string> unmatched[] = {
      {"/pkg.v2.Storefront/GetItem", "grpc.test"},
      {"/xpkg.v2.Store/GetItem", "grpc.test"},
      {"/pkg.Greeter/Hello", "nowhere.test"},
  };
  for (const auto& [method, authority] : unmatched) {
    const Result r = call(unary(method, authority));
    EXPECT_EQ(r.code, "UNIMPLEMENTED") << method << " " << authority << " " << r.text;
  }
}

TEST_F(GatewayGrpc, ClientsOfHttpsListenersSpeakGrpcOverTls) {
  ASSERT_TRUE(started()) << output();
  ASSERT_TRUE(morv_testing::wait_port(fixture->tls_port, 60s)) << output();
  // HTTP/2 chosen through ALPN, as gRPC clients require.
  const Result r = call(json::serialize(json::object{{"method", "/pkg.Secure/Echo"},
                                                     {"authority", "secure.test"},
                                                     {"port", fixture->tls_port},
                                                     {"ca", fixture->pki.root().cert.string()}}));
  EXPECT_EQ(r.code, "OK") << r.text;
  EXPECT_TRUE(r.reply().starts_with("alpha /pkg.Secure/Echo")) << r.text;
}

TEST_F(GatewayGrpc, FiltersAndWeightsApplyToTheCallsOfTheirRule) {
  ASSERT_TRUE(started()) << output();
  // Request and response header modifiers of the rule.
  const Result exact = call(unary("/pkg.Greeter/Hello", "grpc.test", {{"x-added", "client"}}));
  EXPECT_EQ(exact.reply(), "alpha /pkg.Greeter/Hello x-added=exact") << exact.text;
  EXPECT_EQ(exact.initial_value("x-resp"), "exact") << exact.text;
  EXPECT_EQ(exact.initial_value("x-backend"), "alpha") << exact.text;
  // A backend's own filter.
  const Result filtered = call(unary("/pkg.BackendFilter/Echo"));
  EXPECT_EQ(filtered.reply(), "beta /pkg.BackendFilter/Echo x-backend-filter=beta")
      << filtered.text;
  // A copy of the call goes to the mirror, the answer comes from the backend.
  const Result mirrored = call(unary("/pkg.Mirrored/Echo"));
  EXPECT_TRUE(mirrored.reply().starts_with("alpha ")) << mirrored.text;
  EXPECT_TRUE(fixture->mirror.process().wait_output("call /pkg.Mirrored/Echo"))
      << fixture->mirror.process().output();

  // Weight 0 takes no call; equal weights share them.
  std::map<std::string, int> weighted;
  std::map<std::string, int> split;
  for (int i = 0; i < 40; ++i) {
    const std::string one = call(unary("/pkg.Weighted/Echo")).reply();
    const std::string two = call(unary("/pkg.Split/Echo")).reply();
    ++weighted[one.substr(0, one.find(' '))];
    ++split[two.substr(0, two.find(' '))];
  }
  EXPECT_EQ(weighted, (std::map<std::string, int>{{"alpha", 40}}));
  EXPECT_EQ(split.size(), 2u) << split.begin()->first;
  EXPECT_EQ(split["alpha"] + split["beta"], 40);
}

TEST_F(GatewayGrpc, StreamsDeadlinesCancellationAndABackendThatDies) {
  ASSERT_TRUE(started()) << output();
  GrpcClient& client = *fixture->client;
  const Result streamed = Result::of(client.call(
      R"({"kind":"server","method":"/pkg.Streams/Count","authority":"grpc.test","messages":["5"]})"));
  EXPECT_EQ(streamed.code, "OK") << streamed.text;
  EXPECT_EQ(json::serialize(streamed.replies),
            R"(["alpha 0","alpha 1","alpha 2","alpha 3","alpha 4"])");

  json::array many;
  for (int i = 0; i < 200; ++i) many.push_back("four");
  const Result summed =
      Result::of(client.call(json::serialize(json::object{{"kind", "client"},
                                                          {"method", "/pkg.Streams/Sum"},
                                                          {"authority", "grpc.test"},
                                                          {"messages", std::move(many)}})));
  EXPECT_EQ(summed.reply(), "alpha 200 800") << summed.text;

  // The client's deadline and a client's cancellation end the call at once.
  const Result late = call(unary("/pkg.Streams/Hang", "grpc.test", {}, 1));
  EXPECT_EQ(late.code, "DEADLINE_EXCEEDED") << late.text;
  const Result cancelled = Result::of(client.call(
      R"({"kind":"server","method":"/pkg.Streams/Drip","authority":"grpc.test","cancel_after":1})"));
  EXPECT_EQ(cancelled.code, "CANCELLED") << cancelled.text;
  EXPECT_EQ(json::serialize(cancelled.replies), R"(["alpha first"])");

  // A backend that dies once it has sent a first message, and one that dies before it answers:
  // either call fails at once, not at its deadline, and as UNAVAILABLE, which gRPC clients may
  // retry, whether or not the answer had begun.
  const int dying = client.start(
      R"({"kind":"server","method":"/pkg.Doomed/Drip","authority":"grpc.test","progress":true,"timeout":60})");
  const int waiting = client.start(
      R"({"kind":"unary","method":"/pkg.Doomed/Hang","authority":"grpc.test","timeout":60})");
  ASSERT_TRUE(client.wait_reply(dying)) << client.process().output() << output();
  ASSERT_TRUE(fixture->doomed.process().wait_output("call /pkg.Doomed/Hang"))
      << fixture->doomed.process().output();
  fixture->doomed.process().signal(SIGKILL);
  const Result died = Result::of(client.result(dying));
  EXPECT_EQ(died.code, "UNAVAILABLE") << died.text;
  EXPECT_EQ(died.details, "gateway: the backend failed after its answer began") << died.text;
  EXPECT_EQ(json::serialize(died.replies), R"(["doomed first"])");
  const Result unanswered = Result::of(client.result(waiting));
  EXPECT_EQ(unanswered.code, "UNAVAILABLE") << unanswered.text;
  EXPECT_EQ(unanswered.details, "gateway answered HTTP 502 Bad Gateway") << unanswered.text;
}

TEST_F(GatewayGrpc, StreamsEndByTheirDeadlineOrAfterTheRoutesIdleLimit) {
  ASSERT_TRUE(started()) << output();
  for (const std::string_view policy : {"quiet-idle", "h2c-idle"}) {
    ASSERT_TRUE(wait_patch(fixture->api,
                           "/apis/gateway.morv.dev/v1alpha1/namespaces/default/trafficpolicies/" +
                               std::string(policy) + "/status",
                           R"("reason":"Accepted","status":"True")"))
        << policy << output();
  }
  GrpcClient& client = *fixture->client;
  // The backend sends one message, then nothing for six seconds, then another: past the idle
  // limit of one second that the policies set for the GRPCRoute's rule and for the HTTPRoute to
  // an h2c port. A call with a deadline is bounded by it, not by the idle limit.
  struct Case {
    std::string authority;
    bool deadline;
    std::string code;
    std::string details;
    std::string replies;  // as JSON
  };
  const Case cases[] = {
      {"grpc.test", false, "DEADLINE_EXCEEDED", "gateway: the stream timed out",
       R"(["alpha first"])"},
      {"grpc.test", true, "OK", "", R"(["alpha first","alpha second"])"},
      {"idle.test", false, "DEADLINE_EXCEEDED", "gateway: the stream timed out",
       R"(["alpha first"])"},
      {"idle.test", true, "OK", "", R"(["alpha first","alpha second"])"},
  };
  std::vector<int> ids;
  for (const Case& c : cases) {
    json::value timeout = nullptr;
    if (c.deadline) timeout = 120;
    ids.push_back(client.start(json::serialize(json::object{{"kind", "server"},
                                                            {"method", "/pkg.Quiet/Pause"},
                                                            {"authority", c.authority},
                                                            {"messages", json::array{"6"}},
                                                            {"timeout", timeout}})));
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const Case& c = cases[i];
    const Result r = Result::of(client.result(ids[i], std::chrono::seconds(100)));
    const std::string name = c.authority + (c.deadline ? " with a deadline" : " without one");
    EXPECT_EQ(r.code, c.code) << name << " " << r.text;
    EXPECT_EQ(r.details, c.details) << name << " " << r.text;
    EXPECT_EQ(json::serialize(r.replies), c.replies) << name << " " << r.text;
  }
}

TEST_F(GatewayGrpc, ACancelledCallEndsAtTheBackend) {
  ASSERT_TRUE(started()) << output();
  // The backend's deadline is far off: only the gateway can tell it that the call is over.
  const Result cancelled = Result::of(fixture->client->call(
      R"({"kind":"server","method":"/pkg.Streams/Drip","authority":"grpc.test","cancel_after":1,)"
      R"("timeout":600})"));
  EXPECT_EQ(cancelled.code, "CANCELLED") << cancelled.text;
  EXPECT_TRUE(fixture->alpha.process().wait_output("ended /pkg.Streams/Drip"))
      << fixture->alpha.process().output() << output();
}

TEST_F(GatewayGrpc, BidirectionalStreamCarriesInterleavedMessages) {
  ASSERT_TRUE(started()) << output();
  // Each message goes out once the echo of the one before it is back: the stream is interactive.
  // (Long interleaved streams are the h2c tests' concern; here the route's own path is shown.)
  // 500 messages of 4 KiB each way: without a policy no body limit counts the stream, through a
  // GRPCRoute or an HTTPRoute to an h2c port.
  for (const std::string_view authority : {"grpc.test", "clash.test"}) {
    const Result r = Result::of(
        fixture->client->call(json::serialize(json::object{{"kind", "bidi"},
                                                           {"method", "/pkg.Streams/Chat"},
                                                           {"authority", authority},
                                                           {"count", 500},
                                                           {"size", 4096},
                                                           {"timeout", 120}})));
    EXPECT_EQ(r.code, "OK") << authority << " " << r.text;
    EXPECT_EQ(r.replies, json::value(500)) << authority << " " << r.text;
    EXPECT_EQ(r.text.find(R"("in_order": true)") != std::string::npos, true)
        << authority << " " << r.text;
  }
}

TEST_F(GatewayGrpc, AnswersOfTheGatewayItselfAreGrpcErrors) {
  ASSERT_TRUE(started()) << output();
  struct Case {
    std::string method;
    std::string authority;
    std::string code;
    std::string details;
  };
  const Case cases[] = {
      // No rule of the routes for this name matches the method.
      {"/pkg.Nothing/Call", "errors.test", "UNIMPLEMENTED", "gateway answered HTTP 404 Not Found"},
      // The rule's only backend cannot be used.
      {"/pkg.Unusable/Call", "errors.test", "UNAVAILABLE",
       "gateway answered HTTP 500 Internal Server Error"},
      // The backend refuses connections.
      {"/pkg.Unreachable/Call", "errors.test", "UNAVAILABLE",
       "gateway answered HTTP 502 Bad Gateway"},
      // The gateway's request timeout passes before the backend answers.
      {"/pkg.Streams/Hang", "timeout.test", "DEADLINE_EXCEEDED",
       "gateway answered HTTP 504 Gateway Timeout"},
  };
  for (const Case& c : cases) {
    const Result r = call(unary(c.method, c.authority));
    EXPECT_EQ(r.code, c.code) << c.method << " " << r.text;
    EXPECT_EQ(r.details, c.details) << c.method << " " << r.text;
  }
}

TEST_F(GatewayGrpc, BackendsOverTlsAreVerifiedAsTheirPolicySays) {
  ASSERT_TRUE(started()) << output();
  ASSERT_NE(fixture->sealed->port(), 0) << fixture->sealed->process().output();
  GrpcClient& client = *fixture->client;
  const auto command = [](std::string_view kind, std::string_view method, std::string_view host,
                          std::string_view message) {
    return json::serialize(json::object{{"kind", kind},
                                        {"method", method},
                                        {"authority", host},
                                        {"messages", json::array{json::string(message)}},
                                        {"count", 30},
                                        // Bidirectional messages of 100 kB each way: many TLS
                                        // records per read, the stream's window refilled as the
                                        // client takes them.
                                        {"size", 100000}});
  };
  struct Case {
    std::string host;
    std::string kind;
    std::string method;
    std::string code;
    std::string replies;  // as JSON
  };
  const Case cases[] = {
      {"sealed-policy.test", "unary", "/pkg.Sealed/Echo", "OK", R"(["sealed /pkg.Sealed/Echo "])"},
      {"sealed-policy.test", "server", "/pkg.Sealed/Count", "OK", R"(["sealed 0","sealed 1"])"},
      {"sealed-policy.test", "bidi", "/pkg.Sealed/Chat", "OK", "30"},
      // Only the port's appProtocol asks for TLS: the backend is not verified.
      {"sealed-tls.test", "unary", "/pkg.Sealed/Echo", "OK", R"(["sealed /pkg.Sealed/Echo "])"},
      {"sealed-wrong-name.test", "unary", "/pkg.Sealed/Echo", "UNAVAILABLE", "[]"},
      {"sealed-wrong-ca.test", "server", "/pkg.Sealed/Count", "UNAVAILABLE", "[]"},
      // The failures leave the verified backend and the cleartext ones as they were.
      {"sealed-policy.test", "unary", "/pkg.Sealed/Echo", "OK", R"(["sealed /pkg.Sealed/Echo "])"},
      {"grpc.test", "unary", "/pkg.Streams/Echo", "OK", R"(["alpha /pkg.Streams/Echo "])"},
  };
  for (const Case& c : cases) {
    const Result r = Result::of(client.call(command(c.kind, c.method, c.host, "2")));
    EXPECT_EQ(r.code, c.code) << c.host << " " << c.kind << " " << r.text;
    EXPECT_EQ(json::serialize(r.replies), c.replies) << c.host << " " << c.kind << " " << r.text;
  }
  // A refused certificate is logged with the reason.
  EXPECT_TRUE(
      fixture->gateway->wait_output("invalid peer certificate: certificate not valid for name"))
      << output();
  EXPECT_TRUE(fixture->gateway->wait_output("invalid peer certificate: unknown issuer"))
      << output();
}

// A TrafficPolicy's rate limit on one rule of a GRPCRoute and an AuthPolicy on another route: what
// they refuse comes back as gRPC errors, and their effect goes with them.
TEST_F(GatewayGrpc, PoliciesOnGrpcRoutesAnswerWithGrpcErrors) {
  ASSERT_TRUE(started()) << output();
  Child& gateway = *fixture->gateway;
  const auto store = [&](std::string_view plural, std::optional<json::object> object,
                         std::string_view name) {
    const std::size_t before = gateway.output().size();
    if (object) {
      fixture->api.upsert(plural, std::move(*object));
    } else {
      ASSERT_TRUE(fixture->api.remove(plural, "default", name));
    }
    ASSERT_TRUE(gateway.wait_output_after(
        before, {"world applied version=", "change needs a new generation"}))
        << output();
  };
  const auto policy = [](std::string_view name, std::string_view route,
                         std::optional<std::string_view> rule, json::object settings) {
    json::object ref{{"group", kGroup}, {"kind", "GRPCRoute"}, {"name", route}};
    if (rule) ref["sectionName"] = *rule;
    settings["targetRefs"] = json::array{std::move(ref)};
    return json::object{{"metadata", meta("default", name)}, {"spec", std::move(settings)}};
  };
  // "open sesame" for ada, as `openssl passwd -apr1` hashes it.
  fixture->api.upsert(
      "secrets",
      json::object{{"metadata", meta("default", "grpc-users")},
                   {"data",
                    {{"htpasswd", morv_testing::kube_api::base64(
                                      "ada:$apr1$q2w3e4r5$1IqEnnkytCPIjoHAB6Wlt0\n")}}}});
  store(
      "trafficpolicies",
      policy("grpc-limit", "hosted", "any", {{"rateLimit", {{"requests", 1}, {"unit", "Minute"}}}}),
      "");
  store("authpolicies",
        policy("grpc-auth", "cross", std::nullopt,
               {{"basic", {{"secretRef", {{"name", "grpc-users"}}}}}}),
        "");
  // A client of its own: a connection made before the AuthPolicy's new data-plane generation stays
  // with the old one until it closes.
  std::optional<GrpcClient> client(std::in_place, fixture->port);
  const auto call = [&client](std::string_view command) {
    return Result::of(client->call(command));
  };
  EXPECT_EQ(call(unary("/pkg.Any/Echo", "other.test")).code, "OK");
  const Result limited = call(unary("/pkg.Any/Echo", "other.test"));
  EXPECT_EQ(limited.code, "RESOURCE_EXHAUSTED") << limited.text;
  EXPECT_EQ(limited.details, "gateway answered HTTP 429 Too Many Requests");
  const Result refused = call(unary("/pkg.Any/Echo", "cross.test"));
  EXPECT_EQ(refused.code, "UNAUTHENTICATED") << refused.text;
  EXPECT_EQ(refused.details, "gateway answered HTTP 401 Unauthorized");
  const Result admitted =
      call(unary("/pkg.Any/Echo", "cross.test", {{"authorization", "Basic YWRhOm9wZW4gc2VzYW1l"}}));
  EXPECT_EQ(admitted.code, "OK") << admitted.text;
  EXPECT_TRUE(wait_patch(fixture->api,
                         "/apis/gateway.morv.dev/v1alpha1/namespaces/default/trafficpolicies/"
                         "grpc-limit/status",
                         R"("reason":"Accepted","status":"True")"));

  store("trafficpolicies", std::nullopt, "grpc-limit");
  store("authpolicies", std::nullopt, "grpc-auth");
  client.emplace(fixture->port);
  EXPECT_EQ(call(unary("/pkg.Any/Echo", "other.test")).code, "OK");
  EXPECT_EQ(call(unary("/pkg.Any/Echo", "cross.test")).code, "OK");
}

TEST_F(GatewayGrpc, RouteStatusesSayWhyARouteIsNotServed) {
  ASSERT_TRUE(started()) << output();
  ApiServer& api = fixture->api;
  struct Case {
    std::string plural;
    std::string route;
    std::string condition;
  };
  const Case cases[] = {
      {"grpcroutes", "main", condition_text("ResolvedRefs", "True", "ResolvedRefs")},
      {"grpcroutes", "kinds", condition_text("Accepted", "False", "NotAllowedByListeners")},
      {"grpcroutes", "nohost", condition_text("Accepted", "False", "NoMatchingListenerHostname")},
      {"grpcroutes", "cross", condition_text("ResolvedRefs", "True", "ResolvedRefs")},
      // A grant for HTTPRoutes does not admit a GRPCRoute.
      {"grpcroutes", "cross-denied", condition_text("ResolvedRefs", "False", "RefNotPermitted")},
      {"grpcroutes", "errors", condition_text("ResolvedRefs", "False", "BackendNotFound")},
      // A GRPCRoute's backends are spoken to over HTTP/2, in cleartext or over TLS, never as
      // WebSocket.
      {"grpcroutes", "sealed-tls", condition_text("ResolvedRefs", "True", "ResolvedRefs")},
      {"grpcroutes", "sealed-policy", condition_text("ResolvedRefs", "True", "ResolvedRefs")},
      {"grpcroutes", "ws-backend", condition_text("ResolvedRefs", "False", "UnsupportedProtocol")},
      {"grpcroutes", "clash-b", condition_text("Accepted", "False", "NotAllowedByListeners")},
      {"httproutes", "clash-a", condition_text("Accepted", "True", "Accepted")},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(wait_patch(api, route_status_path(c.plural, c.route), c.condition))
        << c.route << " " << c.condition << "\n"
        << json::serialize(api.get(c.plural, "default", c.route).value_or(json::object{}));
  }
  // Listeners report the route kinds they serve.
  const std::string both =
      R"("supportedKinds":[{"group":"gateway.networking.k8s.io","kind":)"
      R"("HTTPRoute"},{"group":"gateway.networking.k8s.io","kind":"GRPCRoute"}])";
  const std::string http_only =
      R"("name":"http-only","supportedKinds":[{"group":"gateway.networking.k8s.io","kind":)"
      R"("HTTPRoute"}])";
  EXPECT_TRUE(wait_gateway_patch(api, "default", "gw", both)) << output();
  EXPECT_TRUE(wait_gateway_patch(api, "default", "gw", http_only)) << output();
}

}  // namespace
}  // namespace morv_gateway::gateway_grpc_test
