// The morv-gateway process against the API server double, towards TLS backends: Python servers
// on 127.0.0.1 with certificates of the test PKI (and of a second PKI the gateway does not
// trust), reached through Services that BackendTLSPolicies govern, or that only ask for TLS by
// their appProtocol. Each backend answers with its name, the server name it was sent and the
// common name of the client certificate it was shown.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/kube_api/certs.hpp"
#include "testing/kube_api/server.hpp"
#include "testing/pki.hpp"
#include "testing/process.hpp"
#include "testing/support/gateway_process_test_support.hpp"
#include "testing/support/reserved_port.hpp"

namespace morv_gateway::gateway_backend_tls_test {
namespace {

using morv_testing::kube_api::base64;

// argv: the CA that client certificates are checked against, then triples of name, certificate
// file and key file. Serves each triple on a port of its own and prints "port-<name> <port>".
constexpr std::string_view kTlsBackends = R"PY(
import http.server, ssl, sys, threading
client_ca = sys.argv[1]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def setup(self):
        self.request = self.server.ctx.wrap_socket(self.request, server_side=True)
        super().setup()
    def do_GET(self):
        cn = "-"
        for rdn in (self.connection.getpeercert() or {}).get("subject", ()):
            for k, v in rdn:
                if k == "commonName":
                    cn = v
        body = ("%s sni=%s client=%s\n" % (self.server.name, getattr(self.request, "sni", "-"), cn)).encode()
        self.send_response(200)
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
class S(http.server.ThreadingHTTPServer):
    def handle_error(self, request, address):
        pass
def sni(sock, name, ctx):
    sock.sni = name
args = sys.argv[2:]
for i in range(0, len(args), 3):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args[i + 1], args[i + 2])
    ctx.load_verify_locations(client_ca)
    ctx.verify_mode = ssl.CERT_OPTIONAL
    ctx.sni_callback = sni
    s = S(("127.0.0.1", 0), H)
    s.name, s.ctx = args[i], ctx
    threading.Thread(target=s.serve_forever, daemon=True).start()
    print("port-%s %d" % (args[i], s.server_address[1]), flush=True)
threading.Event().wait()
)PY";

// The Service default/`name` (port 80 named "http", with `app_protocol` when not empty) whose
// one endpoint is 127.0.0.1:`port`.
void add_backend_service(ApiServer& api, const std::string& name, int port,
                         std::string_view app_protocol = "") {
  add_service(api, name, {port}, app_protocol);
}

// A BackendTLSPolicy default/`name` for the Service `service`, validation as given (JSON), with
// a creation time when `created` is not empty.
json::object tls_policy(std::string_view name, std::string_view service,
                        std::string_view validation, std::string_view created = "") {
  // The metadata is built on its own so that the creation time can still be added before it is
  // moved into the policy. Left out, the policy has no creationTimestamp field at all, which
  // differs from an empty one.
  json::object meta_obj = meta("default", name);
  if (!created.empty()) meta_obj["creationTimestamp"] = created;
  // The validation text must be a complete JSON object, since json::parse throws on anything else.
  // The empty group in targetRefs is the core API group, where Service lives.
  return json::object{{"metadata", std::move(meta_obj)},
                      {"spec",
                       {{"targetRefs", json::array{json::object{
                                           {"group", ""}, {"kind", "Service"}, {"name", service}}}},
                        {"validation", json::parse(validation)}}}};
}

// Doubled braces are fmt's escape for literal ones, so ("ConfigMap", "root-ca") gives
// {"group":"","kind":"ConfigMap","name":"root-ca"}. Neither argument is escaped for JSON, so names
// must hold no quotes or backslashes.
std::string tls_ca_ref(std::string_view kind, std::string_view name) {
  return fmt::format(R"({{"group":"","kind":"{}","name":"{}"}})", kind, name);
}

// `refs` is pasted between the array's brackets, and `extra` straight after the closing one. A
// non-empty `extra` must therefore start with its own comma, as the subjectAltNames cases do, or
// the result does not parse.
std::string tls_validation(std::string_view hostname, std::string_view refs,
                           std::string_view extra = "") {
  return fmt::format(R"({{"hostname":"{}","caCertificateRefs":[{}]{}}})", hostname, refs, extra);
}

