// The morv-gateway process against the API server double, for behaviours beyond the core of the
// Gateway API: HTTP/2 to clients on HTTPS listeners, the timeouts of route rules, the CORS
// filter and listeners that share a port.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <string>
#include <vector>

#include "testing/kube_api/server.hpp"
#include "testing/pki.hpp"
#include "testing/process.hpp"
#include "testing/support/gateway_process_test_support.hpp"
#include "testing/support/reserved_port.hpp"

namespace morv_gateway::gateway_extended_test {
namespace {

json::object route_with_rules(std::string_view name, json::array rules) {
  return json::object{
      {"metadata", meta("default", name)},
      {"spec",
       {{"parentRefs", json::array{json::object{{"name", "gw"}}}}, {"rules", std::move(rules)}}}};
}

// Waits until a status patch of the HTTPRoute default/`name` holds `text`.
bool wait_route_patch(const ApiServer& api, std::string_view name, std::string_view text) {
  return wait_patch(api,
                    "/apis/gateway.networking.k8s.io/v1/namespaces/default/httproutes/" +
                        std::string(name) + "/status",
                    text);
}

// The namespace default, the Gateway default/`gateway` and the Service web of `backend_port`.
void add_gateway_and_web(ApiServer& api, json::object gateway, int backend_port) {
  add_gateway(api, std::move(gateway));
  add_web_service(api, backend_port);
}

// The gateway process; `serving` says whether it programmed the Gateway gw and listens on `port`.
Child spawn_serving(const TempDir& dir, const ApiServer& api, std::uint16_t port, bool& serving) {
  Child gateway = spawn_gateway(dir, api, dir.path() / "certs");
  serving = wait_gateway_patch(api, "default", "gw", kProgrammedTrue) &&
            morv_testing::wait_port(port, 60s);
  return gateway;
}

TEST(GatewayExtended, HttpsListenersOfferHttp2AndHttp11) {
  TempDir dir;
  dir.write("site/page.txt", "hello\n");
  int backend_port = 0;
  Child backend = serve_files(dir.path() / "site", backend_port);
  ASSERT_NE(backend_port, 0) << backend.output();
  const morv_testing::pki::Pki pki;
  const auto cert = pki.server("site", {"site.test"});

  ApiServer api;
  const std::uint16_t port = morv_testing::reserved_port();
  // The listener's hostname makes its routes test the Host, which HTTP/2 sends as :authority.
  json::object gw = gateway_object("default", "gw", {{"https", port, "HTTPS", "tls"}});
  gw["spec"].as_object()["listeners"].as_array()[0].as_object()["hostname"] = "site.test";
  add_gateway_and_web(api, std::move(gw), backend_port);
  add_tls_secret(api, "default", "tls", cert.cert_pem, cert.key_pem);
  api.upsert("httproutes",
             route_with_rules(
                 "web", json::array{json::parse(R"({"backendRefs":[{"name":"web","port":80}]})")}));

  bool serving = false;
  Child gateway = spawn_serving(dir, api, port, serving);
  ASSERT_TRUE(serving) << gateway.output();

  // "<HTTP version> <status> <body>" of a GET of /page.txt with curl's `version` option.
  const auto fetch = [&](std::string_view version) {
    const std::string at = "site.test:" + std::to_string(port);
    return morv_testing::run({"curl", "-sS", "--max-time", "20", std::string(version), "--cacert",
                              pki.root().cert.string(), "--resolve", at + ":127.0.0.1", "-w",
                              "%{http_version} %{http_code} ", "-o", "-",
                              "https://" + at + "/page.txt"})
        .output;
  };
  EXPECT_EQ(fetch("--http2"), "hello\n2 200 ") << gateway.output();
  EXPECT_EQ(fetch("--http1.1"), "hello\n1.1 200 ") << gateway.output();
  EXPECT_FALSE(gateway.exited()) << gateway.output();
}

// A backend that answers /fast at once, /late after 900 ms, holds /slow requests without ever
// answering, and answers /drip with a head and then a byte of its body every 200 ms, never all.
constexpr std::string_view kHoldingBackend = R"(
import http.server, threading, time
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path.startswith('/slow'):
            threading.Event().wait()
        if self.path.startswith('/late'):
            time.sleep(0.9)
        if self.path.startswith('/drip'):
            self.send_response(200)
            self.send_header('Content-Length', '100000')
            self.end_headers()
            try:
                while True:
                    self.wfile.write(b'x')
                    time.sleep(0.2)
            except OSError:
                return
        self.send_response(200)
        self.send_header('Content-Length', '5')
        self.end_headers()
        self.wfile.write(b'fast\n')
    def log_message(self, *args):
        pass
s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)
s.daemon_threads = True
print('Serving HTTP on 127.0.0.1 port', s.server_address[1], flush=True)
s.serve_forever()
)";

