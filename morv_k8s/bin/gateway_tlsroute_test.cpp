// The morv-gateway process against the API server double, with TLSRoutes on TLS listeners and
// real TLS peers on 127.0.0.1: Python ssl servers of the test PKI behind passthrough listeners
// (the client verifies their certificates, which the gateway never holds), a plain backend behind
// a terminating listener and behind a passthrough listener for the half close, and a Python ssl
// client. One gateway serves every case: routing by server name (exact, wildcard, none,
// unknown, refused with an alert by both kinds of listener), weights, ReferenceGrant, refused
// shares, ALPN offered to a terminating listener, and the route and listener statuses.
#include <gtest/gtest.h>

#include <algorithm>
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

namespace morv_gateway::gateway_tlsroute_test {
namespace {

using morv_testing::kSniEchoBackend;

// A plain TCP server: answers "pong N" to each "ping" line (N: the bytes it has read), and
// "eof N" once the client has ended its stream, then closes.
constexpr std::string_view kByteCountBackend = R"PY(
import socket, threading
srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen(64)
print("port", srv.getsockname()[1], flush=True)
def serve(conn):
    total, buf = 0, b""
    while True:
        data = conn.recv(65536)
        if not data:
            conn.sendall(b"eof %d\n" % total)
            conn.close()
            return
        total += len(data)
        buf += data
        while b"ping\n" in buf:
            buf = buf.split(b"ping\n", 1)[1]
            conn.sendall(b"pong %d\n" % total)
while True:
    conn, _ = srv.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
)PY";

// The client: argv[1] the passthrough port, argv[2] the terminating port, argv[3] the root CA.
// Prints one line per case.
constexpr std::string_view kTlsRouteClient = R"PY(
import socket, ssl, sys
pass_port, term_port, cafile = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
def context(verify):
    ctx = ssl.create_default_context(cafile=cafile)
    if not verify:
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
    return ctx
def ask(port, sni, verify=False, line="hi", alpn=None):
    raw = socket.create_connection(("127.0.0.1", port), timeout=20)
    try:
        ctx = context(verify)
        if alpn:
            ctx.set_alpn_protocols(alpn)
        s = ctx.wrap_socket(raw, server_hostname=sni)
        s.sendall(line.encode() + b"\n")
        got = s.makefile("rb").readline().decode().strip()
        if alpn:
            got += " alpn=%s" % s.selected_alpn_protocol()
        s.close()
        return got or "closed"
    except ssl.SSLEOFError:
        return "closed"
    except ssl.SSLError as e:
        # A connection closed in the handshake has no TLS reason.
        return "tls error " + e.reason if e.reason else "closed"
    except OSError:
        return "closed"
    finally:
        raw.close()
for sni, verify in [("alpha.test", True), ("a.wild.test", True), ("deep.a.wild.test", False),
                    ("x.narrow.test", False), ("nope.test", False), (None, False),
                    ("granted.test", False), ("denied.test", False)]:
    print(sni, "->", ask(pass_port, sni, verify))
seen = [ask(pass_port, "weights.test").split(" ")[0] for _ in range(8)]
print("weights alpha=%d beta=%d" % (seen.count("alpha"), seen.count("beta")))
# A ClientHello of a real TLS client, then plain bytes: the backend gets them as they are, and
# the end of the client's stream while it still reads.
out, inc = ssl.MemoryBIO(), ssl.MemoryBIO()
hello_obj = context(False).wrap_bio(inc, out, server_hostname="raw.test")
try:
    hello_obj.do_handshake()
except ssl.SSLWantReadError:
    pass
hello = out.read()
s = socket.create_connection(("127.0.0.1", pass_port), timeout=20)
s.sendall(hello + b"ping\n")
f = s.makefile("rb")
word, n = f.readline().split()
print("raw", word.decode(), int(n) - len(hello))
s.shutdown(socket.SHUT_WR)
word, n = f.readline().split()
print("raw", word.decode(), int(n) - len(hello), "then", f.read() or b"end of stream")
s.close()
print("term.test ->", ask(term_port, "term.test", True, "ping"))
for sni in ["other.test", None]:
    print("terminated", sni, "->", ask(term_port, sni, False, "ping"))
# The terminating listener offers no protocol: a client's list is ignored, none is agreed.
for alpn in [["h2"], ["foo", "http/1.1"]]:
    print("terminated alpn", ",".join(alpn), "->", ask(term_port, "term.test", True, "ping", alpn))
)PY";