// argv: the root CA, then rows of port, TLS version ("1.2" or "1.3"), client certificate and key
// ("-" for none). Asks for /verified on site.test at each port and prints one line per row: the
// answer's status, or the alert that ended the connection.
constexpr std::string_view kFrontClient = R"PY(
import socket, ssl, sys
cafile, rows = sys.argv[1], sys.argv[2:]
for i in range(0, len(rows), 4):
    port, version, cert, key = int(rows[i]), rows[i + 1], rows[i + 2], rows[i + 3]
    ctx = ssl.create_default_context(cafile=cafile)
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2 if version == "1.2" else ssl.TLSVersion.TLSv1_3
    if cert != "-":
        ctx.load_cert_chain(cert, key)
    # Whether the server asked for a certificate: a server that serves clients without one must
    # still ask, so that clients that have one show it.
    asked = []
    def seen(conn, direction, version, content_type, msg_type, data):
        if direction == "read" and msg_type == ssl._TLSMessageType.CERTIFICATE_REQUEST:
            asked.append(True)
    ctx._msg_callback = seen
    raw = socket.create_connection(("127.0.0.1", port), timeout=20)
    try:
        s = ctx.wrap_socket(raw, server_hostname="site.test")
        try:
            s.sendall(b"GET /verified HTTP/1.1\r\nHost: site.test\r\nConnection: close\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError):
            # In TLS 1.3 the server judges the certificate after the client's handshake is done:
            # its alert may be waiting to be read.
            pass
        head = s.recv(64)
        print((head.split(b" ")[1].decode() + (" asked" if asked else "")) if head else "closed")
    except ssl.SSLError as e:
        print("alert", e.reason)
    except OSError:
        print("closed")
    finally:
        raw.close()
)PY";

// One case: the path (and Service) name, the backend behind it, its policy's validation (none:
// no policy), the Service's appProtocol, and the answer expected ("<status>" and, for 200, the
// backend's line).
struct TlsCase {
  // Used for the Service, the policy and the path alike, so it must be unique in the table and
  // valid as a Kubernetes object name.
  std::string name;
  // Key into Env::ports, so it must be one of the names the backend script is started with. The
  // lookup uses operator[], which would quietly give port 0 for an unknown name.
  std::string backend;
  std::optional<std::string> validation;
  std::string app_protocol;
  // Compared whole with what answer() returns, so a 200 also fixes the server name sent and the
  // client certificate shown.
  std::string expected;
};

// One gateway start for every case: an HTTP listener whose one route sends /<case> to the
// Service of that case.
class GatewayBackendTls : public ::testing::Test {
 protected:
  // The certificates, backends and gateway are set up once for the suite. The tests therefore
  // share one gateway process and its log, and must allow for what an earlier test left there.
  static void SetUpTestSuite() { env = new Env(); }
  static void TearDownTestSuite() {
    delete env;
    env = nullptr;
  }

  // Members are destroyed in reverse order, so the gateway and backends go before the API server
  // they talk to and the directory that holds their files. Keep the two Child members below `api`
  // and `dir`.
  struct Env {
    TempDir dir;
    const morv_testing::pki::Pki pki;
    // Its root is stored in no ConfigMap or Secret. It signs the backend certificate that
    // verification must refuse, and the client certificate that the strict listener must refuse.
    const morv_testing::pki::Pki stranger;
    ApiServer api;
    // Listener ports are written into the Gateway object before the gateway process starts, so
    // they have to be picked here. The backends can instead bind port 0 and report what they got.
    const std::uint16_t port = morv_testing::reserved_port();
    const std::uint16_t strict_port = morv_testing::reserved_port();
    const std::uint16_t fallback_port = morv_testing::reserved_port();
    const std::uint16_t missing_port = morv_testing::reserved_port();
    const std::uint16_t kind_port = morv_testing::reserved_port();
    const std::uint16_t bad_port = morv_testing::reserved_port();
    // Backend name to port, filled as the script announces each one. SetUp takes three entries as
    // the sign that the constructor ran past the backends' start.
    std::map<std::string, int> ports;
    std::optional<Child> backends;
    std::optional<Child> gateway;
    std::vector<TlsCase> cases;