TEST(GatewayExtended, RuleTimeoutsBoundTheRequestAndEachAttemptAndInvalidOnesDropTheRule) {
  TempDir dir;
  const auto script = dir.write("backend.py", std::string(kHoldingBackend));
  Child backend = Child::spawn({std::string(morv_testing::kPython), "-u", script.string()});
  int backend_port = 0;
  if (const auto serving = backend.wait_line("Serving HTTP on 127.0.0.1 port ")) {
    backend_port = std::stoi(*serving);
  }
  ASSERT_NE(backend_port, 0) << backend.output();

  ApiServer api;
  const std::uint16_t port = morv_testing::reserved_port();
  const std::uint16_t tls_port = morv_testing::reserved_port();
  add_gateway_and_web(
      api,
      gateway_object("default", "gw",
                     {{"http", port, "HTTP", ""}, {"https", tls_port, "HTTPS", "tls"}}),
      backend_port);
  const morv_testing::pki::Pki pki;
  const morv_testing::pki::Material site = pki.server("site", {"site.test"});
  add_tls_secret(api, "default", "tls", site.cert_pem, site.key_pem);
  json::array rules;
  for (std::string_view r : {
           R"({"matches":[{"path":{"value":"/slow/request"}}],"timeouts":{"request":"1s"},
               "backendRefs":[{"name":"web","port":80}]})",
           R"({"matches":[{"path":{"value":"/slow/attempt"}}],
               "timeouts":{"request":"30s","backendRequest":"500ms"},
               "backendRefs":[{"name":"web","port":80}]})",
           R"({"matches":[{"path":{"value":"/fast"}}],"timeouts":{"request":"10s"},
               "backendRefs":[{"name":"web","port":80}]})",
           R"({"matches":[{"path":{"value":"/slow/invalid"}}],"timeouts":{"request":"1 s"},
               "backendRefs":[{"name":"web","port":80}]})",
           R"({"matches":[{"path":{"value":"/late/attempt"}}],
               "timeouts":{"request":"20s","backendRequest":"300ms"},
               "backendRefs":[{"name":"web","port":80}]})",
           R"({"matches":[{"path":{"value":"/late/request"}}],"timeouts":{"request":"20s"},
               "backendRefs":[{"name":"web","port":80}]})",
           R"({"matches":[{"path":{"value":"/drip"}}],"timeouts":{"request":"1s"},
               "backendRefs":[{"name":"web","port":80}]})",
       }) {
    rules.push_back(json::parse(r));
  }
  api.upsert("httproutes", route_with_rules("timed", std::move(rules)));

  bool serving = false;
  Child gateway = spawn_serving(dir, api, port, serving);
  ASSERT_TRUE(serving) << gateway.output();

  // The status of a GET; curl gives up after 25 s, far past the timeouts.
  const auto answer = [&](std::string_view target) {
    return morv_testing::run({"curl", "-sS", "--max-time", "25", "-o", "/dev/null", "-w",
                              "%{http_code}",
                              "http://127.0.0.1:" + std::to_string(port) + std::string(target)})
        .output;
  };
  EXPECT_EQ(answer("/fast"), "200");
  EXPECT_EQ(answer("/slow/request"), "504") << gateway.output();
  EXPECT_EQ(answer("/slow/attempt"), "504") << gateway.output();
  EXPECT_EQ(answer("/slow/invalid"), "404");
  // Attempts are bounded to the millisecond, not in whole seconds.
  EXPECT_EQ(answer("/late/attempt"), "504") << gateway.output();
  EXPECT_EQ(answer("/late/request"), "200") << gateway.output();
  // The request timeout bounds the whole answer: one whose body keeps coming, each part well
  // within the backend's own limits, is cut off once it runs out, after its head was sent.
  const auto cut = morv_testing::run({"curl", "-sS", "--max-time", "25", "-o", "/dev/null", "-w",
                                      "status=%{http_code}",
                                      "http://127.0.0.1:" + std::to_string(port) + "/drip"});
  EXPECT_NE(cut.output.find("status=200"), std::string::npos) << cut.output;
  // 18: the connection ended before the whole body; 28 would be curl's own time limit.
  EXPECT_EQ(cut.status, 18) << cut.output;
  // Over HTTP/2 the stream is reset, and the connection stays.
  const std::string at = "site.test:" + std::to_string(tls_port);
  const auto reset =
      morv_testing::run({"curl", "-sS", "--max-time", "25", "--http2", "--cacert",
                         pki.root().cert.string(), "--resolve", at + ":127.0.0.1", "-o",
                         "/dev/null", "-w", "status=%{http_code}", "https://" + at + "/drip"});
  EXPECT_NE(reset.output.find("status=200"), std::string::npos) << reset.output;
  // 92: the stream was not closed cleanly.
  EXPECT_EQ(reset.status, 92) << reset.output;

  ASSERT_TRUE(wait_route_patch(api, "timed", "PartiallyInvalid")) << gateway.output();
  const auto route = api.get("httproutes", "default", "timed");
  ASSERT_TRUE(route);
  const auto& conditions = route->at("status").at("parents").at(0).at("conditions");
  EXPECT_EQ(condition_of(conditions, "Accepted"), "True Accepted: Route accepted");
  EXPECT_EQ(condition_of(conditions, "PartiallyInvalid"),
            "True UnsupportedValue: rules[3]: timeouts.request value \"1 s\" is not a duration "
            "(one to four pairs of up to five digits and a unit h, m, s or ms). The rule was not "
            "programmed.");
  EXPECT_FALSE(gateway.exited()) << gateway.output();
}

