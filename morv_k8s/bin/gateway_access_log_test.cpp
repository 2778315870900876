// The morv-gateway process with --log-format json against the API server double: the access lines
// that raw sockets and curl (HTTP/1.1, HTTP/2 over TLS, a gRPC call) make, each one JSON object
// like the process's own lines, naming the route and rule that answered (routes with and without
// host names, an HTTPRoute and a GRPCRoute on one HTTPS listener), without the query string
// unless a TrafficPolicy keeps it, with bytes that are not UTF-8 escaped, and with the requests
// refused while their head was read. An absolute-form target is routed by its authority.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testing/kube_api/server.hpp"
#include "testing/pki.hpp"
#include "testing/process.hpp"
#include "testing/raw_client.hpp"
#include "testing/support/gateway_process_test_support.hpp"
#include "testing/support/reserved_port.hpp"

namespace morv_gateway::gateway_access_log_test {
namespace {

// Answers every request with its target and the Host it was sent; prints "port N" once it
// serves.
constexpr std::string_view kHostEcho = R"PY(
import http.server
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        left = int(self.headers.get("Content-Length", "0"))
        if left:
            self.rfile.read(left)
        body = ("%s host=%s\n" % (self.path, self.headers.get("Host"))).encode("utf-8", "replace")
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_POST = do_GET
    def log_message(self, *args):
        pass
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
print("port", s.server_address[1], flush=True)
s.serve_forever()
)PY";

json::object access_path_rule(std::string_view name, std::string_view prefix) {
  json::object rule{
      {"matches", json::array{json::object{{"path", {{"type", "PathPrefix"}, {"value", prefix}}}}}},
      {"backendRefs", json::array{json::object{{"name", "web"}, {"port", 80}}}}};
  if (!name.empty()) rule["name"] = name;
  return rule;
}

json::object route(std::string_view kind_plural_name, json::array hostnames, json::array rules) {
  return json::object{{"metadata", meta("default", kind_plural_name)},
                      {"spec",
                       {{"parentRefs", json::array{json::object{{"name", "gw"}}}},
                        {"hostnames", std::move(hostnames)},
                        {"rules", std::move(rules)}}}};
}

class GatewayAccessLog : public ::testing::Test {
 protected:
  static constexpr int kManyHosts = 60;

  static void SetUpTestSuite() { fixture = new Fixture(); }
  static void TearDownTestSuite() {
    delete fixture;
    fixture = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(fixture->serving) << output(); }

  struct Fixture {
    Fixture() {
      backend.emplace(
          Child::spawn({std::string(morv_testing::kPython), "-c", std::string(kHostEcho)}));
      if (const auto listed = backend->wait_line("port ")) backend_port = std::stoi(*listed);
      if (backend_port == 0) return;
      add_gateway(
          api, gateway_object("default", "gw",
                              {{"http", port, "HTTP", ""}, {"https", tls_port, "HTTPS", "site"}}));
      add_tls_secret(api, "site", pki.server("site", {"named.example", "rpc.example"}));
      add_web_service(api, backend_port);
      api.upsert("httproutes", route("plain", {}, json::array{access_path_rule("all", "/")}));
      api.upsert("httproutes", route("named", json::array{"named.example"},
                                     json::array{access_path_rule("", "/a"), access_path_rule("bee", "/b")}));
      // Many routes of one host name each on the port: a request is logged under its own.
      for (int h = 0; h < kManyHosts; ++h) {
        api.upsert("httproutes",
                   route("many-" + std::to_string(h),
                         json::array{json::string("h" + std::to_string(h) + ".many.example")},
                         json::array{access_path_rule("", "/")}));
      }
      api.upsert(
          "grpcroutes",
          route("rpc", json::array{"rpc.example"},
                json::array{json::object{
                    {"matches", json::array{json::object{{"method", {{"service", "pkg.Echo"}}}}}},
                    {"backendRefs", json::array{json::object{{"name", "web"}, {"port", 80}}}}}}));
      // The HTTPS listener keeps the query string; the format follows --log-format.
      api.upsert(
          "trafficpolicies",
          json::object{
              {"metadata", meta("default", "keep-query")},
              {"spec",
               {{"targetRefs", json::array{json::object{{"group", "gateway.networking.k8s.io"},
                                                        {"kind", "Gateway"},
                                                        {"name", "gw"},
                                                        {"sectionName", "https"}}}},
                {"accessLog", {{"query", "Keep"}}}}}});
      gateway.emplace(spawn_gateway(dir, api, dir.path() / "certs", {"--log-format", "json"}));
      serving = wait_gateway_patch(api, "default", "gw", kProgrammedTrue) &&
                wait_patch(api,
                           "/apis/gateway.morv.dev/v1alpha1/namespaces/default/trafficpolicies/"
                           "keep-query/status",
                           R"("reason":"Accepted","status":"True")") &&
                morv_testing::wait_port(port, 60s) && morv_testing::wait_port(tls_port, 60s);
    }