    // The backends come first because the Services need their ports, and the gateway last so that
    // it finds every object in place. If a backend does not report its port, the constructor
    // returns early with `gateway` unset, and SetUp fails before anything dereferences it.
    Env() {
      const std::string root_pem = pki.root().cert_pem;
      const std::string cm_ref = tls_ca_ref("ConfigMap", "root-ca");
      // Most cases share the backend "good" and differ in policy alone, so a refusal comes from
      // the policy and not from the server. In "san-miss" the hostname does match the certificate.
      // It is still refused, because the listed URI takes the hostname's place and the certificate
      // carries .../web, not .../db.
      cases = {
          {"verified", "good", tls_validation("backend.test", cm_ref), "",
           "200 good sni=backend.test client=gateway-client"},
          {"secret-ca", "good",
           tls_validation("backend.test", tls_ca_ref("Secret", "root-ca-secret")), "",
           "200 good sni=backend.test client=gateway-client"},
          // A policy makes the connection TLS whatever the appProtocol says.
          {"over-https", "good", tls_validation("backend.test", cm_ref), "https",
           "200 good sni=backend.test client=gateway-client"},
          {"wrong-ca", "stranger", tls_validation("backend.test", cm_ref), "", "502"},
          {"wrong-name", "good", tls_validation("other.test", cm_ref), "", "502"},
          {"expired", "expired", tls_validation("backend.test", cm_ref), "", "502"},
          // Listed names stand for the hostname, which is only sent.
          {"san-host", "good",
           tls_validation("sni.test", cm_ref,
                          R"(,"subjectAltNames":[{"type":"Hostname","hostname":"backend.test"}])"),
           "", "200 good sni=sni.test client=gateway-client"},
          {"san-uri", "good",
           tls_validation("sni.test", cm_ref,
                          R"(,"subjectAltNames":[{"type":"URI","uri":"spiffe://morv.test/web"}])"),
           "", "200 good sni=sni.test client=gateway-client"},
          {"san-miss", "good",
           tls_validation("backend.test", cm_ref,
                          R"(,"subjectAltNames":[{"type":"URI","uri":"spiffe://morv.test/db"}])"),
           "", "502"},
          // The test PKI is in no system trust store.
          {"system", "good", R"({"hostname":"backend.test","wellKnownCACertificates":"System"})",
           "", "502"},
          // References that give no CA leave verification on without anchors: no answer
          // goes out unverified.
          {"missing-ca", "good", tls_validation("backend.test", tls_ca_ref("ConfigMap", "nope")),
           "", "502"},
          {"bad-kind", "good",
           tls_validation("backend.test", R"({"group":"example.com","kind":"Vault","name":"v"})"),
           "", "502"},
          {"no-ca-key", "good",
           tls_validation("backend.test", tls_ca_ref("ConfigMap", "no-ca-key")), "", "502"},
          // Without a policy TLS stays unverified and carries the Service's name.
          {"unverified", "stranger", std::nullopt, "https",
           "200 stranger sni=unverified.default.svc.cluster.local client=gateway-client"},
          {"conflict", "good", tls_validation("backend.test", cm_ref), "",
           "200 good sni=backend.test client=gateway-client"},
      };

      // One certificate carries both a DNS and a URI name, so "san-host" and "san-uri" can each
      // match a different entry of the same backend.
      const auto good = pki.issue("good", {.common_name = "backend.test",
                                           .dns = {"backend.test"},
                                           .uris = {"spiffe://morv.test/web"}});
      // Same issuer and same name as "good", which leaves the validity period as the one thing
      // that can refuse it.
      const auto expired = pki.issue(
          "expired", {.common_name = "backend.test", .dns = {"backend.test"}, .expired = true});
      // The name is the right one, so the issuer alone decides: "wrong-ca" is refused, while
      // "unverified" is served by this same backend.
      const auto alien = stranger.server("stranger", {"backend.test"});
      // The root is passed first because the script checks client certificates against it. Its
      // CERT_OPTIONAL mode lets a client without a certificate through, to be reported as
      // client=-, so a gateway that showed none would fail on the text of the answer and not on
      // the handshake.
      backends.emplace(Child::spawn(
          {std::string(morv_testing::kPython), "-u", dir.write("tls.py", kTlsBackends).string(),
           pki.root().cert.string(), "good", good.cert.string(), good.key.string(), "stranger",
           alien.cert.string(), alien.key.string(), "expired", expired.cert.string(),
           expired.key.string()}));
      // The script prints its ports in the order of its arguments, and this list follows that same
      // order.
      for (const std::string name : {"good", "stranger", "expired"}) {
        const auto line = backends->wait_line("port-" + name + " ");
        if (!line) return;
        ports[name] = std::stoi(*line);
      }

      const auto site = pki.server("site", {"site.test"});
      add_tls_secret(api, "site", site);
      // The common name given here is the client=gateway-client that each 200 answer expects. The
      // gateway gets this pair through clientCertificateRef below.
      add_tls_secret(api, "gw-client", pki.client("gateway-client"));
      // Each HTTPS listener has a port of its own because the perPort settings below are chosen by
      // port. They can share one certificate, since the client asks for site.test on all of them.
      json::object gw = gateway_object("default", "gw",
                                       {{"http", port, "HTTP", ""},
                                        {"strict", strict_port, "HTTPS", "site"},
                                        {"fallback", fallback_port, "HTTPS", "site"},
                                        {"missing", missing_port, "HTTPS", "site"},
                                        {"kind", kind_port, "HTTPS", "site"}});
      // The strict port has no perPort entry, so the default validation applies to it. The other
      // three HTTPS ports override it: one with the fallback mode, one with a ConfigMap that does
      // not exist, one with a kind that is not supported. The fallback entry must stay first,
      // because the status test expects the text perPort[0]. The arguments fill the placeholders
      // by position.
      gw["spec"].as_object()["tls"] = json::parse(fmt::format(
          R"({{"backend":{{"clientCertificateRef":{{"name":"gw-client"}}}},
              "frontend":{{"default":{{"validation":{{"caCertificateRefs":[{}]}}}},
                "perPort":[
                  {{"port":{},"tls":{{"validation":{{"mode":"AllowInsecureFallback",
                    "caCertificateRefs":[{}]}}}}}},
                  {{"port":{},"tls":{{"validation":{{"caCertificateRefs":[{}]}}}}}},
                  {{"port":{},"tls":{{"validation":{{"caCertificateRefs":[
                    {{"group":"example.com","kind":"Vault","name":"v"}}]}}}}}}]}}}})",
          cm_ref, fallback_port, cm_ref, missing_port, tls_ca_ref("ConfigMap", "nope"), kind_port));
      add_gateway(api, std::move(gw));
      // A Gateway of its own, so that the Secret that cannot be found shows in this one's
      // ResolvedRefs and leaves that of "gw" true.
      json::object bad = gateway_object("default", "gw-bad", {{"http", bad_port, "HTTP", ""}});
      bad["spec"].as_object()["tls"] =
          json::parse(R"({"backend":{"clientCertificateRef":{"name":"no-such-secret"}}})");
      api.upsert("gateways", std::move(bad));
      api.upsert("configmaps", json::object{{"metadata", meta("default", "root-ca")},
                                            {"data", {{"ca.crt", root_pem}}}});
      // The content is a valid certificate, only under another key, so the missing ca.crt entry is
      // what makes the reference fail.
      api.upsert("configmaps", json::object{{"metadata", meta("default", "no-ca-key")},
                                            {"data", {{"other", root_pem}}}});
      // Secret data is base64 in the Kubernetes API, whereas ConfigMap data is plain text. That is
      // why the same PEM is encoded here and not above.
      api.upsert("secrets", json::object{{"metadata", meta("default", "root-ca-secret")},
                                         {"data", {{"ca.crt", base64(root_pem)}}}});
      json::array rules;
      for (const TlsCase& c : cases) {
        // Each case gets its own Service even where the backend port is shared, because a policy
        // targets a Service and the cases need different policies for the same endpoint.
        add_backend_service(api, c.name, ports[c.backend], c.app_protocol);
        if (c.validation) {
          // The date makes "conflict" older than its rival below. If the rival won, its hostname
          // other.test would not match the certificate and /conflict would answer 502 instead of
          // 200.
          api.upsert("backendtlspolicies",
                     tls_policy(c.name, c.name, *c.validation,
                                c.name == "conflict" ? "2024-01-01T00:00:00Z" : ""));
        }
        rules.push_back(json::object{
            {"matches", json::array{json::object{{"path", {{"value", "/" + c.name}}}}}},
            {"backendRefs", json::array{json::object{{"name", c.name}, {"port", 80}}}}});
      }
      // Newer than the policy of the Service it also targets, though first by name: it loses.
      api.upsert("backendtlspolicies",
                 tls_policy("a-conflict", "conflict", tls_validation("other.test", cm_ref),
                            "2024-06-01T00:00:00Z"));
      // The parentRef names no listener, so the route attaches to the HTTPS listeners as well. The
      // front client relies on this when it asks for /verified on their ports.
      api.upsert("httproutes",
                 json::object{{"metadata", meta("default", "tls")},
                              {"spec",
                               {{"parentRefs", json::array{json::object{{"name", "gw"}}}},
                                {"rules", std::move(rules)}}}});
      // Started after every object is stored, so the cases do not depend on the order in which
      // changes reach a running gateway.
      gateway.emplace(spawn_gateway(dir, api, dir.path() / "certs"));
    }
  };

  // Runs before each test, and a failed ASSERT here skips the test body.
  void SetUp() override {
    // This check must stay first: with fewer than three ports `gateway` was never started, and the
    // lines below dereference it.
    ASSERT_EQ(env->ports.size(), 3u) << env->backends->output();
    ASSERT_TRUE(wait_gateway_patch(env->api, "default", "gw", kProgrammedTrue))
        << env->gateway->output();
    // The status says what the gateway reported to the API server. Connecting shows that the
    // socket really accepts, which the tests need.
    ASSERT_TRUE(morv_testing::wait_port(env->port, 60s)) << env->gateway->output();
    ASSERT_TRUE(morv_testing::wait_port(env->fallback_port, 60s)) << env->gateway->output();
  }

  // "<status>", and the backend's line for a 200.
  static std::string answer(std::string_view path) {
    // The -w text puts the status on a last line of its own, after the body. For /verified the
    // output is the backend's line, a newline from the backend, one more from -w, then 200.
    const std::string out =
        morv_testing::run({"curl", "-sS", "--max-time", "20", "-w", "\n%{http_code}",
                           "http://127.0.0.1:" + std::to_string(env->port) + std::string(path)})
            .output;
    // Searching from the end finds the newline that -w added, whatever the body contains.
    const auto last = out.rfind('\n');
    const std::string status = last == std::string::npos ? out : out.substr(last + 1);
    // For other statuses the body is the gateway's own and is dropped, so the table can say just
    // "502". When no answer comes at all, curl writes 000 as the code.
    if (status != "200") return status;
    const std::string body = out.substr(0, last);
    return status + " " + body.substr(0, body.find('\n'));
  }

  // The stored condition `type` of the Gateway's listener `name`.
  static std::string listener_condition(std::string_view name, std::string_view type) {
    // Gives "" for an unknown Gateway or listener, which matches no expected text. A Gateway
    // without a status would make at() throw, but SetUp has already waited for one.
    const auto gw = env->api.get("gateways", "default", "gw");
    if (!gw) return "";
    for (const auto& l : gw->at("status").at("listeners").as_array()) {
      if (l.at("name").as_string() == name) return condition_of(l.at("conditions"), type);
    }
    return "";
  }

  // The path of the status subresource, which is where the gateway's PATCH for this policy is
  // looked for.
  static std::string policy_path(std::string_view name) {
    return "/apis/gateway.networking.k8s.io/v1/namespaces/default/backendtlspolicies/" +
           std::string(name) + "/status";
  }

  // A pointer, so that the processes start in SetUpTestSuite and not during static initialisation.
  // It is null outside the suite's run.
  static Env* env;
};

