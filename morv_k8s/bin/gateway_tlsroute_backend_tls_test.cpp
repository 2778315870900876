// The morv-gateway process against the API server double, with BackendTLSPolicies for the
// Services of TLSRoutes: a terminating listener re-encrypts the stream towards the backend as the
// policy says, and the policy lists that Gateway as its ancestor; a passthrough listener of the
// same Gateway relays the client's own session, to which no policy applies. The backends are Python ssl servers on
// 127.0.0.1 with certificates of the test PKI or of a second PKI that no policy trusts.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testing/kube_api/server.hpp"
#include "testing/pki.hpp"
#include "testing/process.hpp"
#include "testing/support/gateway_process_test_support.hpp"
#include "testing/support/reserved_port.hpp"
#include "testing/support/sni_echo_backend.hpp"

namespace morv_gateway::gateway_tlsroute_backend_tls_test {
namespace {
// Apart, so that these names meet none of the other gateway tests' when the test files are
// compiled together.
namespace reencrypt {

using morv_testing::kSniEchoBackend;

// argv: the root CA, then pairs of port and server name. Sends "ping" in a session with each,
// verifying the gateway's certificate when the name is under front.test, and prints the line
// that comes back ("closed" when none does).
constexpr std::string_view kClient = R"PY(
import socket, ssl, sys
cafile, rows = sys.argv[1], sys.argv[2:]
for i in range(0, len(rows), 2):
    port, sni = int(rows[i]), rows[i + 1]
    ctx = ssl.create_default_context(cafile=cafile)
    if not sni.endswith(".front.test"):
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
    raw = socket.create_connection(("127.0.0.1", port), timeout=20)
    try:
        s = ctx.wrap_socket(raw, server_hostname=sni)
        s.sendall(b"ping\n")
        got = s.makefile("rb").readline().decode().strip()
        print(sni, "->", got or "closed")
    except (ssl.SSLError, OSError) as e:
        print(sni, "->", "error", e)
    finally:
        raw.close()
)PY";

// A Python server of the test; `port` is the port it printed, 0 when it never started.
Child spawn_backend(const TempDir& dir, std::string_view name,
                    const morv_testing::pki::Material& cert, int& port) {
  Child peer = Child::spawn({std::string(morv_testing::kPython),
                             dir.write("backend.py", kSniEchoBackend).string(), std::string(name),
                             cert.cert.string(), cert.key.string()});
  if (const auto line = peer.wait_line("port ")) port = std::stoi(*line);
  return peer;
}

// The Service default/`name` whose port 443, named "btls", leads to 127.0.0.1:`backend_port`.
void add_stream_service(ApiServer& api, std::string_view name, int backend_port) {
  api.upsert("services",
             json::object{
                 {"metadata", meta("default", name)},
                 {"spec",
                  {{"ports", json::array{json::object{{"name", "btls"}, {"port", 443}}}}}}});
  api.upsert(
      "endpointslices",
      json::object{{"metadata",
                    {{"name", std::string(name) + "-1"},
                     {"namespace", "default"},
                     {"labels", {{"kubernetes.io/service-name", name}}}}},
                   {"addressType", "IPv4"},
                   {"endpoints", json::array{json::object{{"addresses", json::array{"127.0.0.1"}},
                                                          {"conditions", {{"ready", true}}}}}},
                   {"ports",
                    json::array{json::object{{"name", "btls"}, {"port", backend_port}}}}});
}

// The TLSRoute default/`name` on the listener `section` of default/gw, for `hostname`, to port
// 443 of `service`.
json::object tls_route(std::string_view name, std::string_view section, std::string_view hostname,
                       std::string_view service) {
  return json::object{
      {"metadata", meta("default", name)},
      {"spec",
       {{"parentRefs", json::array{json::object{{"name", "gw"}, {"sectionName", section}}}},
        {"hostnames", json::array{json::string(hostname)}},
        {"rules", json::array{json::object{
                      {"backendRefs",
                       json::array{json::object{{"name", service}, {"port", 443}}}}}}}}}};
}

// The BackendTLSPolicy default/`name` for `service` (its port "btls" when `section`), verifying
// backend.test against the CA of the ConfigMap root-ca.
json::object tls_policy(std::string_view name, std::string_view service, bool section) {
  json::object target{{"group", ""}, {"kind", "Service"}, {"name", service}};
  if (section) target["sectionName"] = "btls";
  return json::object{
      {"metadata", meta("default", name)},
      {"spec",
       {{"targetRefs", json::array{std::move(target)}},
        {"validation", json::parse(R"({"hostname":"backend.test","caCertificateRefs":[
             {"group":"","kind":"ConfigMap","name":"root-ca"}]})")}}}};
}

std::string policy_path(std::string_view name) {
  return "/apis/gateway.networking.k8s.io/v1/namespaces/default/backendtlspolicies/" +
         std::string(name) + "/status";
}

}  // namespace reencrypt

TEST(GatewayTlsRouteBackendTls, TerminatedStreamsAreReencryptedAndThePolicyNamesTheirGateway) {
  using namespace reencrypt;
  TempDir dir;
  const morv_testing::pki::Pki pki;
  const morv_testing::pki::Pki stranger;
  ApiServer api;
  const std::uint16_t term_port = morv_testing::reserved_port();
  const std::uint16_t pass_port = morv_testing::reserved_port();
  int good_port = 0;
  int alien_port = 0;
  Child good = spawn_backend(dir, "good", pki.server("good", {"backend.test"}), good_port);
  ASSERT_NE(good_port, 0) << good.output();
  Child alien =
      spawn_backend(dir, "alien", stranger.server("alien", {"backend.test"}), alien_port);
  ASSERT_NE(alien_port, 0) << alien.output();

  const json::object term{
      {"name", "term"},
      {"port", term_port},
      {"protocol", "TLS"},
      {"tls",
       {{"mode", "Terminate"}, {"certificateRefs", json::array{json::object{{"name", "front"}}}}}}};
  const json::object pass{{"name", "pass"},
                          {"port", pass_port},
                          {"protocol", "TLS"},
                          {"tls", {{"mode", "Passthrough"}}}};
  add_gateway(api, json::object{{"metadata", meta("default", "gw")},
                                {"spec",
                                 {{"gatewayClassName", "morv"},
                                  {"listeners", json::array{term, pass}}}}});
  add_tls_secret(api, "front", pki.server("front", {"*.front.test"}));
  api.upsert("configmaps", json::object{{"metadata", meta("default", "root-ca")},
                                        {"data", {{"ca.crt", pki.root().cert_pem}}}});
  add_stream_service(api, "secure", good_port);
  add_stream_service(api, "alien", alien_port);
  add_stream_service(api, "passed-only", good_port);
  api.upsert("backendtlspolicies", tls_policy("secure", "secure", true));
  api.upsert("backendtlspolicies", tls_policy("alien", "alien", false));
  api.upsert("backendtlspolicies", tls_policy("passed-only", "passed-only", true));
  api.upsert("tlsroutes", tls_route("secure", "term", "ok.front.test", "secure"));
  api.upsert("tlsroutes", tls_route("alien", "term", "bad.front.test", "alien"));
  // The Service of a terminated route, reached through the passthrough listener too.
  api.upsert("tlsroutes", tls_route("passed", "pass", "pass.test", "secure"));
  // A Service reached only through the passthrough listener: its policy applies nowhere.
  api.upsert("tlsroutes", tls_route("passed-only", "pass", "only.pass.test", "passed-only"));

  Child gateway = spawn_gateway(dir, api, dir.path() / "certs");
  ASSERT_TRUE(wait_gateway_patch(api, "default", "gw", kProgrammedTrue)) << gateway.output();
  ASSERT_TRUE(morv_testing::wait_port(term_port, 60s)) << gateway.output();
  ASSERT_TRUE(morv_testing::wait_port(pass_port, 60s)) << gateway.output();

  const auto out = morv_testing::run(
      {std::string(morv_testing::kPython), dir.write("client.py", kClient).string(),
       pki.root().cert.string(), std::to_string(term_port), "ok.front.test",
       std::to_string(term_port), "bad.front.test", std::to_string(pass_port), "pass.test"},
      {}, 120s);
  EXPECT_EQ(out.output,
            // Re-encrypted: the backend was sent the policy's hostname, not the client's name.
            "ok.front.test -> good sni=backend.test ping\n"
            // The backend's certificate is not of the policy's CA: nothing reaches it.
            "bad.front.test -> closed\n"
            // Passed through: the client's own session, its own server name.
            "pass.test -> good sni=pass.test ping\n")
      << gateway.output();
  EXPECT_TRUE(gateway.wait_output("invalid peer certificate: unknown issuer")) << gateway.output();

  struct Row {
    std::string policy;
    // Each ancestor Gateway's name with its Accepted and ResolvedRefs verdicts; empty: none.
    std::string ancestors;
  };
  const Row rows[] = {
      {"secure", "gw True Accepted True ResolvedRefs"},
      {"alien", "gw True Accepted True ResolvedRefs"},
      {"passed-only", ""},
  };
  for (const Row& row : rows) {
    if (!row.ancestors.empty()) {
      ASSERT_TRUE(wait_patch(api, policy_path(row.policy), "ancestors"))
          << row.policy << "\n"
          << gateway.output();
    }
    const auto stored = api.get("backendtlspolicies", "default", row.policy);
    ASSERT_TRUE(stored) << row.policy;
    std::string seen;
    if (const auto* status = stored->if_contains("status")) {
      if (const auto* ancestors = status->as_object().if_contains("ancestors")) {
        for (const auto& a : ancestors->as_array()) {
          const auto verdict = [&](std::string_view type) {
            const std::string text = condition_of(a.at("conditions"), type);
            return text.substr(0, text.find(':'));
          };
          if (!seen.empty()) seen += ", ";
          seen += fmt::format("{} {} {}", std::string(a.at("ancestorRef").at("name").as_string()),
                              verdict("Accepted"), verdict("ResolvedRefs"));
        }
      }
    }
    EXPECT_EQ(seen, row.ancestors) << row.policy << ": " << json::serialize(*stored);
  }
}

}  // namespace
}  // namespace morv_gateway::gateway_tlsroute_backend_tls_test