    TempDir dir;
    const morv_testing::pki::Pki pki;
    int backend_port = 0;
    std::optional<Child> backend;
    ApiServer api;
    const std::uint16_t port = morv_testing::reserved_port();
    const std::uint16_t tls_port = morv_testing::reserved_port();
    std::optional<Child> gateway;
    bool serving = false;
  };
  static inline Fixture* fixture = nullptr;

  static std::string output() { return fixture->gateway ? fixture->gateway->output() : ""; }

  // The access line whose text holds `marker`, once it is written; null when none comes.
  static json::value line_with(std::string_view marker) {
    if (!fixture->gateway->wait_output(marker)) return nullptr;
    const std::string out = output();
    const std::size_t at = out.find(marker);
    const std::size_t begin = out.rfind('\n', at) + 1;
    boost::system::error_code ec;
    json::value line = json::parse(out.substr(begin, out.find('\n', at) - begin), ec);
    if (ec) return json::string("not JSON: " + out.substr(begin, out.find('\n', at) - begin));
    return line;
  }

  // The members of a line that tell where the request went.
  static std::string where(const json::value& line) {
    if (!line.is_object()) return json::serialize(line);
    const json::object& o = line.as_object();
    std::string out;
    for (std::string_view key : {"path", "host", "status", "route", "rule"}) {
      const json::value* v = o.if_contains(key);
      out += std::string(key) + "=" +
             (v == nullptr     ? std::string("(none)")
              : v->is_string() ? std::string(v->as_string())
                               : json::serialize(*v)) +
             " ";
    }
    return out;
  }
};

TEST_F(GatewayAccessLog, LinesNameTheRuleThatAnsweredAndAreJsonWithoutQueries) {
  struct Case {
    std::string_view name;
    std::string request;
    // Unique in the line: where its path starts.
    std::string marker;
    std::string want;
  };
  const std::string close = "Connection: close\r\n\r\n";
  const std::vector<Case> cases = {
      {"route with host names, query left out",
       "GET /a/one?password=hunter2 HTTP/1.1\r\nHost: named.example\r\n" + close,
       R"("path":"/a/one)",
       "path=/a/one host=named.example status=200 route=default/named rule=0 "},
      {"named rule", "GET /b/two HTTP/1.1\r\nHost: named.example\r\n" + close, R"("path":"/b/two)",
       "path=/b/two host=named.example status=200 route=default/named rule=bee "},
      {"last of many routes with one host name each",
       "GET /many HTTP/1.1\r\nHost: h59.many.example\r\n" + close, R"("path":"/many)",
       "path=/many host=h59.many.example status=200 route=default/many-59 rule=0 "},
      {"route without host names", "GET /a/three HTTP/1.1\r\nHost: other.example\r\n" + close,
       R"("path":"/a/three)",
       "path=/a/three host=other.example status=200 route=default/plain rule=all "},
      // The authority of the target wins over the Host field.
      {"absolute form",
       "GET http://named.example/b/four HTTP/1.1\r\nHost: other.example\r\n" + close,
       R"("path":"/b/four)",
       "path=/b/four host=named.example status=200 route=default/named rule=bee "},
      {"bytes that are not UTF-8",
       "GET /a/five\xFF\xC3 HTTP/1.1\r\nHost: named.example\r\n" + close, R"("path":"/a/five)",
       "path=/a/five\\xFF\\xC3 host=named.example status=200 route=default/named rule=0 "},
      // Refused while the head was read: logged with what the request line shows.
      {"control byte in the target", "GET /six\x01 HTTP/1.1\r\nHost: a\r\n\r\n", R"("path":"/six)",
       "path=/six\x01 host= status=400 route=- rule=- "},
      {"field line without a colon", "GET /seven HTTP/1.1\r\nHost: a\r\nno colon\r\n\r\n",
       R"("path":"/seven)", "path=/seven host= status=400 route=- rule=- "},
      {"target too long", "GET /eight/" + std::string(70'000, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n",
       R"("path":"/eight/)",
       "path=/eight/" + std::string(4096 - 7, 'a') + " host= status=414 route=- rule=- "},
      {"header fields too large",
       "GET /nine HTTP/1.1\r\nHost: a\r\nx: " + std::string(420'000, 'b') + "\r\n\r\n",
       R"("path":"/nine)", "path=/nine host= status=431 route=- rule=- "},
  };
  for (const Case& c : cases) {
    morv_testing::RawClient client(fixture->port);
    client.send(c.request);
    const std::string answer = client.read_to_close(30s);
    EXPECT_EQ(where(line_with(c.marker)), c.want) << c.name << "\n" << answer;
    if (c.name == "absolute form") {
      // The backend is sent the authority as Host.
      EXPECT_NE(answer.find("/b/four host=named.example\n"), std::string::npos) << answer;
    }
  }

  // HTTP/2 over TLS: an HTTPRoute with the listener's policy keeping the query, and a gRPC call
  // through the GRPCRoute beside it (which fails at the HTTP/1 backend: it is logged all the
  // same).
  const std::string tls = std::to_string(fixture->tls_port);
  for (const std::string name : {"named.example", "rpc.example"}) {
    const std::string target = name == "rpc.example" ? "/pkg.Echo/Ten" : "/a/ten?keep=yes";
    std::vector<std::string> argv = {"curl",
                                     "-sk",
                                     "--http2",
                                     "--max-time",
                                     "20",
                                     "--resolve",
                                     name + ":" + tls + ":127.0.0.1",
                                     "-o",
                                     "/dev/null"};
    if (name == "rpc.example") {
      argv.insert(argv.end(), {"-H", "content-type: application/grpc", "-H", "te: trailers",
                               "--data-binary", ""});
    }
    argv.push_back("https://" + name + ":" + tls + target);
    morv_testing::run(argv);
  }
  EXPECT_EQ(where(line_with(R"("path":"/a/ten)")),
            "path=/a/ten?keep=yes host=named.example status=200 route=default/named rule=0 ");
  const json::value rpc = line_with(R"("path":"/pkg.Echo/Ten)");
  ASSERT_TRUE(rpc.is_object()) << rpc << output();

  // Every line of standard output is one JSON object, access lines and the process's own.
  const std::string out = output();
  std::size_t lines = 0;
  for (std::size_t at = 0, end = out.find('\n'); end != std::string::npos;
       at = end + 1, end = out.find('\n', at)) {
    boost::system::error_code ec;
    const json::value line = json::parse(out.substr(at, end - at), ec);
    EXPECT_TRUE(!ec && line.is_object()) << out.substr(at, std::min<std::size_t>(end - at, 300));
    ++lines;
  }
  EXPECT_GT(lines, cases.size());
  EXPECT_EQ(out.find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace morv_gateway::gateway_access_log_test