GatewayBackendTls::Env* GatewayBackendTls::env = nullptr;

TEST_F(GatewayBackendTls, BackendsAreVerifiedAsTheirPolicySays) {
  // EXPECT and not ASSERT, so one wrong case does not hide the rest. The refused cases also
  // produce the log lines checked afterwards.
  for (const TlsCase& c : env->cases) {
    EXPECT_EQ(answer("/" + c.name), c.expected) << c.name << "\n" << env->gateway->output();
  }
  // A refused certificate is logged with the reason.
  EXPECT_TRUE(env->gateway->wait_output("invalid peer certificate: unknown issuer"));
  // Comes from cases such as "wrong-name", where the policy asks for other.test and the
  // certificate names backend.test.
  EXPECT_TRUE(
      env->gateway->wait_output("invalid peer certificate: certificate not valid for name"));
  EXPECT_TRUE(env->gateway->wait_output("invalid peer certificate: certificate expired"));
  // An unverified connection kept alive to the backend is not reused for a verified Service.
  EXPECT_EQ(answer("/unverified").substr(0, 12), "200 stranger");
  // Both Services lead to the same stranger port. If idle connections were shared by address
  // alone, this request would travel over the one just opened without verification and answer 200.
  EXPECT_EQ(answer("/wrong-ca"), "502");
}