// The status and the Access-Control-* and Vary fields of an answer, one "name: value" a line
// in the order sent, names in lower case.
std::string cors_view(std::vector<std::string> args) {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20", "-o", "/dev/null", "-D", "-"};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string out = morv_testing::run(std::move(argv)).output;
  std::string view;
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("HTTP/")) {
      view += line.substr(line.find(' ') + 1, 3) + "\n";
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name.starts_with("access-control-") || name == "vary") {
      view += name + ":" + line.substr(colon + 1) + "\n";
    }
  }
  return view;
}

TEST(GatewayExtended, CorsFilterAnswersPreflightsAndAllowsOrigins) {
  TempDir dir;
  dir.write("site/cors/page.txt", "page\n");
  dir.write("site/star/page.txt", "page\n");
  dir.write("site/creds/page.txt", "page\n");
  int backend_port = 0;
  Child backend = serve_files(dir.path() / "site", backend_port);
  ASSERT_NE(backend_port, 0) << backend.output();

  ApiServer api;
  const std::uint16_t port = morv_testing::reserved_port();
  add_gateway_and_web(api, gateway_object("default", "gw", {{"http", port, "HTTP", ""}}),
                      backend_port);
  json::array rules;
  for (std::string_view r : {
           R"({"matches":[{"path":{"value":"/cors"}}],"backendRefs":[{"name":"web","port":80}],
               "filters":[{"type":"CORS","cors":{
                 "allowOrigins":["https://www.foo.com","https://*.bar.com","http://local.test:8080"],
                 "allowMethods":["GET","PUT"],"allowHeaders":["x-header-1","x-header-2"],
                 "exposeHeaders":["x-exposed"],"allowCredentials":true,"maxAge":3600}}]})",
           R"({"matches":[{"path":{"value":"/star"}}],"backendRefs":[{"name":"web","port":80}],
               "filters":[{"type":"CORS","cors":{"allowOrigins":["*"],"allowMethods":["*"],
                 "allowHeaders":["*"],"exposeHeaders":["*"]}}]})",
           R"({"matches":[{"path":{"value":"/creds"}}],"backendRefs":[{"name":"web","port":80}],
               "filters":[{"type":"CORS","cors":{"allowOrigins":["*"],"allowMethods":["GET"],
                 "exposeHeaders":["x-exposed"],"allowCredentials":true}}]})",
           R"({"matches":[{"path":{"value":"/bad"}}],"backendRefs":[{"name":"web","port":80}],
               "filters":[{"type":"CORS","cors":{"allowOrigins":["ftp://x.com"]}}]})",
       }) {
    rules.push_back(json::parse(r));
  }
  api.upsert("httproutes", route_with_rules("cors", std::move(rules)));

  bool serving = false;
  Child gateway = spawn_serving(dir, api, port, serving);
  ASSERT_TRUE(serving) << gateway.output();

  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const auto preflight = [&](std::string path, std::string origin,
                             std::vector<std::string> more = {}) {
    std::vector<std::string> args = {
        "-X", "OPTIONS", "-H", "Origin: " + origin, "-H", "Access-Control-Request-Method: PUT"};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back(base + path);
    return cors_view(args);
  };
  const auto get = [&](std::string path, std::string origin) {
    return cors_view({"-H", "Origin: " + origin, base + path});
  };
  const std::string allowed_preflight =
      "204\naccess-control-allow-origin: {}\naccess-control-allow-credentials: true\n"
      "access-control-allow-methods: GET, PUT\n"
      "access-control-allow-headers: x-header-1, x-header-2\n"
      "access-control-expose-headers: x-exposed\naccess-control-max-age: 3600\nvary: Origin\n";
  const auto with_origin = [](std::string text, std::string_view origin) {
    return text.replace(text.find("{}"), 2, origin);
  };
  struct Row {
    std::string got;
    std::string want;
  };
  const Row rows[] = {
      // Preflights are answered by the gateway (the file server behind answers OPTIONS 501).
      {preflight("/cors/page.txt", "https://www.foo.com"),
       with_origin(allowed_preflight, "https://www.foo.com")},
      {preflight("/cors/page.txt", "https://www.foo.com:443"),
       with_origin(allowed_preflight, "https://www.foo.com:443")},
      {preflight("/cors/page.txt", "https://a.b.bar.com"),
       with_origin(allowed_preflight, "https://a.b.bar.com")},
      {preflight("/cors/page.txt", "http://local.test:8080"),
       with_origin(allowed_preflight, "http://local.test:8080")},
      // Origins outside the list get an answer without allowances.
      {preflight("/cors/page.txt", "https://bar.com"), "204\nvary: Origin\n"},
      {preflight("/cors/page.txt", "http://www.foo.com"), "204\nvary: Origin\n"},
      {preflight("/cors/page.txt", "http://local.test"), "204\nvary: Origin\n"},
      {preflight("/cors/page.txt", "https://www.foo.com.evil.test"), "204\nvary: Origin\n"},
      // Requests themselves reach the backend; an allowed origin is named in the answer.
      {get("/cors/page.txt", "https://www.foo.com"),
       "200\naccess-control-allow-origin: https://www.foo.com\n"
       "access-control-allow-credentials: true\naccess-control-expose-headers: x-exposed\n"
       "vary: Origin\n"},
      {get("/cors/page.txt", "https://evil.test"), "200\nvary: Origin\n"},
      {cors_view({base + "/cors/page.txt"}), "200\nvary: Origin\n"},
      // Wildcards without credentials.
      {preflight("/star/page.txt", "https://any.test",
                 {"-H", "Access-Control-Request-Headers: x-a"}),
       "204\naccess-control-allow-origin: https://any.test\naccess-control-allow-methods: *\n"
       "access-control-allow-headers: *\naccess-control-expose-headers: *\n"
       "access-control-max-age: 5\nvary: Origin\n"},
      {get("/star/page.txt", "https://any.test"),
       "200\naccess-control-allow-origin: https://any.test\naccess-control-expose-headers: *\n"
       "vary: Origin\n"},
      // A wildcard with credentials names the origin; the opaque origin "null" is never allowed
      // by a wildcard, with credentials or without.
      {preflight("/creds/page.txt", "https://any.test"),
       "204\naccess-control-allow-origin: https://any.test\n"
       "access-control-allow-credentials: true\naccess-control-allow-methods: GET\n"
       "access-control-expose-headers: x-exposed\naccess-control-max-age: 5\nvary: Origin\n"},
      {preflight("/creds/page.txt", "null"), "204\nvary: Origin\n"},
      {get("/creds/page.txt", "null"), "200\nvary: Origin\n"},
      {preflight("/star/page.txt", "null"), "204\nvary: Origin\n"},
      {get("/star/page.txt", "null"), "200\nvary: Origin\n"},
      // The rule with an origin that is not one is not served.
      {get("/bad", "https://x.com"), "404\n"},
  };
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want);

  ASSERT_TRUE(wait_route_patch(api, "cors", "PartiallyInvalid")) << gateway.output();
  const auto route = api.get("httproutes", "default", "cors");
  ASSERT_TRUE(route);
  EXPECT_EQ(
      condition_of(route->at("status").at("parents").at(0).at("conditions"), "PartiallyInvalid"),
      "True UnsupportedValue: rules[3]: filters[].cors.allowOrigins value \"ftp://x.com\" "
      "is not an origin. The rule was not programmed.");
  EXPECT_FALSE(gateway.exited()) << gateway.output();
}