// Asks the passthrough port argv[1] for a.wild.test until the answer comes from alpha (for at
// most a minute); prints the last answer.
constexpr std::string_view kMovedClient = R"PY(
import socket, ssl, sys, time
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
deadline = time.monotonic() + 60
while True:
    with socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20) as raw:
        s = ctx.wrap_socket(raw, server_hostname="a.wild.test")
        s.sendall(b"hi\n")
        got = s.makefile("rb").readline().decode().strip()
    if got.startswith("alpha") or time.monotonic() > deadline:
        print(got)
        break
    time.sleep(0.05)
)PY";

// A Python server of the test; `port` is the port it printed, 0 when it never started.
Child spawn_stream_peer(const TempDir& dir, std::string_view name, std::string_view script,
                        std::vector<std::string> args, int& port) {
  std::vector<std::string> argv = {std::string(morv_testing::kPython),
                                   dir.write(name, script).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  Child peer = Child::spawn(std::move(argv));
  if (const auto line = peer.wait_line("port ")) port = std::stoi(*line);
  return peer;
}

// The Service `ns`/`name` with port 443 to 127.0.0.1:`backend_port`.
void add_tls_service(ApiServer& api, std::string_view ns, std::string_view name, int backend_port) {
  api.upsert("services",
             json::object{
                 {"metadata", meta(ns, name)},
                 {"spec", {{"ports", json::array{json::object{{"name", "tls"}, {"port", 443}}}}}}});
  api.upsert(
      "endpointslices",
      json::object{{"metadata",
                    {{"name", std::string(name) + "-1"},
                     {"namespace", ns},
                     {"labels", {{"kubernetes.io/service-name", name}}}}},
                   {"addressType", "IPv4"},
                   {"endpoints", json::array{json::object{{"addresses", json::array{"127.0.0.1"}},
                                                          {"conditions", {{"ready", true}}}}}},
                   {"ports", json::array{json::object{{"name", "tls"}, {"port", backend_port}}}}});
}

// The TLSRoute default/`name` on the listener `section` of default/gw.
json::object tls_route_object(std::string_view name, std::string_view section,
                              std::vector<std::string> hostnames, json::array backends) {
  json::array names;
  for (const auto& h : hostnames) names.push_back(json::string(h));
  return json::object{
      {"metadata", meta("default", name)},
      {"spec",
       {{"parentRefs", json::array{json::object{{"name", "gw"}, {"sectionName", section}}}},
        {"hostnames", std::move(names)},
        {"rules", json::array{json::object{{"backendRefs", std::move(backends)}}}}}}};
}

json::object backend_ref(std::string_view name, int weight = 1, std::string_view ns = "") {
  json::object ref{{"name", name}, {"port", 443}, {"weight", weight}};
  if (!ns.empty()) ref["namespace"] = ns;
  return ref;
}

class GatewayTlsRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto alpha_cert = pki.server("alpha", {"alpha.test"});
    const auto beta_cert = pki.server("beta", {"*.wild.test"});
    alpha.emplace(spawn_stream_peer(dir, "tls_backend.py", kSniEchoBackend,
                                    {"alpha", alpha_cert.cert.string(), alpha_cert.key.string()},
                                    alpha_port));
    ASSERT_NE(alpha_port, 0) << alpha->output();
    beta.emplace(spawn_stream_peer(dir, "tls_backend.py", kSniEchoBackend,
                                   {"beta", beta_cert.cert.string(), beta_cert.key.string()},
                                   beta_port));
    ASSERT_NE(beta_port, 0) << beta->output();
    raw.emplace(spawn_stream_peer(dir, "raw_backend.py", kByteCountBackend, {}, raw_port));
    ASSERT_NE(raw_port, 0) << raw->output();

    const auto pass = [](std::string_view name, std::uint16_t port) {
      return json::object{
          {"name", name}, {"port", port}, {"protocol", "TLS"}, {"tls", {{"mode", "Passthrough"}}}};
    };
    const json::object term_tls{{"mode", "Terminate"},
                                {"certificateRefs", json::array{json::object{{"name", "term"}}}}};
    json::object narrow = pass("narrow", pass_port);
    narrow["hostname"] = "*.narrow.test";
    json::object bad_kinds = pass("badkinds", kinds_port);
    bad_kinds["allowedRoutes"] = json::object{{"kinds", json::array{{{"kind", "HTTPRoute"}}}}};
    json::array listeners{
        pass("pass", pass_port),
        std::move(narrow),
        json::object{{"name", "term"}, {"port", term_port}, {"protocol", "TLS"}, {"tls", term_tls}},
        json::object{{"name", "http"}, {"port", http_port}, {"protocol", "HTTP"}},
        std::move(bad_kinds),
        json::object{{"name", "mix-https"},
                     {"port", mix_port},
                     {"protocol", "HTTPS"},
                     {"tls", {{"certificateRefs", json::array{{{"name", "term"}}}}}}},
        pass("mix-tls", mix_port)};
    add_gateway(api,
                json::object{
                    {"metadata", meta("default", "gw")},
                    {"spec", {{"gatewayClassName", "morv"}, {"listeners", std::move(listeners)}}}});
    add_tls_secret(api, "term", pki.server("term", {"term.test"}));
    api.upsert("namespaces", json::object{{"metadata", meta("", "other")}});
    add_tls_service(api, "default", "alpha", alpha_port);
    add_tls_service(api, "default", "beta", beta_port);
    add_tls_service(api, "default", "raw", raw_port);
    add_tls_service(api, "other", "alpha", alpha_port);
    add_tls_service(api, "other", "hidden", alpha_port);
    // Lets TLSRoutes of default reach other/alpha, and nothing else.
    api.upsert("referencegrants",
               json::parse(R"({"metadata":{"name":"tls","namespace":"other"},"spec":{
                   "from":[{"group":"gateway.networking.k8s.io","kind":"TLSRoute",
                            "namespace":"default"}],
                   "to":[{"group":"","kind":"Service","name":"alpha"}]}})")
                   .as_object());

    const auto upsert = [&](json::object route) { api.upsert("tlsroutes", std::move(route)); };
    upsert(tls_route_object("alpha", "pass", {"alpha.test"}, {backend_ref("alpha")}));
    upsert(tls_route_object("wild", "pass", {"*.wild.test"}, {backend_ref("beta")}));
    upsert(tls_route_object("narrow", "narrow", {"x.narrow.test"}, {backend_ref("alpha")}));
    upsert(tls_route_object("miss", "narrow", {"other.test"}, {backend_ref("alpha")}));
    upsert(tls_route_object("weights", "pass", {"weights.test"},
                            {backend_ref("alpha", 3), backend_ref("beta")}));
    upsert(
        tls_route_object("granted", "pass", {"granted.test"}, {backend_ref("alpha", 1, "other")}));
    upsert(
        tls_route_object("denied", "pass", {"denied.test"}, {backend_ref("hidden", 1, "other")}));
    upsert(tls_route_object("raw", "pass", {"raw.test"}, {backend_ref("raw")}));
    upsert(tls_route_object("term", "term", {"term.test"}, {backend_ref("raw")}));
    upsert(tls_route_object("on-http", "http", {"alpha.test"}, {backend_ref("alpha")}));
    // An HTTPRoute on a TLS listener.
    api.upsert("httproutes", json::parse(R"({"metadata":{"name":"h","namespace":"default"},"spec":{
                   "parentRefs":[{"name":"gw","sectionName":"pass"}],
                   "rules":[{"backendRefs":[{"name":"alpha","port":443}]}]}})")
                                 .as_object());

    // One data-plane thread: each thread balances its own connections, so that the weighted
    // split of a few connections is exact only on one.
    gateway.emplace(spawn_gateway(dir, api, dir.path() / "certs", {"--data-plane-threads", "1"}));
    ASSERT_TRUE(wait_patch(api, route_path("on-http"), "NotAllowedByListeners"))
        << gateway->output();
    ASSERT_TRUE(morv_testing::wait_port(pass_port, 60s)) << gateway->output();
    ASSERT_TRUE(morv_testing::wait_port(term_port, 60s)) << gateway->output();
  }

  static std::string route_path(std::string_view name) {
    return "/apis/gateway.networking.k8s.io/v1/namespaces/default/tlsroutes/" + std::string(name) +
           "/status";
  }

  // "Accepted" and "ResolvedRefs" of the route's one parent, as condition_of gives them.
  std::string route_conditions(std::string_view kind, std::string_view name) {
    const auto route = api.get(kind, "default", name);
    if (!route || !route->contains("status")) return "no status";
    const auto& conditions = route->at("status").at("parents").at(0).at("conditions");
    return condition_of(conditions, "Accepted") + " | " + condition_of(conditions, "ResolvedRefs");
  }

  TempDir dir;
  const morv_testing::pki::Pki pki;
  ApiServer api;
  const std::uint16_t pass_port = morv_testing::reserved_port();
  const std::uint16_t term_port = morv_testing::reserved_port();
  const std::uint16_t http_port = morv_testing::reserved_port();
  const std::uint16_t kinds_port = morv_testing::reserved_port();
  const std::uint16_t mix_port = morv_testing::reserved_port();
  int alpha_port = 0;
  int beta_port = 0;
  int raw_port = 0;
  std::optional<Child> alpha;
  std::optional<Child> beta;
  std::optional<Child> raw;
  std::optional<Child> gateway;
};