// A backend whose every handshake fails writes one line a second for each reason, however many
// requests meet it; a later line counts the attempts held back since the one before.
TEST_F(GatewayBackendTls, FailingHandshakesAreLoggedOnceASecondPerReason) {
  // The text ends at "suppressed=" so that the count is the very next character, which the last
  // loop reads.
  const std::string_view reason = "err=invalid peer certificate: unknown issuer suppressed=";
  const auto lines = [&] {
    const std::string out = env->gateway->output();
    std::size_t n = 0;
    for (std::size_t at = out.find(reason); at != std::string::npos;
         at = out.find(reason, at + 1)) {
      ++n;
    }
    return n;
  };
  // The log belongs to the whole suite and may already hold such lines from another test, so only
  // the growth is judged.
  const std::size_t before = lines();
  const auto start = std::chrono::steady_clock::now();
  // curl expands [1-40] itself, which sends forty requests from one process. The number lands in
  // the query, so the path still matches the route. Bodies go to /dev/null, which leaves one
  // status per line to count.
  const std::string statuses =
      morv_testing::run(
          {"curl", "-sS", "--max-time", "60", "-o", "/dev/null", "-w", "%{http_code}\n",
           "http://127.0.0.1:" + std::to_string(env->port) + "/wrong-ca?[1-40]"},
          {}, 90s)
          .output;
  // The cast cuts down to whole seconds, hence the 2 added below. A run of 1.4 s that starts late
  // in one second can touch three of them; it counts as 1 here, and 1 + 2 allows the three lines.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  std::size_t refused = 0;
  for (std::size_t at = statuses.find("502"); at != std::string::npos;
       at = statuses.find("502", at + 1)) {
    ++refused;
  }
  EXPECT_EQ(refused, 40u) << statuses;
  // An ASSERT, since counting lines says nothing if the reason was never logged.
  ASSERT_TRUE(env->gateway->wait_output(reason)) << env->gateway->output();
  // One line in each second the requests took (and one at each end of that time).
  EXPECT_LE(lines() - before, static_cast<std::size_t>(seconds) + 2) << env->gateway->output();
  // Once the second has turned, the next failure's line counts those held back.
  const std::string counted = std::string(reason);
  bool said = false;
  // The loop ends at the first line with a count above zero, or after 30 seconds.
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       !said && std::chrono::steady_clock::now() < until;) {
    // Each round causes a new failure on purpose: the held-back count is written with a later
    // failure's line, so waiting without requests would not bring it out.
    EXPECT_EQ(answer("/wrong-ca"), "502");
    const std::string out = env->gateway->output();
    for (std::size_t at = out.find(counted); at != std::string::npos && !said;
         at = out.find(counted, at + 1)) {
      const std::size_t digit = at + counted.size();
      // A first digit of 1 to 9 means a count above zero: "suppressed=37" passes, "suppressed=0"
      // does not. The size check covers output read just as the line ends at the equals sign.
      said = digit < out.size() && out[digit] >= '1' && out[digit] <= '9';
    }
  }
  EXPECT_TRUE(said) << env->gateway->output();
}