// The HTTPRoute to-`listener` on that listener of the Gateway gw: the paths under `path` go to
// the Service web, and every answer names the listener in X-Route.
void add_listener_route(ApiServer& api, std::string_view listener, std::string_view path) {
  json::object r =
      json::parse(R"({"matches":[{"path":{"value":""}}],"backendRefs":[{"name":"web","port":80}],
          "filters":[{"type":"ResponseHeaderModifier","responseHeaderModifier":{
          "set":[{"name":"X-Route","value":""}]}}]})")
          .as_object();
  r["matches"].as_array()[0].as_object()["path"].as_object()["value"] = path;
  r["filters"]
      .as_array()[0]
      .as_object()["responseHeaderModifier"]
      .as_object()["set"]
      .as_array()[0]
      .as_object()["value"] = listener;
  api.upsert(
      "httproutes",
      json::object{
          {"metadata", meta("default", "to-" + std::string(listener))},
          {"spec",
           {{"parentRefs", json::array{json::object{{"name", "gw"}, {"sectionName", listener}}}},
            {"rules", json::array{r}}}}});
}

// Three listeners on one port: each request is served by the routes of the listener whose
// hostname matches it most specifically, never by those of a wider one.
TEST(GatewayExtended, ListenersOfOnePortKeepTheirRoutesApart) {
  TempDir dir;
  dir.write("site/page.txt", "page\n");
  int backend_port = 0;
  Child backend = serve_files(dir.path() / "site", backend_port);
  ASSERT_NE(backend_port, 0) << backend.output();

  ApiServer api;
  const std::uint16_t port = morv_testing::reserved_port();
  json::array listeners;
  for (const auto& [name, hostname] :
       {std::pair{"any", ""}, std::pair{"wide", "*.example.com"},
        std::pair{"narrow", "*.bar.example.com"}, std::pair{"exact", "exact.example.com"}}) {
    json::object l{{"name", name}, {"port", port}, {"protocol", "HTTP"}};
    if (*hostname != '\0') l["hostname"] = hostname;
    listeners.push_back(std::move(l));
  }
  add_gateway_and_web(
      api,
      json::object{{"metadata", meta("default", "gw")},
                   {"spec", {{"gatewayClassName", "morv"}, {"listeners", std::move(listeners)}}}},
      backend_port);
  // Each route serves every path of its listener and names itself in the answer; the narrow
  // listener's serves /narrow only.
  for (const auto& [listener, path] : {std::pair{"any", "/"}, std::pair{"wide", "/"},
                                       std::pair{"narrow", "/narrow"}, std::pair{"exact", "/"}}) {
    add_listener_route(api, listener, path);
  }

  bool serving = false;
  Child gateway = spawn_serving(dir, api, port, serving);
  ASSERT_TRUE(serving) << gateway.output();

  // "<status> <X-Route>" of a GET with the given Host.
  const auto answer = [&](std::string host, std::string target) {
    return morv_testing::run({"curl", "-sS", "--max-time", "20", "-o", "/dev/null", "-w",
                              "%{http_code} %header{x-route}", "-H", "Host: " + host,
                              "http://127.0.0.1:" + std::to_string(port) + target})
        .output;
  };
  struct Row {
    std::string host;
    std::string target;
    std::string want;
  };
  const Row rows[] = {
      {"other.test", "/page.txt", "200 any"},
      {"foo.example.com", "/page.txt", "200 wide"},
      {"Foo.Example.com:8080", "/page.txt", "200 wide"},
      {"exact.example.com", "/page.txt", "200 exact"},
      {"foo.bar.example.com", "/narrow", "404 narrow"},
      {"foo.bar.example.com", "/page.txt", "404 "},
      {"a.b.bar.example.com", "/page.txt", "404 "},
      {"bar.example.com", "/page.txt", "200 wide"},
  };
  for (const Row& r : rows) EXPECT_EQ(answer(r.host, r.target), r.want) << r.host << r.target;
  EXPECT_FALSE(gateway.exited()) << gateway.output();
}

