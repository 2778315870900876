// The morv-gateway process against the API server double, where the Gateway API defines the
// answer: parameters references, listeners that cannot be served, rules without usable
// backends, redirects, and routes of which only some rules are valid.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <string>
#include <vector>

#include "testing/kube_api/server.hpp"
#include "testing/process.hpp"
#include "testing/support/gateway_process_test_support.hpp"
#include "testing/support/reserved_port.hpp"

namespace morv_gateway::gateway_conformance_test {
namespace {

// The listener status of `name` in a Gateway's status; null when there is none.
const json::object* listener_of(const json::object& gateway, std::string_view name) {
  // Each at() throws when its key is missing, so a Gateway without a status ends the test with an
  // exception instead of a null result. The pointer returned points into `gateway`, which must
  // outlive it.
  for (const auto& l : gateway.at("status").at("listeners").as_array()) {
    if (l.at("name").as_string() == name) return &l.as_object();
  }
  return nullptr;
}

// Gives the condition as condition_of writes it, "<status> <reason>: <message>", for instance
// "False Invalid: ...". A Gateway that is absent or has no status yet gives "", so the expectation
// that uses it fails with a readable value rather than by an exception.
std::string gateway_condition(const ApiServer& api, std::string_view name, std::string_view type) {
  const auto gw = api.get("gateways", "default", name);
  if (!gw || !gw->contains("status")) return "";
  return condition_of(gw->at("status").at("conditions"), type);
}

// Four Gateways and one extra class go into the API double before the process starts. The test
// waits for a status patch on each of them and then reads the stored objects back to check the
// exact conditions.
TEST(GatewayConformance, ParametersAndInvalidListenersAreReportedAsTheApiDefines) {
  TempDir dir;
  ApiServer api;
  api.upsert("namespaces", json::object{{"metadata", meta("", "default")}});
  const json::value params = json::parse(R"({"group":"example.net","kind":"Config","name":"p"})");
  api.upsert("gatewayclasses", json::object{{"metadata", meta("", "with-params")},
                                            {"spec",
                                             {{"controllerName", "morv.dev/gateway-controller"},
                                              {"parametersRef", params}}}});

  // Gateways get an address each, so they can share port numbers: http_port serves b-mixed and
  // d-class-params, tcp_port b-mixed and c-tcp. mixed_port is used twice inside b-mixed, which
  // makes the protocol conflict. own_params_port belongs to a-params alone, so an answer on it
  // could come from no other Gateway here.
  const std::uint16_t own_params_port = morv_testing::reserved_port();
  const std::uint16_t http_port = morv_testing::reserved_port();
  const std::uint16_t tcp_port = morv_testing::reserved_port();
  const std::uint16_t mixed_port = morv_testing::reserved_port();
  // Keys in this order take 127.0.0.1, .2, .3 and .4 of the pool.
  json::object own = gateway_object("default", "a-params", {{"http", own_params_port, "HTTP", ""}});
  own["spec"].as_object()["infrastructure"] = json::object{{"parametersRef", params}};
  api.upsert("gateways", own);
  // One listener of four can be served: "raw" has a protocol that is not supported, and "plain"
  // and "secure" ask for HTTP and HTTPS on the same port.
  api.upsert("gateways", gateway_object("default", "b-mixed",
                                        {{"http", http_port, "HTTP", ""},
                                         {"raw", tcp_port, "SCTP", ""},
                                         {"plain", mixed_port, "HTTP", ""},
                                         {"secure", mixed_port, "HTTPS", ""}}));
  api.upsert("gateways", gateway_object("default", "c-tcp", {{"raw", tcp_port, "SCTP", ""}}));
  json::object of_class =
      gateway_object("default", "d-class-params", {{"http", http_port, "HTTP", ""}});
  // This Gateway has no parametersRef of its own, so its refusal has to come from the class it
  // names.
  of_class["spec"].as_object()["gatewayClassName"] = "with-params";
  api.upsert("gateways", of_class);

  // The pool holds one address for each of the four Gateways. The process is declared after `dir`
  // and `api`, so it is destroyed before the kubeconfig and the server it uses.
  Child gateway = Child::spawn(
      morv_testing::gateway_process::with_free_endpoints(
          {std::string(kBin), "--address-pool", "127.0.0.1,127.0.0.2,127.0.0.3,127.0.0.4",
           "--ensure-class", "morv", "--cert-dir", (dir.path() / "certs").string()}),
      SpawnOptions{.env = {"KUBECONFIG=" + kubeconfig(dir, api.url()), "NO_COLOR=1"}});

  // Each object gets its own wait, because the status of one says nothing about whether another's
  // has been written. The reads below rely on these waits; at() on a missing status would throw.
  ASSERT_TRUE(wait_gateway_patch(api, "default", "b-mixed", kProgrammedTrue)) << gateway.output();
  ASSERT_TRUE(wait_gateway_patch(api, "default", "a-params", "InvalidParameters"))
      << gateway.output();
  ASSERT_TRUE(wait_gateway_patch(api, "default", "c-tcp", "ListenersNotValid")) << gateway.output();
  ASSERT_TRUE(wait_gateway_patch(api, "default", "d-class-params", "InvalidParameters"))
      << gateway.output();
  ASSERT_TRUE(wait_patch(api,
                         "/apis/gateway.networking.k8s.io/v1/gatewayclasses/with-params/status",
                         "InvalidParameters"))
      << gateway.output();

  // A Gateway with parameters of its own is refused and serves nothing.
  const std::string own_accepted = gateway_condition(api, "a-params", "Accepted");
  EXPECT_TRUE(own_accepted.starts_with(
      "False InvalidParameters: spec.infrastructure.parametersRef names group \"example.net\", "
      "kind \"Config\", name \"p\": this controller takes no parameters"))
      << own_accepted;
  EXPECT_TRUE(gateway_condition(api, "a-params", "Programmed").starts_with("False Invalid: "));
  // b-mixed is served by now, from the same configuration that leaves a-params out.
  const auto refused = morv_testing::run(
      {"curl", "-sS", "--max-time", "20", "http://127.0.0.1:" + std::to_string(own_params_port)});
  // Without -f, curl exits 0 for any HTTP answer, even a 404 or 500. A nonzero status therefore
  // means that no complete HTTP exchange took place.
  EXPECT_NE(refused.status, 0) << refused.output;

  // So is a class with parameters, and every Gateway of it.
  const auto with_params = api.get("gatewayclasses", "", "with-params");
  ASSERT_TRUE(with_params);
  const std::string class_accepted =
      condition_of(with_params->at("status").at("conditions"), "Accepted");
  EXPECT_TRUE(class_accepted.starts_with(
      "False InvalidParameters: spec.parametersRef names group \"example.net\""))
      << class_accepted;
  const std::string of_class_accepted = gateway_condition(api, "d-class-params", "Accepted");
  // The Gateway's message carries the class's own reason after its prefix, so a user who looks at
  // the Gateway alone still learns that spec.parametersRef is the cause.
  EXPECT_TRUE(of_class_accepted.starts_with(
      "False InvalidParameters: GatewayClass \"with-params\" is not accepted: "
      "spec.parametersRef names"))
      << of_class_accepted;

  // Some listeners valid: accepted, and the reason says some are not, naming them.
  const std::string mixed = gateway_condition(api, "b-mixed", "Accepted");
  EXPECT_TRUE(mixed.starts_with("True ListenersNotValid: listeners not valid: ")) << mixed;
  for (std::string_view named :
       {"raw (UnsupportedProtocol)", "plain (ProtocolConflict)", "secure (ProtocolConflict)"}) {
    EXPECT_NE(mixed.find(named), std::string::npos) << named << " in " << mixed;
  }
  // The opening parenthesis matters: invalid listeners are listed as "<name> (<reason>)", so this
  // looks for an entry of the valid listener "http" and not for the bare word.
  EXPECT_EQ(mixed.find("http ("), std::string::npos) << mixed;
  const auto gw = api.get("gateways", "default", "b-mixed");
  ASSERT_TRUE(gw);
  const json::object* raw = listener_of(*gw, "raw");
  ASSERT_TRUE(raw) << *gw;
  // The field has to be present and empty: at() throws if it is left out.
  EXPECT_EQ(raw->at("supportedKinds"), json::array()) << *raw;
  EXPECT_TRUE(condition_of(raw->at("conditions"), "Accepted")
                  .starts_with("False UnsupportedProtocol: protocol \"SCTP\" is not supported"))
      << *raw;
  // Neither side of the conflict wins: both the HTTP and the HTTPS listener are refused. The
  // Conflicted condition has an empty message, hence the expected text that ends in ": ".
  for (std::string_view name : {"plain", "secure"}) {
    const json::object* l = listener_of(*gw, name);
    ASSERT_TRUE(l) << name;
    EXPECT_EQ(condition_of(l->at("conditions"), "Conflicted"), "True ProtocolConflict: ") << name;
    EXPECT_TRUE(condition_of(l->at("conditions"), "Accepted")
                    .starts_with("False ProtocolConflict: listener not accepted"))
        << *l;
    EXPECT_EQ(l->at("supportedKinds"), json::array()) << *l;
  }
  EXPECT_EQ(condition_of(listener_of(*gw, "http")->at("conditions"), "Conflicted"),
            "False NoConflicts: ");

  // No valid listener: refused.
  EXPECT_EQ(gateway_condition(api, "c-tcp", "Accepted"),
            "False ListenersNotValid: no listener is valid: raw (UnsupportedProtocol); see "
            "listener conditions");
  // None of the refused objects may bring the process down.
  EXPECT_FALSE(gateway.exited()) << gateway.output();
}

// json::parse throws on malformed text, so a typing error in a rule ends the test here instead of
// reaching the gateway as a different case.
json::value rule(std::string_view json_text) { return json::parse(json_text); }

// "<status> <Location>" of a GET through the data plane.
std::string answer_at(std::uint16_t port, std::string_view target) {
  // curl is not told to follow redirects, so the first answer is what gets reported. Without a
  // Location, redirect_url is empty and the space stays, which is why plain answers are compared
  // with "500 " or "404 ".
  const auto r = morv_testing::run(
      {"curl", "-sS", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code} %{redirect_url}",
       "http://127.0.0.1:" + std::to_string(port) + std::string(target)});
  return r.output;
}

TEST(GatewayConformance, RulesAnswerAndReportAsTheApiDefines) {
  TempDir dir;
  // The file lies under canary/ because the rule for /canary rewrites nothing: the backend is
  // asked for the same /canary/page.txt.
  dir.write("site/canary/page.txt", "blue\n");
  int backend_port = 0;
  Child backend = serve_files(dir.path() / "site", backend_port);
  ASSERT_NE(backend_port, 0) << backend.output();

  ApiServer api;
  const std::uint16_t port = morv_testing::reserved_port();
  add_gateway(api, gateway_object("default", "gw", {{"http", port, "HTTP", ""}}));
  add_web_service(api, backend_port);

  // The order is part of the test: the status messages name rules by index, so a rule inserted
  // before the invalid ones shifts the rules[6] to rules[9] expected at the end.
  json::array rules;
  // Served.
  rules.push_back(rule(R"({"matches":[{"path":{"value":"/empty"}}]})"));
  // Equal weights of 1 and 1 give the missing Service half of the requests, which fail instead of
  // moving to "web".
  rules.push_back(rule(R"({"matches":[{"path":{"value":"/canary"}}],
      "backendRefs":[{"name":"web","port":80,"weight":1},{"name":"missing","port":80,"weight":1}]})"));
  rules.push_back(rule(R"({"matches":[{"path":{"value":"/search"}}],"filters":[
      {"type":"RequestRedirect","requestRedirect":{"scheme":"https","statusCode":301}}]})"));
  rules.push_back(rule(R"({"matches":[{"path":{"value":"/plain"}}],"filters":[
      {"type":"RequestRedirect","requestRedirect":{"hostname":"example.test"}}]})"));
  rules.push_back(rule(R"({"matches":[{"path":{"value":"/eighty"}}],"filters":[
      {"type":"RequestRedirect","requestRedirect":{"hostname":"example.test","port":80}}]})"));
  rules.push_back(rule(R"({"matches":[{"path":{"value":"/old"}}],"filters":[
      {"type":"RequestRedirect","requestRedirect":{"hostname":"example.test","port":80,
       "path":{"type":"ReplacePrefixMatch","replacePrefixMatch":"/new"}}}]})"));
  // Invalid, each dropped alone: rules[6] to rules[9].
  rules.push_back(rule(R"({"matches":[{"path":{"type":"RegularExpression","value":"/bad(["}}],
      "backendRefs":[{"name":"web","port":80}]})"));
  rules.push_back(rule(R"({"matches":[{"path":{"value":"/bad%zz"}}],
      "backendRefs":[{"name":"web","port":80}]})"));
  // The raw string leaves \r\n to the JSON parser, which turns it into a real CR and LF in the
  // header value. The status message shows them escaped again.
  rules.push_back(rule(R"({"name":"broken-header","matches":[{"path":{"value":"/crlf"},
      "headers":[{"name":"X-A","value":"a\r\nb"}]}],"backendRefs":[{"name":"web","port":80}]})"));
  rules.push_back(rule(R"({"matches":[{"path":{"value":"/retry"}}],
      "retry":{"attempts":2,"backoff":"soon"},"backendRefs":[{"name":"web","port":80}]})"));
  api.upsert("httproutes", json::object{{"metadata", meta("default", "partly")},
                                        {"spec",
                                         {{"parentRefs", json::array{json::object{{"name", "gw"}}}},
                                          {"rules", std::move(rules)}}}});
  // The sole rule is invalid (percent 101), so nothing of this route is left to serve. That makes
  // the whole route refused, where "partly" stays accepted.
  api.upsert("httproutes",
             json::object{{"metadata", meta("default", "none-valid")},
                          {"spec",
                           {{"parentRefs", json::array{json::object{{"name", "gw"}}}},
                            {"rules", json::array{rule(R"({"matches":[{"path":{"value":"/mirror"}}],
                "filters":[{"type":"RequestMirror","requestMirror":{"backendRef":{"name":"web","port":80},"percent":101}}],
                "backendRefs":[{"name":"web","port":80}]})")}}}}});

  Child gateway = spawn_gateway(dir, api, dir.path() / "certs");
  ASSERT_TRUE(wait_gateway_patch(api, "default", "gw", kProgrammedTrue)) << gateway.output();
  ASSERT_TRUE(morv_testing::wait_port(port, 60s)) << gateway.output();

  // Without backends, and without a filter that answers by itself: 500.
  EXPECT_EQ(answer_at(port, "/empty"), "500 ");

  // Half of the weight is a Service that does not exist: about half of the requests fail.
  int served = 0;
  int failed = 0;
  for (int i = 0; i < 40; ++i) {
    const std::string got = answer_at(port, "/canary/page.txt");
    // An answer that is neither 200 nor 500 adds to neither count, so the sum checked after the
    // loop falls short of 40.
    served += got == "200 ";
    failed += got == "500 ";
  }
  EXPECT_EQ(served + failed, 40) << gateway.output();
  // With even odds, 40 requests give 20 failures on average with a standard deviation of about
  // 3.2. The bounds 8 and 32 lie 12 away, nearly four deviations, so chance alone rarely breaks
  // them.
  EXPECT_GE(failed, 8) << served << " served";
  EXPECT_LE(failed, 32) << served << " served";

  // Redirects keep the query, leave out the scheme's own port and replace a matched prefix.
  const std::string at_port = ":" + std::to_string(port);
  struct Row {
    std::string target;
    std::string answer;
  };
  // /search changes to https without a port, so the listener's port is gone too. /plain sets just
  // the hostname and keeps the listener's port, with 302 as the default status. /eighty names port
  // 80, which http leaves out. /old/page becomes /new/page, but /older is no match, since a prefix
  // matches whole path segments.
  const Row rows[] = {
      {"/search?q=shoes&page=2", "301 https://127.0.0.1/search?q=shoes&page=2"},
      {"/plain", "302 http://example.test" + at_port + "/plain"},
      {"/plain/x?", "302 http://example.test" + at_port + "/plain/x"},
      {"/eighty?a=1", "302 http://example.test/eighty?a=1"},
      {"/old", "302 http://example.test/new"},
      {"/old/page?x=1", "302 http://example.test/new/page?x=1"},
      {"/older", "404 "},
  };
  for (const Row& r : rows) EXPECT_EQ(answer_at(port, r.target), r.answer) << r.target;

  // The invalid rules are not served; the route says which were dropped and why.
  EXPECT_EQ(answer_at(port, "/retry"), "404 ");
  // A dropped rule leaves its path unmatched, hence 404; the valid rule for /empty matches but has
  // no backend, hence 500.
  EXPECT_EQ(answer_at(port, "/mirror"), "404 ");
  const std::string partly_path =
      "/apis/gateway.networking.k8s.io/v1/namespaces/default/httproutes/partly/status";
  ASSERT_TRUE(wait_patch(api, partly_path, "PartiallyInvalid")) << gateway.output();
  const auto partly = api.get("httproutes", "default", "partly");
  ASSERT_TRUE(partly);
  const auto& parent = partly->at("status").at("parents").at(0).at("conditions");
  EXPECT_EQ(condition_of(parent, "Accepted"), "True Accepted: Route accepted");
  // The missing Service is reported here and not under PartiallyInvalid: its rule is valid and
  // still served, as the /canary requests showed.
  EXPECT_EQ(condition_of(parent, "ResolvedRefs"),
            "False BackendNotFound: Service default/missing does not exist");
  const std::string partial = condition_of(parent, "PartiallyInvalid");
  EXPECT_TRUE(
      partial.starts_with("True UnsupportedValue: rules[6]: matches[0].path value "
                          "\"/bad([\" is not a valid regular expression"))
      << partial;
  // The leading space means that each of these entries follows earlier text in the same message. A
  // rule with a name is shown with it after the index, as rules[8] is.
  for (std::string_view named :
       {" rules[7]: matches[0].path value \"/bad%zz\" is not valid percent-encoding",
        " rules[8] \"broken-header\": matches[0].headers \"X-A\" value \"a\\r\\nb\" holds CR, LF",
        " rules[9]: rules[].retry.backoff \"soon\" is not a duration"}) {
    EXPECT_NE(partial.find(named), std::string::npos) << named << " in " << partial;
  }

  const std::string none_path =
      "/apis/gateway.networking.k8s.io/v1/namespaces/default/httproutes/none-valid/status";
  ASSERT_TRUE(wait_patch(api, none_path, "UnsupportedValue")) << gateway.output();
  const auto none = api.get("httproutes", "default", "none-valid");
  ASSERT_TRUE(none);
  const std::string refused =
      condition_of(none->at("status").at("parents").at(0).at("conditions"), "Accepted");
  // With no valid rule left, the reason moves into Accepted itself, which turns False.
  EXPECT_TRUE(refused.starts_with(
      "False UnsupportedValue: rules[0]: filters[].requestMirror percent 101 is not between 0 "
      "and 100"))
      << refused;
  EXPECT_FALSE(gateway.exited()) << gateway.output();
}

}  // namespace
}  // namespace morv_gateway::gateway_conformance_test