// The policies' statuses towards the Gateway; the Gateway's own client certificate (which the
// backends above were shown) is reported in its ResolvedRefs.
TEST_F(GatewayBackendTls, StatusesOfPoliciesAndOfTheClientCertificate) {
  // Both fields hold status and reason as condition_of writes them, without the message that
  // follows the colon.
  struct PolicyExpect {
    std::string policy;
    std::string accepted;
    std::string resolved;
  };
  // A policy without a usable CA is false in both conditions, and ResolvedRefs tells a missing
  // object or key from an unsupported kind. "a-conflict" shows that the two are independent: it
  // loses to the older policy although its own reference resolves.
  const std::vector<PolicyExpect> table = {
      {"verified", "True Accepted", "True ResolvedRefs"},
      {"system", "True Accepted", "True ResolvedRefs"},
      {"missing-ca", "False NoValidCACertificate", "False InvalidCACertificateRef"},
      {"no-ca-key", "False NoValidCACertificate", "False InvalidCACertificateRef"},
      {"bad-kind", "False NoValidCACertificate", "False InvalidKind"},
      {"conflict", "True Accepted", "True ResolvedRefs"},
      {"a-conflict", "False Conflicted", "True ResolvedRefs"},
  };
  for (const PolicyExpect& e : table) {
    // Policy statuses are not covered by SetUp, so each is awaited before the stored object is
    // read.
    ASSERT_TRUE(wait_patch(env->api, policy_path(e.policy), "ancestors")) << e.policy << "\n"
                                                                          << env->gateway->output();
    const auto stored = env->api.get("backendtlspolicies", "default", e.policy);
    ASSERT_TRUE(stored) << e.policy;
    const auto& ancestors = stored->at("status").at("ancestors").as_array();
    // The route has "gw" as its one parent, so "gw-bad" must not show up as a second ancestor.
    ASSERT_EQ(ancestors.size(), 1u) << e.policy << ": " << json::serialize(*stored);
    const auto& ref = ancestors[0].at("ancestorRef");
    EXPECT_EQ(ref.at("kind").as_string(), "Gateway") << e.policy;
    EXPECT_EQ(ref.at("name").as_string(), "gw") << e.policy;
    EXPECT_EQ(ancestors[0].at("controllerName").as_string(), "morv.dev/gateway-controller");
    const auto& conditions = ancestors[0].at("conditions");
    // One character more than the expected text is taken, and it must be the colon. "False
    // InvalidKind" is 17 characters, so 18 are compared, and a longer reason with the same
    // beginning does not pass.
    EXPECT_EQ(condition_of(conditions, "Accepted").substr(0, e.accepted.size() + 1),
              e.accepted + ":")
        << e.policy << ": " << condition_of(conditions, "Accepted");
    EXPECT_EQ(condition_of(conditions, "ResolvedRefs").substr(0, e.resolved.size() + 1),
              e.resolved + ":")
        << e.policy << ": " << condition_of(conditions, "ResolvedRefs");
  }
  // SetUp waits for "gw" alone, so the status of this Gateway needs its own wait.
  ASSERT_TRUE(wait_gateway_patch(env->api, "default", "gw-bad", "InvalidClientCertificateRef"))
      << env->gateway->output();
  const auto bad = env->api.get("gateways", "default", "gw-bad");
  ASSERT_TRUE(bad);
  // The reference gives just a name; the message shows that it was looked up in the Gateway's own
  // namespace, default.
  EXPECT_EQ(condition_of(bad->at("status").at("conditions"), "ResolvedRefs"),
            "False InvalidClientCertificateRef: Secret default/no-such-secret not found");
  const auto good = env->api.get("gateways", "default", "gw");
  ASSERT_TRUE(good);
  EXPECT_EQ(condition_of(good->at("status").at("conditions"), "ResolvedRefs"),
            "True ResolvedRefs: All references resolved");
  // One port of "gw" serves clients without a valid certificate; "gw-bad" checks none.
  EXPECT_EQ(condition_of(good->at("status").at("conditions"), "InsecureFrontendValidationMode"),
            "True ConfigurationChanged: mode AllowInsecureFallback (tls.frontend.perPort[0]): "
            "clients without a valid certificate are served too");
  // An empty string here means that the condition is absent, not that it is false.
  EXPECT_EQ(condition_of(bad->at("status").at("conditions"), "InsecureFrontendValidationMode"),
            "");
}