// HTTPS listeners of one port that share a certificate: a request whose Host (HTTP/1.1) or
// :authority (HTTP/2) selects another listener than the TLS server name did is answered 421, so
// that a connection opened for one listener never serves another's routes; a Host no listener
// takes is answered 404, and a connection without a server name is routed by its Host alone.
TEST(GatewayExtended, RequestsForAnotherListenerThanTheServerNameAreMisdirected) {
  TempDir dir;
  dir.write("site/page.txt", "page\n");
  int backend_port = 0;
  Child backend = serve_files(dir.path() / "site", backend_port);
  ASSERT_NE(backend_port, 0) << backend.output();
  const morv_testing::pki::Pki pki;
  // One certificate covers both listeners, as browsers reuse connections across such names.
  const auto cert = pki.server("shared", {"a.example.test", "*.example.test"});

  ApiServer api;
  const std::uint16_t port = morv_testing::reserved_port();
  json::array listeners;
  for (const auto& [name, hostname] :
       {std::pair{"a", "a.example.test"}, std::pair{"wild", "*.example.test"}}) {
    listeners.push_back(json::object{
        {"name", name},
        {"port", port},
        {"protocol", "HTTPS"},
        {"hostname", hostname},
        {"tls", {{"certificateRefs", json::array{json::object{{"name", "shared"}}}}}}});
  }
  add_gateway_and_web(
      api,
      json::object{{"metadata", meta("default", "gw")},
                   {"spec", {{"gatewayClassName", "morv"}, {"listeners", std::move(listeners)}}}},
      backend_port);
  add_tls_secret(api, "default", "shared", cert.cert_pem, cert.key_pem);
  for (std::string_view listener : {"a", "wild"}) add_listener_route(api, listener, "/");

  bool serving = false;
  Child gateway = spawn_serving(dir, api, port, serving);
  ASSERT_TRUE(serving) << gateway.output();

  // "<HTTP version> <status> <X-Route>" of a GET of /page.txt over a connection opened with the
  // server name `sni` (none: the address alone, which carries no server name), naming `host`.
  const auto answer = [&](std::string_view version, std::string sni, std::string host) {
    const std::string at = std::to_string(port);
    std::vector<std::string> argv = {"curl",       "-sS",
                                     "--max-time", "20",
                                     "--insecure", std::string(version),
                                     "-o",         "/dev/null",
                                     "-w",         "%{http_version} %{http_code} %header{x-route}",
                                     "-H",         "Host: " + host};
    if (sni.empty()) {
      argv.push_back("https://127.0.0.1:" + at + "/page.txt");
    } else {
      argv.insert(argv.end(), {"--resolve", sni + ":" + at + ":127.0.0.1",
                               "https://" + sni + ":" + at + "/page.txt"});
    }
    return morv_testing::run(argv).output;
  };
  struct Row {
    std::string sni;
    std::string host;
    std::string want;  // status and X-Route
  };
  const Row rows[] = {
      {"a.example.test", "a.example.test", "200 a"},
      {"a.example.test", "A.Example.Test:443", "200 a"},
      {"b.example.test", "b.example.test", "200 wild"},
      // The other listener's names over a connection opened for this one, both ways.
      {"a.example.test", "b.example.test", "421 "},
      {"b.example.test", "a.example.test", "421 "},
      // A name no listener takes is not found, whatever the connection.
      {"a.example.test", "other.test", "404 "},
      // A server name no listener takes selected none of them: every listener's names are
      // another's.
      {"other.test", "a.example.test", "421 "},
      {"other.test", "other.test", "404 "},
      // Without a server name, the Host alone chooses.
      {"", "a.example.test", "200 a"},
      {"", "b.example.test", "200 wild"},
  };
  for (const Row& r : rows) {
    for (std::string_view version : {"--http1.1", "--http2"}) {
      const std::string want = (version == "--http2" ? "2 " : "1.1 ") + r.want;
      EXPECT_EQ(answer(version, r.sni, r.host), want) << r.sni << " " << r.host << " " << version;
    }
  }
  EXPECT_FALSE(gateway.exited()) << gateway.output();
}

}  // namespace
}  // namespace morv_gateway::gateway_extended_test