TEST_F(GatewayTlsRoutes, ConnectionsGoWhereTheirServerNameLeadsAndStatusesSaySo) {
  const auto out = morv_testing::run(
      {std::string(morv_testing::kPython), dir.write("client.py", kTlsRouteClient).string(),
       std::to_string(pass_port), std::to_string(term_port), pki.root().cert.string()},
      {}, 120s);
  EXPECT_EQ(out.output,
            "alpha.test -> alpha sni=alpha.test hi\n"
            "a.wild.test -> beta sni=a.wild.test hi\n"
            "deep.a.wild.test -> beta sni=deep.a.wild.test hi\n"
            "x.narrow.test -> alpha sni=x.narrow.test hi\n"
            // A server name no route takes, or none: closed without a word.
            "nope.test -> closed\n"
            "None -> closed\n"
            "granted.test -> alpha sni=granted.test hi\n"
            // A reference without a ReferenceGrant takes its weight's share of the connections,
            // here all of them, which are closed.
            "denied.test -> closed\n"
            "weights alpha=6 beta=2\n"
            "raw pong 5\n"
            "raw eof 5 then b'end of stream'\n"
            // Terminated with the listener's certificate: the backend reads the plain bytes.
            "term.test -> pong 5\n"
            // A server name no route takes, or none, on a terminating listener: refused in the
            // handshake, as by a passthrough listener.
            "terminated other.test -> tls error TLSV1_UNRECOGNIZED_NAME\n"
            "terminated None -> tls error TLSV1_UNRECOGNIZED_NAME\n"
            "terminated alpn h2 -> pong 5 alpn=None\n"
            "terminated alpn foo,http/1.1 -> pong 5 alpn=None\n")
      << gateway->output();

  ASSERT_TRUE(wait_patch(api, route_path("denied"), "RefNotPermitted")) << gateway->output();
  ASSERT_TRUE(wait_patch(api, route_path("miss"), "NoMatchingListenerHostname"))
      << gateway->output();
  struct Row {
    std::string_view kind;
    std::string_view name;
    std::string want;
  };
  const Row rows[] = {
      {"tlsroutes", "alpha", "True Accepted: Route accepted | True ResolvedRefs: "},
      {"tlsroutes", "granted", "True Accepted: Route accepted | True ResolvedRefs: "},
      {"tlsroutes", "denied",
       "True Accepted: Route accepted | False RefNotPermitted: backendRef other/hidden is in "
       "another namespace and no ReferenceGrant permits it"},
      {"tlsroutes", "miss",
       "False NoMatchingListenerHostname: no listener this parentRef selects takes this TLSRoute: "
       "listener \"narrow\" takes hostname \"*.narrow.test\" only, which no hostname of this "
       "route matches | True ResolvedRefs: "},
      {"tlsroutes", "on-http",
       "False NotAllowedByListeners: no listener this parentRef selects takes this TLSRoute: "
       "listener \"http\" takes HTTPRoute and GRPCRoute only | True ResolvedRefs: "},
      {"httproutes", "h",
       "False NotAllowedByListeners: no listener this parentRef selects takes this HTTPRoute: "
       "listener \"pass\" takes TLSRoute only | True ResolvedRefs: "},
  };
  ASSERT_TRUE(
      wait_patch(api, "/apis/gateway.networking.k8s.io/v1/namespaces/default/httproutes/h/status",
                 "NotAllowedByListeners"))
      << gateway->output();
  for (const Row& row : rows) {
    EXPECT_EQ(route_conditions(row.kind, row.name), row.want) << row.name;
  }

  ASSERT_TRUE(wait_gateway_patch(api, "default", "gw", kProgrammedTrue)) << gateway->output();
  const auto gw = api.get("gateways", "default", "gw");
  ASSERT_TRUE(gw);
  std::vector<std::string> listeners;
  for (const auto& l : gw->at("status").at("listeners").as_array()) {
    std::string kinds;
    for (const auto& k : l.at("supportedKinds").as_array()) {
      kinds += std::string(k.at("kind").as_string()) + " ";
    }
    const auto& c = l.at("conditions");
    // Status and reason of each condition.
    const auto verdict = [&](std::string_view type) {
      const std::string text = condition_of(c, type);
      return text.substr(0, text.find(':'));
    };
    listeners.push_back(std::string(l.at("name").as_string()) + ": " + kinds +
                        std::to_string(l.at("attachedRoutes").as_int64()) + " | " +
                        verdict("Accepted") + " | " + verdict("Programmed") + " | " +
                        verdict("Conflicted"));
  }
  // The status lists the listeners port by port; the ports are free ones, in no fixed order.
  std::ranges::sort(listeners);
  EXPECT_EQ(listeners,
            (std::vector<std::string>{
                "badkinds: 0 | False InvalidRouteKinds | False Invalid | False NoConflicts",
                "http: HTTPRoute GRPCRoute 0 | True Accepted | True Programmed | False NoConflicts",
                // HTTPS and passed-through TLS share a port by server name, which these two,
                // both without hostname, cannot tell apart.
                "mix-https: HTTPRoute GRPCRoute 0 | True Accepted | False Invalid | True "
                "HostnameConflict",
                "mix-tls: TLSRoute 0 | True Accepted | False Invalid | True HostnameConflict",
                "narrow: TLSRoute 1 | True Accepted | True Programmed | False NoConflicts",
                "pass: TLSRoute 6 | True Accepted | True Programmed | False NoConflicts",
                "term: TLSRoute 1 | True Accepted | True Programmed | False NoConflicts",
            }))
      << gateway->output();

  // An endpoint change reaches the running data plane: beta's Service now leads to alpha.
  add_tls_service(api, "default", "beta", alpha_port);
  const auto moved =
      morv_testing::run({std::string(morv_testing::kPython),
                         dir.write("moved.py", kMovedClient).string(), std::to_string(pass_port)},
                        {}, 90s);
  EXPECT_EQ(moved.output, "alpha sni=a.wild.test hi\n") << gateway->output();
  EXPECT_FALSE(gateway->exited()) << gateway->output();
}

}  // namespace
}  // namespace morv_gateway::gateway_tlsroute_test