// Every row goes through one run of the Python client, which prints one line per row in the order
// of its arguments. The listener conditions are then checked against the same configuration.
TEST_F(GatewayBackendTls, ClientCertificatesAtTheFront) {
  // The rows below keep pointers to these two, so they must live as long as the table.
  const auto own = env->pki.client("front-client");
  const auto foreign = env->stranger.client("foreign-client");
  struct FrontRow {
    std::string what;
    std::uint16_t port;
    std::string version;
    // Null for a client without a certificate, passed to the script as "-".
    const morv_testing::pki::Material* client;
    std::string expected;
  };
  // The TLS version changes how a missing certificate is refused: TLS 1.3 has an alert of its own
  // for it, while 1.2 ends with a general handshake failure. "asked" means that the server sent a
  // certificate request, which the fallback port must do even though it also serves clients that
  // have none to show.
  const std::vector<FrontRow> table = {
      {"valid certificate", env->strict_port, "1.3", &own, "200 asked"},
      {"valid certificate, TLS 1.2", env->strict_port, "1.2", &own, "200 asked"},
      {"certificate of another CA", env->strict_port, "1.3", &foreign,
       "alert TLSV1_ALERT_UNKNOWN_CA"},
      {"certificate of another CA, TLS 1.2", env->strict_port, "1.2", &foreign,
       "alert TLSV1_ALERT_UNKNOWN_CA"},
      {"no certificate", env->strict_port, "1.3", nullptr,
       "alert TLSV13_ALERT_CERTIFICATE_REQUIRED"},
      {"no certificate, TLS 1.2", env->strict_port, "1.2", nullptr,
       "alert SSLV3_ALERT_HANDSHAKE_FAILURE"},
      {"valid certificate, insecure fallback", env->fallback_port, "1.3", &own,
       "200 asked"},
      {"certificate of another CA, insecure fallback", env->fallback_port, "1.3", &foreign,
       "200 asked"},
      {"no certificate, insecure fallback", env->fallback_port, "1.3", nullptr,
       "200 asked"},
  };
  std::vector<std::string> argv{std::string(morv_testing::kPython),
                                env->dir.write("front.py", kFrontClient).string(),
                                env->pki.root().cert.string()};
  std::string expected;
  for (const FrontRow& r : table) {
    // The script steps through its arguments four at a time, so each row must add exactly four,
    // placeholders included.
    argv.insert(argv.end(), {std::to_string(r.port), r.version,
                             r.client != nullptr ? r.client->cert.string() : "-",
                             r.client != nullptr ? r.client->key.string() : "-"});
    expected += r.expected + "\n";
  }
  const auto out = morv_testing::run(argv, {}, 120s).output;
  // Row by row, so that the failing one is named.
  std::istringstream lines(out);
  // `line` is new in each round, so if the client stopped early the remaining rows compare as
  // empty and are reported by name.
  for (const FrontRow& r : table) {
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, r.expected) << r.what;
  }
  // The whole text is compared too, which catches extra output after the last row.
  EXPECT_EQ(out, expected) << env->gateway->output();

  struct ListenerExpect {
    std::string name;
    std::string accepted;
    std::string resolved;
  };
  // A listener whose CA references give nothing usable is refused rather than left to serve
  // without checking clients. An unsupported kind has a reason here that differs from the
  // InvalidKind of a policy.
  const std::vector<ListenerExpect> listeners = {
      {"strict", "True Accepted", "True ResolvedRefs"},
      {"missing", "False NoValidCACertificate", "False InvalidCACertificateRef"},
      {"kind", "False NoValidCACertificate", "False InvalidCACertificateKind"},
  };
  for (const ListenerExpect& l : listeners) {
    const std::string accepted = listener_condition(l.name, "Accepted");
    const std::string resolved = listener_condition(l.name, "ResolvedRefs");
    EXPECT_EQ(accepted.substr(0, l.accepted.size()), l.accepted) << l.name << ": " << accepted;
    EXPECT_EQ(resolved.substr(0, l.resolved.size()), l.resolved) << l.name << ": " << resolved;
    // "strict" needs no check of Programmed, since its rows above were answered with 200.
    if (l.name != "strict") {
      EXPECT_EQ(listener_condition(l.name, "Programmed").substr(0, 5), "False") << l.name;
    }
  }
}

}  // namespace
}  // namespace morv_gateway::gateway_backend_tls_test
