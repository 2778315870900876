// TrafficPolicy and AuthPolicy through the morv-gateway process: each setting as clients meet it
// (curl, h2load), overrides between a Gateway, its listeners, a route and a rule, the oldest
// policy winning a conflict, bad values and missing targets in the status, the defaults without
// any policy, and a deleted policy whose effect goes with it. One gateway process serves every
// case; each case removes the policies it made.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/kube_api/server.hpp"
#include "testing/process.hpp"
#include "testing/raw_client.hpp"
#include "testing/support/gateway_process_test_support.hpp"
#include "testing/support/reserved_port.hpp"

namespace morv_gateway::gateway_policy_test {
namespace {

// "open sesame" for the user ada as `openssl passwd -apr1` hashes it, and for cy as bcrypt.
constexpr std::string_view kUsers =
    "ada:$apr1$q2w3e4r5$1IqEnnkytCPIjoHAB6Wlt0\n"
    "cy:$2b$04$TXdQ6zScH4S/zj3if8fUK.zEPVVHpxu0Q2Eu6yI4y1OkPjioCfLzm\n";
constexpr std::string_view kPassword = "open sesame";
// Users whose hashes cost more: "right horse" as bcrypt at cost 12 (dee, eve) and 16 (gus), and
// fay's apr1 hash, for a file whose most common scheme is bcrypt.
constexpr std::string_view kCost12 = "$2b$12$NndgbidhzB6dJyVSF9MzxeEz8.Rc2THzX2zLVVoywzvKznJfKwBeC";
constexpr std::string_view kCost16 = "$2b$16$/ZNyIRgT1AD8DKuq1UDYWO/FSAsRY.BR2cO9ViNX7JXWmT5No3t5W";

// The backend: GET answers "small\n" (/small.txt), the X-Forwarded-For it got (paths ending in
// "/xff"), the X-User fields it got (paths ending in "/who") or another short text as
// text/plain; the paths
// of kAnswers give 4000 bytes of text with the headers listed there (/stream.json in chunks
// without a length), and paths ending in "/count" the number of GETs so far with the Cache-Control
// of their `cc` query parameter; POST reads the whole body and answers 200. Prints "port N" once
// it serves.
constexpr std::string_view kBackend = R"(
import http.server, itertools, urllib.parse
counter = itertools.count(1)
BIG = ('compressible text line\n' * 200)[:4000].encode()
ANSWERS = {
    '/big.txt': [('Content-Type', 'text/plain'), ('ETag', '"v1"')],
    '/big.png': [('Content-Type', 'image/png')],
    '/encoded.txt': [('Content-Type', 'text/plain'), ('Content-Encoding', 'br')],
    '/fixed.txt': [('Content-Type', 'text/plain'), ('Cache-Control', 'no-transform')],
}
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def do_HEAD(self):
        self.do_GET()
    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        path = url.path
        n = next(counter)
        if path.endswith('/count'):
            cc = urllib.parse.parse_qs(url.query).get('cc', ['max-age=60'])[0]
            return self.answer(('n=%d\n' % n).encode(),
                               [('Content-Type', 'text/plain'), ('Cache-Control', cc)])
        if path.endswith('/xff'):
            return self.answer((self.headers.get('X-Forwarded-For', '-') + '\n').encode())
        if path.endswith('/who'):
            users = self.headers.get_all('X-User') or []
            return self.answer(('user=%s\n' % ','.join(users)).encode())
        name = '/' + path.rsplit('/', 1)[-1]
        if name in ANSWERS:
            return self.answer(BIG, ANSWERS[name])
        if path == '/stream.json':
            self.send_response(200)
            self.send_header('Content-Type', 'application/json')
            self.send_header('Transfer-Encoding', 'chunked')
            self.end_headers()
            for _ in range(4):
                self.wfile.write(b'%x\r\n%s\r\n' % (1000, BIG[:1000]))
            self.wfile.write(b'0\r\n\r\n')
            return
        body = 'small\n' if path == '/small.txt' else 'page\n'
        self.answer(body.encode())
    def do_POST(self):
        left = int(self.headers.get('Content-Length', '0'))
        while left > 0:
            chunk = self.rfile.read(min(65536, left))
            if not chunk:
                break
            left -= len(chunk)
        self.answer(b'taken\n')
    def answer(self, body, headers=[('Content-Type', 'text/plain')]):
        self.send_response(200)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        if self.command != 'HEAD':
            self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
print('port', server.server_address[1], flush=True)
server.serve_forever()
)";

json::object target(std::string_view kind, std::string_view name,
                    std::optional<std::string_view> section = std::nullopt) {
  json::object ref{{"group", "gateway.networking.k8s.io"}, {"kind", kind}, {"name", name}};
  if (section) ref["sectionName"] = *section;
  return ref;
}

json::object policy(std::string_view name, json::object target_ref, json::object settings,
                    std::string_view created = "2026-01-01T00:00:00Z") {
  json::object spec = std::move(settings);
  spec["targetRefs"] = json::array{std::move(target_ref)};
  json::object metadata = meta("default", name);
  metadata["creationTimestamp"] = created;
  return json::object{{"metadata", std::move(metadata)}, {"spec", std::move(spec)}};
}

std::string policy_status_path(std::string_view plural, std::string_view name) {
  return "/apis/gateway.morv.dev/v1alpha1/namespaces/default/" + std::string(plural) + "/" +
         std::string(name) + "/status";
}

// The answer's status line code and headers (lower-cased names) of one curl request.
struct Answer {
  int status = 0;
  std::string head;
  std::string body;
  bool has(std::string_view header_line) const {
    return head.find(header_line) != std::string::npos;
  }
};

class Policies : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fixture = new Fixture(); }
  static void TearDownTestSuite() {
    delete fixture;
    fixture = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(fixture->serving) << fixture->gateway->output();
    fixture->api.clear_requests();
  }

  struct Fixture {
    Fixture() {
      backend.emplace(
          Child::spawn({std::string(morv_testing::kPython), "-c", std::string(kBackend)}));
      if (const auto listed = backend->wait_line("port ")) backend_port = std::stoi(*listed);
      if (backend_port == 0) return;
      add_gateway(api, gateway_object("default", "gw",
                                      {{"http", port, "HTTP", ""}, {"other", other, "HTTP", ""}}));
      add_web_service(api, backend_port);
      json::object route = web_route();
      route["spec"].as_object()["rules"] = json::array{
          json::object{{"name", "upload"},
                       {"matches", json::array{json::object{
                                       {"path", {{"type", "PathPrefix"}, {"value", "/upload"}}}}}},
                       {"backendRefs", json::array{json::object{{"name", "web"}, {"port", 80}}}}},
          json::object{{"name", "site"},
                       {"backendRefs", json::array{json::object{{"name", "web"}, {"port", 80}}}}}};
      api.upsert("httproutes", std::move(route));
      api.upsert(
          "secrets",
          json::object{
              {"metadata", meta("default", "users")},
              {"data", {{"htpasswd", morv_testing::kube_api::base64(std::string(kUsers))}}}});
      api.upsert(
          "secrets",
          json::object{
              {"metadata", meta("default", "plain")},
              {"data", {{"htpasswd", morv_testing::kube_api::base64("ada:open sesame\n")}}}});
      const std::string slow = "dee:" + std::string(kCost12) + "\neve:" + std::string(kCost12) +
                               "\nfay:$apr1$q2w3e4r5$1IqEnnkytCPIjoHAB6Wlt0\n";
      for (const auto& [name, users] :
           {std::pair<std::string, std::string>{"slow", slow},
            std::pair<std::string, std::string>{"slower", "gus:" + std::string(kCost16) + "\n"}}) {
        api.upsert("secrets",
                   json::object{{"metadata", meta("default", name)},
                                {"data", {{"htpasswd", morv_testing::kube_api::base64(users)}}}});
      }
      gateway.emplace(spawn_gateway(dir, api, dir.path() / "certs"));
      serving = wait_gateway_patch(api, "default", "gw", kProgrammedTrue) &&
                morv_testing::wait_port(port, 60s) && morv_testing::wait_port(other, 60s);
    }

    TempDir dir;
    int backend_port = 0;
    std::optional<Child> backend;
    ApiServer api;
    const std::uint16_t port = morv_testing::reserved_port();
    const std::uint16_t other = morv_testing::reserved_port();
    std::optional<Child> gateway;
    bool serving = false;
  };
  static inline Fixture* fixture = nullptr;

  ApiServer& api() { return fixture->api; }
  Child& gateway() { return *fixture->gateway; }

  // Stores (or removes, when `object` is null) a policy and waits until the data plane has
  // taken the configuration that follows: updated in place, or in a new generation.
  void change(std::string_view plural, std::string_view name, std::optional<json::object> object) {
    const std::size_t before = gateway().output().size();
    if (object) {
      api().upsert(plural, std::move(*object));
    } else {
      ASSERT_TRUE(api().remove(plural, "default", name));
    }
    ASSERT_TRUE(gateway().wait_output_after(
        before, {"world applied version=", "change needs a new generation"}))
        << gateway().output();
    // A new generation serves once its listeners say so. Until then the old one may still
    // accept, and serves what it accepted with its own limits (its own password-check queue).
    const std::size_t spawned = gateway().output().find("change needs a new generation", before);
    if (spawned != std::string::npos) {
      ASSERT_TRUE(gateway().wait_output_after(spawned, {"listening addr="})) << gateway().output();
    }
  }
  void add(std::string_view plural, json::object object) {
    const std::string name(object.at("metadata").at("name").as_string());
    change(plural, name, std::move(object));
  }
  void remove(std::string_view plural, std::string_view name) {
    change(plural, name, std::nullopt);
  }

  // One request with curl; `extra` are further options (headers, a body, credentials).
  Answer request(std::uint16_t to, std::string_view path, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20", "-D", "-"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("http://127.0.0.1:" + std::to_string(to) + std::string(path));
    const auto run = morv_testing::run(argv);
    Answer a;
    const std::size_t end = run.output.find("\r\n\r\n");
    a.head = run.output.substr(0, end);
    for (char& c : a.head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (end != std::string::npos) a.body = run.output.substr(end + 4);
    // "HTTP/1.1 200" or, over h2, "HTTP/2 200".
    if (const std::size_t space = a.head.find(' '); space != std::string::npos) {
      a.status = std::atoi(a.head.c_str() + space + 1);
    }
    return a;
  }
  // The whole output line holding `text`.
  std::string line_with(std::string_view text) {
    const std::string out = gateway().output();
    const std::size_t at = out.find(text);
    if (at == std::string::npos) return "";
    const std::size_t begin = out.rfind('\n', at) + 1;
    return out.substr(begin, out.find('\n', at) - begin);
  }
  // A refusal counter of the gateway's metrics endpoint; 0 when it cannot be read.
  std::uint64_t refusals(std::string_view reason) {
    // The probes and the metrics share the one port the system chose.
    const std::string line = line_with("serving the endpoint");
    const std::size_t colon = line.rfind(':');
    if (line.find("metrics") == std::string::npos || colon == std::string::npos) return 0;
    morv_testing::RawClient scrape(static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1))));
    scrape.send("GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n");
    const auto scraped = scrape.read_responses(1);
    if (scraped.size() != 1) return 0;
    const std::string text = morv_testing::body_of(scraped[0]);
    const std::string series =
        "morv_gateway_refusals_total{reason=\"" + std::string(reason) + "\"} ";
    const std::size_t at = text.find(series);
    return at == std::string::npos ? 0 : std::stoull(text.substr(at + series.size()));
  }
  int status(std::uint16_t to, std::string_view path, std::vector<std::string> extra = {}) {
    return request(to, path, std::move(extra)).status;
  }
  // A POST of `bytes` bytes: 413 when refused, the backend's 200 when passed on.
  int post(std::uint16_t to, std::string_view path, std::size_t bytes) {
    const std::string name = "body-" + std::to_string(bytes);
    fixture->dir.write(name, std::string(bytes, 'b'));
    return status(to, path,
                  {"-H", "Expect:", "--data-binary", "@" + (fixture->dir.path() / name).string()});
  }
};

TEST_F(Policies, WithoutPoliciesBodiesAreNotLimitedAndEveryRequestIsLoggedAsText) {
  EXPECT_EQ(post(fixture->port, "/small.txt", 2 * 1024 * 1024), 200) << gateway().output();
  // The query string is left out: it may hold credentials.
  EXPECT_EQ(status(fixture->port, "/upload/small.txt?token=default-log-secret"), 200);
  ASSERT_TRUE(gateway().wait_output("path=/upload/small.txt ")) << gateway().output();
  const std::string logged = line_with("path=/upload/small.txt ");
  for (const std::string& field :
       {std::string("time="), std::string(" client=127.0.0.1 "), std::string(" method=GET "),
        std::string(" host=127.0.0.1 "), std::string(" status=200 "), std::string(" bytes=5 "),
        std::string(" duration="),
        " upstream=127.0.0.1:" + std::to_string(fixture->backend_port) + " ",
        std::string(" route=default/web rule=upload")}) {
    EXPECT_NE(logged.find(field), std::string::npos) << field << " in " << logged;
  }
  EXPECT_TRUE(logged.starts_with("time=")) << logged;
  EXPECT_EQ(gateway().output().find("default-log-secret"), std::string::npos);
}

TEST_F(Policies, RequestBodyLimitsOverrideFromGatewayToListenerToRouteToRule) {
  add("trafficpolicies",
      policy("body-gateway", target("Gateway", "gw"), {{"requestBody", {{"maxSize", "1Ki"}}}}));
  add("trafficpolicies", policy("body-listener", target("Gateway", "gw", "other"),
                                {{"requestBody", {{"maxSize", 3000}}}}));
  add("trafficpolicies", policy("body-rule", target("HTTPRoute", "web", "upload"),
                                {{"requestBody", {{"maxSize", "8Ki"}}}}));
  struct Case {
    std::uint16_t port;
    std::string_view path;
    std::size_t bytes;
    int want;
  };
  const Case cases[] = {
      {fixture->port, "/small.txt", 1024, 200},  // at the Gateway's limit
      {fixture->port, "/small.txt", 1025, 413},
      {fixture->other, "/small.txt", 2048, 200},  // the listener's wider limit
      {fixture->other, "/small.txt", 3001, 413},
      {fixture->port, "/upload/page.txt", 8192, 200},  // the rule's, on either listener
      {fixture->other, "/upload/page.txt", 8193, 413},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(post(c.port, c.path, c.bytes), c.want) << c.port << c.path << " " << c.bytes;
  }
  // The route's own policy stands between the rule's and the listener's.
  add("trafficpolicies",
      policy("body-route", target("HTTPRoute", "web"), {{"requestBody", {{"maxSize", 100}}}}));
  EXPECT_EQ(post(fixture->other, "/small.txt", 101), 413);
  EXPECT_EQ(post(fixture->port, "/upload/page.txt", 5000), 200);
  // Narrowest first, so that each removal changes what is served.
  for (std::string_view name : {"body-route", "body-rule", "body-listener", "body-gateway"}) {
    remove("trafficpolicies", name);
  }
  EXPECT_EQ(post(fixture->port, "/small.txt", 4096), 200);
}

TEST_F(Policies, TheOldestPolicyWinsAConflictAndTheOtherSaysSo) {
  add("trafficpolicies",
      policy("newer", target("Gateway", "gw"),
             {{"requestBody", {{"maxSize", 10}}}, {"accessLog", {{"format", "JSON"}}}},
             "2026-02-01T00:00:00Z"));
  add("trafficpolicies", policy("older", target("Gateway", "gw"),
                                {{"requestBody", {{"maxSize", 20}}}}, "2026-01-01T00:00:00Z"));
  EXPECT_EQ(post(fixture->port, "/small.txt", 20), 200);
  EXPECT_EQ(post(fixture->port, "/small.txt", 21), 413);
  EXPECT_TRUE(wait_patch(api(), policy_status_path("trafficpolicies", "newer"),
                         "requestBody of this target set by the older policy default/older"))
      << gateway().output();
  EXPECT_TRUE(wait_patch(api(), policy_status_path("trafficpolicies", "older"),
                         R"("reason":"Accepted","status":"True")"));
  // The newer one's access log still holds: only the field in conflict went to the older.
  EXPECT_EQ(status(fixture->port, "/newer-log/small.txt"), 200);
  ASSERT_TRUE(gateway().wait_output("newer-log")) << gateway().output();
  EXPECT_TRUE(line_with("newer-log").starts_with("{\"time\":")) << line_with("newer-log");

  // With every field in conflict, the newer is not accepted there at all, and nothing served
  // changes.
  api().upsert("trafficpolicies",
               policy("newest", target("Gateway", "gw"), {{"requestBody", {{"maxSize", 30}}}},
                      "2026-03-01T00:00:00Z"));
  EXPECT_TRUE(wait_patch(api(), policy_status_path("trafficpolicies", "newest"),
                         R"("reason":"Conflicted","status":"False")"));
  for (std::string_view name : {"newer", "older", "newest"}) remove("trafficpolicies", name);
}

TEST_F(Policies, BadValuesAndMissingTargetsAreReportedAndTheRestIsServed) {
  struct Case {
    std::string_view plural;
    std::string_view name;
    json::object target;
    json::object settings;
    std::string_view reason;
  };
  const Case cases[] = {
      {"trafficpolicies",
       "no-gateway",
       target("Gateway", "nope"),
       {{"requestBody", {{"maxSize", 10}}}},
       "TargetNotFound"},
      {"trafficpolicies",
       "no-listener",
       target("Gateway", "gw", "nope"),
       {{"requestBody", {{"maxSize", 10}}}},
       "TargetNotFound"},
      {"trafficpolicies",
       "no-rule",
       target("HTTPRoute", "web", "nope"),
       {{"requestBody", {{"maxSize", 10}}}},
       "TargetNotFound"},
      {"trafficpolicies",
       "zero-rate",
       target("Gateway", "gw"),
       {{"rateLimit", {{"requests", 0}}}},
       "Invalid"},
      {"trafficpolicies",
       "bad-unit",
       target("Gateway", "gw"),
       {{"rateLimit", {{"requests", 5}, {"unit", "Hour"}}}},
       "Invalid"},
      {"trafficpolicies",
       "bad-size",
       target("Gateway", "gw"),
       {{"requestBody", {{"maxSize", "12 bytes"}}}},
       "Invalid"},
      {"trafficpolicies",
       "route-log",
       target("HTTPRoute", "web"),
       {{"accessLog", {{"format", "JSON"}}}},
       "Invalid"},
      {"trafficpolicies",
       "bad-query",
       target("Gateway", "gw"),
       {{"accessLog", {{"query", "Sometimes"}}}},
       "Invalid"},
      {"trafficpolicies",
       "gzip",
       target("Gateway", "gw"),
       {{"compression", {{"contentTypes", json::array{"text"}}}}},
       "Invalid"},
      {"trafficpolicies",
       "cache",
       target("Gateway", "gw"),
       {{"cache", {{"maxSize", 0}}}},
       "Invalid"},
      {"trafficpolicies",
       "idle-zero",
       target("HTTPRoute", "web"),
       {{"timeouts", {{"streamIdle", "0s"}}}},
       "Invalid"},
      {"trafficpolicies",
       "idle-too-long",
       target("Gateway", "gw"),
       {{"timeouts", {{"streamIdle", "25h"}}}},
       "Invalid"},
      {"trafficpolicies",
       "idle-no-duration",
       target("Gateway", "gw"),
       {{"timeouts", {{"streamIdle", "1 minute"}}}},
       "Invalid"},
      {"trafficpolicies",
       "no-grpc-route",
       target("GRPCRoute", "nope"),
       {{"rateLimit", {{"requests", 5}}}},
       "TargetNotFound"},
      {"authpolicies",
       "plain-users",
       target("HTTPRoute", "web"),
       {{"basic", {{"secretRef", {{"name", "plain"}}}}}},
       "Invalid"},
      {"authpolicies",
       "no-secret",
       target("HTTPRoute", "web"),
       {{"basic", {{"secretRef", {{"name", "nope"}}}}}},
       "Invalid"},
      {"authpolicies",
       "auth-sends-host",
       target("HTTPRoute", "web"),
       {{"external",
         {{"backendRef", {{"name", "web"}, {"port", 80}}},
          {"headersToAuth", json::array{"Host"}}}}},
       "Invalid"},
      {"authpolicies",
       "auth-waits-too-long",
       target("HTTPRoute", "web"),
       {{"external", {{"backendRef", {{"name", "web"}, {"port", 80}}}, {"timeout", "2m"}}}},
       "Invalid"},
  };
  for (const Case& c : cases) {
    api().upsert(c.plural, policy(c.name, c.target, c.settings));
  }
  for (const Case& c : cases) {
    EXPECT_TRUE(wait_patch(api(), policy_status_path(c.plural, c.name),
                           "\"reason\":\"" + std::string(c.reason) + "\",\"status\":\"False\""))
        << c.name << "\n"
        << gateway().output();
  }
  // None of them limits, refuses or challenges anything.
  EXPECT_EQ(post(fixture->port, "/small.txt", 100), 200);
  EXPECT_EQ(status(fixture->port, "/small.txt"), 200);
  // They change nothing that is served, so their removal does not either.
  for (const Case& c : cases) EXPECT_TRUE(api().remove(c.plural, "default", c.name));
}

TEST_F(Policies, RateLimitsCountPerKeyAndAnswer429WithRetryAfter) {
  json::object limit{{"requests", 1},
                     {"unit", "Minute"},
                     {"burst", 0},
                     {"key", {{"type", "Header"}, {"header", "X-User"}}}};
  add("trafficpolicies", policy("limit", target("Gateway", "gw", "http"), {{"rateLimit", limit}}));
  EXPECT_EQ(status(fixture->port, "/small.txt", {"-H", "X-User: ann"}), 200);
  const Answer refused = request(fixture->port, "/small.txt", {"-H", "X-User: ann"});
  EXPECT_EQ(refused.status, 429);
  EXPECT_TRUE(refused.has("retry-after: 60")) << refused.head;
  EXPECT_EQ(status(fixture->port, "/small.txt", {"-H", "X-User: bob"}), 200);
  // The other listener has no limit.
  EXPECT_EQ(status(fixture->other, "/small.txt", {"-H", "X-User: ann"}), 200);

  // Many requests of one key at once: one is let through, every other one refused.
  const auto load =
      morv_testing::run({"h2load", "--h1", "-n", "20", "-c", "4", "-H", "X-User: carl",
                         "http://127.0.0.1:" + std::to_string(fixture->port) + "/small.txt"});
  EXPECT_NE(load.output.find("status codes: 1 2xx, 0 3xx, 19 4xx, 0 5xx"), std::string::npos)
      << load.output;
  remove("trafficpolicies", "limit");
  EXPECT_EQ(status(fixture->port, "/small.txt", {"-H", "X-User: ann"}), 200);
}

TEST_F(Policies, AccessLogsAreJsonOrOffPerGatewayAndListener) {
  add("trafficpolicies", policy("json-log", target("Gateway", "gw"),
                                {{"accessLog", {{"format", "JSON"}, {"query", "Keep"}}}}));
  add("trafficpolicies",
      policy("no-log", target("Gateway", "gw", "other"), {{"accessLog", {{"format", "Off"}}}}));
  EXPECT_EQ(status(fixture->other, "/small.txt?unlogged"), 200);
  EXPECT_EQ(status(fixture->port, "/small.txt?as-json"), 200);
  ASSERT_TRUE(gateway().wait_output("as-json")) << gateway().output();
  EXPECT_EQ(gateway().output().find("unlogged"), std::string::npos) << gateway().output();
  const json::value logged = json::parse(line_with("as-json"));
  EXPECT_EQ(logged.at("method"), "GET");
  EXPECT_EQ(logged.at("path"), "/small.txt?as-json");
  EXPECT_EQ(logged.at("status"), 200);
  EXPECT_EQ(logged.at("route"), "default/web");
  EXPECT_EQ(logged.at("rule"), "site");
  remove("trafficpolicies", "json-log");
  remove("trafficpolicies", "no-log");
}

TEST_F(Policies, BasicAuthenticationChallengesUntilTheRightPasswordAndGoesWithItsPolicy) {
  add("authpolicies",
      policy("auth", target("HTTPRoute", "web", "upload"),
             {{"basic", {{"secretRef", {{"name", "users"}}}, {"realm", "staff"}}}}));
  struct Case {
    std::vector<std::string> credentials;
    int want;
  };
  const Case cases[] = {
      {{}, 401},
      {{"-u", "ada:wrong"}, 401},
      {{"-u", "bob:" + std::string(kPassword)}, 401},
      {{"-u", "ada:" + std::string(kPassword)}, 200},
      {{"-u", "cy:" + std::string(kPassword)}, 200},
      {{"-u", "cy:wrong"}, 401},
  };
  for (const Case& c : cases) {
    const Answer a = request(fixture->port, "/upload/page.txt", c.credentials);
    EXPECT_EQ(a.status, c.want) << testing::PrintToString(c.credentials);
    if (c.want == 401) {
      EXPECT_TRUE(a.has("www-authenticate: basic realm=\"staff\"")) << a.head;
    }
  }
  // The other rule is open.
  EXPECT_EQ(status(fixture->port, "/small.txt"), 200);
  EXPECT_TRUE(wait_patch(api(), policy_status_path("authpolicies", "auth"),
                         R"("reason":"Accepted","status":"True")"));

  remove("authpolicies", "auth");
  EXPECT_EQ(status(fixture->port, "/upload/page.txt"), 200);
  EXPECT_EQ(gateway().output().find("open sesame"), std::string::npos);
  EXPECT_EQ(gateway().output().find("YWRhOm9wZW4gc2VzYW1l"), std::string::npos);
}

TEST_F(Policies, RepeatedCredentialFieldsAreRefusedOverHttp1AndHttp2) {
  add("authpolicies", policy("auth", target("HTTPRoute", "web", "upload"),
                             {{"basic", {{"secretRef", {{"name", "users"}}}}}}));
  const std::string ada =
      "Authorization: Basic " + morv_testing::kube_api::base64("ada:" + std::string(kPassword));
  const std::string admin =
      "Authorization: Basic " + morv_testing::kube_api::base64("admin:whatever");
  struct Case {
    std::string path;
    std::vector<std::string> fields;
    int want;
  };
  // A check would pass on the first identity while a backend may read the last one.
  const Case cases[] = {
      {"/upload/page.txt", {ada}, 200},
      {"/upload/page.txt", {ada, admin}, 400},
      {"/upload/page.txt", {admin, ada}, 400},
      {"/small.txt", {ada, admin}, 400},
      {"/small.txt", {"authorization: Basic eA==", "AUTHORIZATION: Basic eQ=="}, 400},
      {"/small.txt", {"Proxy-Authorization: Basic eA==", "Proxy-Authorization: Basic eQ=="}, 400},
      {"/small.txt", {"Proxy-Authorization: Basic eA==", ada}, 200},
  };
  for (const bool h2 : {false, true}) {
    for (const Case& c : cases) {
      std::vector<std::string> extra;
      if (h2) extra.push_back("--http2-prior-knowledge");
      for (const std::string& field : c.fields) {
        extra.push_back("-H");
        extra.push_back(field);
      }
      const Answer a = request(fixture->port, c.path, extra);
      EXPECT_EQ(a.status, c.want) << (h2 ? "h2 " : "HTTP/1.1 ") << c.path << " "
                                  << testing::PrintToString(c.fields) << "\n"
                                  << a.head;
      if (c.want == 200) {
        EXPECT_EQ(a.head.substr(0, 6), h2 ? "http/2" : "http/1") << a.head;
      }
    }
  }
  remove("authpolicies", "auth");
}

// The CPU time the process has used so far, all its threads together, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which is in parentheses and may hold spaces; utime and
  // stime are fields 14 and 15 of the line, the 12th and 13th of these.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  if (fields.size() < 13) return -1;
  return std::stol(fields[11]) + std::stol(fields[12]);
}

TEST_F(Policies, AnUnknownUserCostsThePasswordCheckOfAKnownOne) {
  // Time is not measured here: the process's CPU time is, which the checks alone take in the
  // main, whatever else the machine does.
  add("authpolicies", policy("slow", target("HTTPRoute", "web", "upload"),
                             {{"basic", {{"secretRef", {{"name", "slow"}}}}}}));
  const auto spent = [&](std::string_view user) {
    const long before = cpu_ticks(gateway().pid());
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(status(fixture->port, "/upload/page.txt", {"-u", std::string(user) + ":wrong"}),
                401)
          << user;
    }
    return cpu_ticks(gateway().pid()) - before;
  };
  // Two checks of a bcrypt hash of cost 12 take a good part of a second.
  const long known = spent("dee");
  const long unknown = spent("nobody");
  EXPECT_GE(known, 10) << "ticks of 1/" << sysconf(_SC_CLK_TCK) << " s";
  EXPECT_GE(unknown * 2, known) << "known " << known << " unknown " << unknown;
  // A right password of a known user is still the one that passes.
  EXPECT_EQ(status(fixture->port, "/upload/page.txt", {"-u", "eve:right horse"}), 200);
  EXPECT_EQ(status(fixture->port, "/upload/page.txt", {"-u", "fay:" + std::string(kPassword)}),
            200);
  remove("authpolicies", "slow");
}

// An authorisation service: it prints what it was asked ("seen ..."), then grants the cookie
// session=good (200 with X-User: ada and a field not copied), sends session=expired to a sign-in
// page (302 with Location, Set-Cookie and a body) and challenges the rest (401 with
// WWW-Authenticate and a body); a path holding "/slow" is never answered. Prints "port N" once
// it serves.
constexpr std::string_view kAuthService = R"(
import http.server, threading
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def judge(self):
        h = self.headers
        print('seen %s %s cookie=%s key=%s other=%s uri=%s method=%s proto=%s for=%s fhost=%s '
              'host=%s len=%s' % (self.command, self.path, h.get('Cookie'), h.get('X-Api-Key'),
              h.get('X-Other'), h.get('X-Forwarded-Uri'), h.get('X-Forwarded-Method'),
              h.get('X-Forwarded-Proto'), h.get('X-Forwarded-For'), h.get('X-Forwarded-Host'),
              h.get('Host'), h.get('Content-Length')), flush=True)
        if '/slow' in self.path:
            threading.Event().wait()
        cookie = h.get('Cookie') or ''
        if cookie == 'session=good':
            return self.reply(200, [('X-User', 'ada'), ('X-Kept-Back', 'x')], b'granted')
        if cookie == 'session=expired':
            target = 'https://login.example/start?rd=' + (h.get('X-Forwarded-Uri') or '')
            return self.reply(302, [('Location', target), ('Set-Cookie', 'session=; Max-Age=0'),
                                    ('Content-Type', 'text/plain')], b'to the sign-in page\n')
        return self.reply(401, [('WWW-Authenticate', 'Bearer realm="shop"'),
                                ('Content-Type', 'text/plain')], b'sign in first\n')
    do_GET = do_POST = do_PUT = do_DELETE = judge
    def reply(self, status, headers, body):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
server.daemon_threads = True
print('port', server.server_address[1], flush=True)
server.serve_forever()
)";

// The `external` block of an AuthPolicy towards the Service default/`service` port 80.
json::object external(std::string_view service, json::object more = {}) {
  json::object settings = std::move(more);
  settings["backendRef"] = json::object{{"name", service}, {"port", 80}};
  return json::object{{"external", std::move(settings)}};
}

// A service in front of a listener decides every request there: a granted one reaches the
// backend with the fields the service names (and not the client's own of those names), a refused
// one gets the service's answer as it came, one the service does not answer in time or cannot
// take is answered 503 or, with failOpen, let through; a policy whose Service does not exist says
// so and its requests are answered 500.
TEST_F(Policies, AnExternalServiceGrantsWithItsFieldsRelaysItsRefusalsAndMayFailOpen) {
  Child auth = Child::spawn({std::string(morv_testing::kPython), "-c", std::string(kAuthService)});
  const auto listed = auth.wait_line("port ");
  ASSERT_TRUE(listed);
  add_service(api(), "authsvc", {std::stoi(*listed)});
  add_service(api(), "nobody", {morv_testing::reserved_port()});
  add("authpolicies",
      policy("ext", target("Gateway", "gw", "http"),
             external("authsvc", {{"pathPrefix", "/check"},
                                  {"headersToAuth", json::array{"Cookie", "X-Api-Key"}},
                                  {"headersToBackend", json::array{"X-User"}},
                                  {"timeout", "1m"}})));
  const std::uint16_t port = fixture->port;

  // Granted: the service is asked the method and path under its prefix with the fields named
  // and those that say which request it is; the backend gets the service's X-User alone.
  Answer a = request(port, "/who?x=1",
                     {"-H", "Cookie: session=good", "-H", "X-Api-Key: k1", "-H", "X-Other: o",
                      "-H", "X-User: mallory"});
  EXPECT_EQ(a.status, 200) << a.head << gateway().output();
  EXPECT_EQ(a.body, "user=ada\n");
  EXPECT_FALSE(a.has("x-kept-back")) << a.head;
  EXPECT_TRUE(auth.wait_output(
      "seen GET /check/who?x=1 cookie=session=good key=k1 other=None uri=/who?x=1 method=GET "
      "proto=http for=127.0.0.1 fhost=127.0.0.1:" +
      std::to_string(port) + " host=authsvc.default.svc.cluster.local len="))
      << auth.output();
  EXPECT_EQ(request(port, "/upload/x", {"-H", "Cookie: session=good", "-X", "POST", "-d", "b"})
                .body,
            "taken\n");
  EXPECT_TRUE(auth.wait_output("seen POST /check/upload/x cookie=session=good"))
      << auth.output();

  // Refused: status, fields and body as the service gave them.
  struct Refusal {
    std::string_view cookie;
    int status;
    std::vector<std::string> lines;
    std::string_view body;
  };
  const Refusal refusals[] = {
      {"", 401, {"www-authenticate: bearer realm=\"shop\"", "content-type: text/plain"},
       "sign in first\n"},
      {"session=bad", 401, {"www-authenticate: bearer realm=\"shop\""}, "sign in first\n"},
      {"session=expired",
       302,
       {"location: https://login.example/start?rd=/page?a=b",
        "set-cookie: session=; max-age=0"},
       "to the sign-in page\n"},
  };
  for (const Refusal& r : refusals) {
    std::vector<std::string> extra;
    if (!r.cookie.empty()) extra = {"-H", "Cookie: " + std::string(r.cookie)};
    a = request(port, "/page?a=b", extra);
    EXPECT_EQ(a.status, r.status) << r.cookie << "\n" << a.head;
    for (const std::string& line : r.lines) EXPECT_TRUE(a.has(line)) << line << "\n" << a.head;
    EXPECT_EQ(a.body, r.body) << r.cookie;
  }
  // The other listener is not behind the service.
  EXPECT_EQ(request(fixture->other, "/who").body, "user=\n");

  // No answer in time, and no service to answer: 503, or through without the copied fields.
  add("authpolicies", policy("ext-down", target("HTTPRoute", "web", "upload"),
                             external("authsvc", {{"timeout", "300ms"}})));
  EXPECT_EQ(status(port, "/upload/slow", {"-H", "Cookie: session=good"}), 503);
  add("authpolicies",
      policy("ext-down", target("HTTPRoute", "web", "upload"), external("nobody")));
  EXPECT_EQ(status(port, "/upload/who", {"-H", "Cookie: session=good"}), 503)
      << gateway().output();
  add("authpolicies", policy("ext-down", target("HTTPRoute", "web", "upload"),
                             external("nobody", {{"failOpen", true},
                                                 {"headersToBackend", json::array{"X-User"}}})));
  a = request(port, "/upload/who", {"-H", "X-User: mallory"});
  EXPECT_EQ(a.status, 200) << a.head;
  EXPECT_EQ(a.body, "user=\n");

  // A Service that does not exist leaves nothing open.
  add("authpolicies", policy("ext-absent", target("Gateway", "gw", "other"), external("absent")));
  EXPECT_TRUE(wait_patch(api(), policy_status_path("authpolicies", "ext-absent"),
                         R"("reason":"BackendNotFound","status":"False","type":"ResolvedRefs")"))
      << gateway().output();
  EXPECT_EQ(status(fixture->other, "/who"), 500);
  EXPECT_TRUE(wait_patch(api(), policy_status_path("authpolicies", "ext"),
                         R"("reason":"ResolvedRefs","status":"True","type":"ResolvedRefs")"));

  for (std::string_view name : {"ext-absent", "ext-down", "ext"}) remove("authpolicies", name);
  EXPECT_EQ(status(port, "/page"), 200);
}

// An authorisation service that answers what cannot be read: a segment of the path it is asked
// names the answer, written as raw bytes ("/quiet/" closes without a byte). Prints "port N" once
// it serves.
constexpr std::string_view kUnreadableAuth = R"(
import socket, threading
ANSWERS = {
    'big-field': b'HTTP/1.1 401 Unauthorized\r\nX-Big: ' + b'a' * (1 << 20) +
                 b'\r\nContent-Length: 0\r\n\r\n',
    'many-fields': b'HTTP/1.1 401 Unauthorized\r\n' +
                   b''.join(b'X-F%d: v\r\n' % i for i in range(2000)) +
                   b'Content-Length: 0\r\n\r\n',
    'obs-fold': b'HTTP/1.1 200 OK\r\nX-User: ada\r\n admin\r\nContent-Length: 0\r\n\r\n',
    'te-identity': b'HTTP/1.1 403 Forbidden\r\nTransfer-Encoding: identity\r\n'
                   b'Content-Length: 5\r\n\r\nnope!',
    'continues': b'HTTP/1.1 100 Continue\r\n\r\n' * 100000 +
                 b'HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n',
    'switch': b'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n'
              b'Connection: Upgrade\r\n\r\n',
    'half-head': b'HTTP/1.1 200 OK\r\nX-User: ad',
    'quiet': b'',
}
def serve(conn):
    with conn:
        data = b''
        while b'\r\n\r\n' not in data:
            more = conn.recv(65536)
            if not more:
                return
            data += more
        path = data.split(b' ', 2)[1].decode()
        try:
            conn.sendall(next(v for k, v in ANSWERS.items() if '/%s/' % k in path))
        except OSError:
            pass
listener = socket.socket()
listener.bind(('127.0.0.1', 0))
listener.listen(64)
print('port', listener.getsockname()[1], flush=True)
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
)";

// Fail-open is for a service that cannot be reached or does not answer: an answer that cannot be
// read grants nothing, and the request is answered 500 however the policy is set.
TEST_F(Policies, AnAnswerOfTheServiceThatCannotBeReadIsA500AlsoWithFailOpen) {
  Child auth =
      Child::spawn({std::string(morv_testing::kPython), "-c", std::string(kUnreadableAuth)});
  const auto listed = auth.wait_line("port ");
  ASSERT_TRUE(listed);
  add_service(api(), "oddsvc", {std::stoi(*listed)});
  add("authpolicies",
      policy("ext-odd", target("HTTPRoute", "web", "upload"),
             external("oddsvc", {{"failOpen", true},
                                 {"headersToBackend", json::array{"X-User"}},
                                 {"timeout", "10s"}})));
  struct Case {
    std::string_view answer;
    int status;
  };
  const Case cases[] = {
      {"big-field", 500},   {"many-fields", 500}, {"obs-fold", 500}, {"te-identity", 500},
      {"continues", 500},   {"switch", 500},      {"half-head", 500},
      // No answer at all: the service is passed by, without the copied fields.
      {"quiet", 200},
  };
  for (const Case& c : cases) {
    const Answer a = request(fixture->port, "/upload/" + std::string(c.answer) + "/who",
                             {"-H", "X-User: mallory"});
    EXPECT_EQ(a.status, c.status) << c.answer << "\n" << a.head << a.body;
    EXPECT_EQ(a.body.find("mallory"), std::string::npos) << c.answer << "\n" << a.body;
  }
  remove("authpolicies", "ext-odd");
}

TEST_F(Policies, CorsPreflightsToAProtectedRuleAreAnsweredBeforeAuthentication) {
  json::object route = web_route();
  route["metadata"] = meta("default", "cors");
  route["spec"].as_object()["rules"] = json::array{json::parse(R"({"name": "api",
      "matches": [{"path": {"type": "PathPrefix", "value": "/api"}}],
      "backendRefs": [{"name": "web", "port": 80}],
      "filters": [{"type": "CORS", "cors": {"allowOrigins": ["https://app.example"],
        "allowMethods": ["GET", "PUT"], "allowHeaders": ["authorization"],
        "allowCredentials": true}}]})")};
  change("httproutes", "cors", std::move(route));
  add("authpolicies", policy("cors-auth", target("HTTPRoute", "cors", "api"),
                             {{"basic", {{"secretRef", {{"name", "users"}}}}}}));
  const std::string ada = "ada:" + std::string(kPassword);
  struct Case {
    std::vector<std::string> args;
    int want;
    std::vector<std::string_view> has;
  };
  const Case cases[] = {
      // Browsers send no credentials with a preflight: the gateway answers it.
      {{"-X", "OPTIONS", "-H", "Origin: https://app.example", "-H",
        "Access-Control-Request-Method: PUT", "-H",
        "Access-Control-Request-Headers: authorization"},
       204,
       {"access-control-allow-origin: https://app.example",
        "access-control-allow-credentials: true", "access-control-allow-methods: get, put",
        "access-control-allow-headers: authorization", "vary: origin"}},
      {{"-X", "OPTIONS", "-H", "Origin: https://other.example", "-H",
        "Access-Control-Request-Method: PUT"},
       204,
       {"vary: origin"}},
      // The requests themselves need the credentials, whatever their origin; the refusal still
      // says that answers differ by origin, so that no cache hands it to another one.
      {{"-H", "Origin: https://app.example"}, 401, {"www-authenticate: basic", "vary: origin"}},
      {{"-H", "Origin: https://app.example", "-u", ada},
       200,
       {"access-control-allow-origin: https://app.example"}},
      {{"-X", "PUT", "-H", "Origin: https://app.example"},
       401,
       {"www-authenticate: basic", "vary: origin"}},
      // An OPTIONS request that is no preflight is no exception.
      {{"-X", "OPTIONS"}, 401, {"www-authenticate: basic"}},
      {{"-X", "OPTIONS", "-H", "Origin: https://app.example"}, 401, {"www-authenticate: basic"}},
  };
  for (const Case& c : cases) {
    const Answer a = request(fixture->port, "/api/page.txt", c.args);
    EXPECT_EQ(a.status, c.want) << testing::PrintToString(c.args) << "\n" << a.head;
    for (const std::string_view line : c.has) {
      EXPECT_TRUE(a.has(line)) << testing::PrintToString(c.args) << " " << line << "\n" << a.head;
    }
    if (c.want == 204) {
      EXPECT_FALSE(a.has("www-authenticate")) << a.head;
    }
  }
  remove("authpolicies", "cors-auth");
  change("httproutes", "cors", std::nullopt);
}

// The 4000 bytes of text the backend gives for its larger answers.
std::string big_text() {
  std::string text;
  while (text.size() < 4000) text += "compressible text line\n";
  return text.substr(0, 4000);
}

TEST_F(Policies, CompressionGzipsRelayedAnswersOfChosenTypesAndSizes) {
  add("trafficpolicies",
      policy("gzip", target("Gateway", "gw"), {{"compression", {{"minSize", 1024}}}}));
  const std::vector<std::string> gzip = {"-H", "Accept-Encoding: gzip"};
  struct Case {
    std::string_view name;
    std::string_view method;
    std::string_view path;
    std::vector<std::string> extra;
    bool compressed;
  };
  const Case cases[] = {
      {"text above the least size", "GET", "/big.txt", gzip, true},
      {"chunked answer of unknown length", "GET", "/stream.json", gzip, true},
      {"q-values", "GET", "/big.txt", {"-H", "Accept-Encoding: identity;q=1, gzip;q=0.5"}, true},
      {"no Accept-Encoding", "GET", "/big.txt", {}, false},
      {"gzip refused", "GET", "/big.txt", {"-H", "Accept-Encoding: gzip;q=0, identity"}, false},
      {"below the least size", "GET", "/small.txt", gzip, false},
      {"type not listed", "GET", "/big.png", gzip, false},
      {"already encoded", "GET", "/encoded.txt", gzip, false},
      {"no-transform", "GET", "/fixed.txt", gzip, false},
      {"HEAD", "HEAD", "/big.txt", gzip, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> extra = c.extra;
    if (c.method == "HEAD") extra.push_back("-I");
    const Answer a = request(fixture->port, c.path, extra);
    EXPECT_EQ(a.status, 200) << c.name;
    EXPECT_EQ(a.has("content-encoding: gzip"), c.compressed) << c.name << "\n" << a.head;
    if (c.compressed) {
      // A body the gateway holds whole goes with its compressed length; a streamed one in chunks.
      EXPECT_FALSE(a.has("content-length: 4000")) << c.name << "\n" << a.head;
      EXPECT_TRUE(a.has("content-length:") || a.has("transfer-encoding: chunked")) << c.name << "\n"
                                                                                   << a.head;
      EXPECT_TRUE(a.body.starts_with("\x1f\x8b")) << c.name;
    }
  }
  // The head that goes with compression: Vary and a weak validator; the length of an answer that
  // could be compressed but was not stays.
  const Answer plain = request(fixture->port, "/big.txt");
  EXPECT_TRUE(plain.has("vary: accept-encoding")) << plain.head;
  EXPECT_TRUE(plain.has("content-length: 4000")) << plain.head;
  EXPECT_TRUE(plain.has("etag: \"v1\"")) << plain.head;
  const Answer weak = request(fixture->port, "/big.txt", gzip);
  EXPECT_TRUE(weak.has("etag: w/\"v1\"")) << weak.head;
  EXPECT_EQ(request(fixture->port, "/encoded.txt", gzip).body, big_text());
  // What curl decompresses is what the backend sent, over HTTP/1.1 and HTTP/2 alike.
  for (const std::string_view version : {"--http1.1", "--http2-prior-knowledge"}) {
    for (const std::string_view path : {"/big.txt", "/stream.json"}) {
      const Answer a = request(fixture->port, path, {"--compressed", std::string(version)});
      EXPECT_TRUE(a.has("content-encoding: gzip")) << version << path << "\n" << a.head;
      if (version == "--http1.1" && path == "/stream.json") {
        EXPECT_TRUE(a.has("transfer-encoding: chunked")) << a.head;
      }
      EXPECT_EQ(a.body, path == "/big.txt"
                            ? big_text()
                            : big_text().substr(0, 1000) + big_text().substr(0, 1000) +
                                  big_text().substr(0, 1000) + big_text().substr(0, 1000))
          << version << path;
    }
  }

  // A rule's own compression replaces the Gateway's there, its types and size together.
  add("trafficpolicies",
      policy("gzip-rule", target("HTTPRoute", "web", "upload"),
             {{"compression", {{"contentTypes", json::array{"image/png"}}, {"minSize", 0}}}}));
  EXPECT_TRUE(request(fixture->port, "/upload/big.png", gzip).has("content-encoding: gzip"));
  EXPECT_FALSE(request(fixture->port, "/upload/big.txt", gzip).has("content-encoding: gzip"));
  EXPECT_FALSE(request(fixture->port, "/big.png", gzip).has("content-encoding: gzip"));
  EXPECT_TRUE(wait_patch(api(), policy_status_path("trafficpolicies", "gzip-rule"),
                         R"("reason":"Accepted","status":"True")"));
  remove("trafficpolicies", "gzip-rule");
  remove("trafficpolicies", "gzip");
  const Answer after = request(fixture->port, "/big.txt", gzip);
  EXPECT_FALSE(after.has("content-encoding")) << after.head;
  EXPECT_FALSE(after.has("vary")) << after.head;
}

TEST_F(Policies, CacheAnswersAsTheBackendAllowsPerRouteAndIsBypassedByItsHeader) {
  add("trafficpolicies", policy("cache", target("Gateway", "gw"),
                                {{"cache", {{"maxSize", "1Mi"}, {"bypassHeader", "X-Fresh"}}}}));
  const auto body = [&](std::uint16_t to, std::string_view path,
                        std::vector<std::string> extra = {}) {
    return request(to, path, std::move(extra)).body;
  };
  const std::string first = body(fixture->port, "/a/count");
  EXPECT_EQ(body(fixture->port, "/a/count"), first) << "a hit";
  // The bypass goes to the backend and leaves the stored answer as it was.
  const std::string fresh = body(fixture->port, "/a/count", {"-H", "X-Fresh: 1"});
  EXPECT_NE(fresh, first);
  EXPECT_EQ(body(fixture->port, "/a/count"), first);
  // What the backend forbids to store, or did not give a lifetime, is fetched every time.
  for (const std::string_view cc : {"no-store", "private,max-age=60", "no-cache", "public"}) {
    const std::string path = "/b/count?cc=" + std::string(cc);
    EXPECT_NE(body(fixture->port, path), body(fixture->port, path)) << cc;
  }
  // The same host and target through another route is another entry.
  json::object other_route = web_route();
  other_route["metadata"] = meta("default", "web-other");
  other_route["spec"].as_object()["parentRefs"] =
      json::array{json::object{{"name", "gw"}, {"sectionName", "other"}}};
  other_route["spec"].as_object()["hostnames"] = json::array{"b.example"};
  change("httproutes", "web-other", std::move(other_route));
  const std::vector<std::string> host = {"-H", "Host: b.example"};
  const std::string by_web = body(fixture->port, "/c/count", host);
  const std::string by_other = body(fixture->other, "/c/count", host);
  EXPECT_NE(by_web, by_other);
  EXPECT_EQ(body(fixture->other, "/c/count", host), by_other);
  EXPECT_EQ(body(fixture->port, "/c/count", host), by_web);
  change("httproutes", "web-other", std::nullopt);

  remove("trafficpolicies", "cache");
  EXPECT_NE(body(fixture->port, "/a/count"), body(fixture->port, "/a/count"));
}

// Last of the suite: the checks this case starts go on for seconds after it.
TEST_F(Policies, PasswordChecksWaitOffTheEventLoopAndAFloodOfThemIsRefused503) {
  add("authpolicies", policy("flood", target("HTTPRoute", "web", "upload"),
                             {{"basic", {{"secretRef", {{"name", "slower"}}}}}}));
  json::object staff = web_route();
  staff["metadata"] = meta("default", "staff");
  staff["spec"].as_object()["rules"] = json::array{json::object{
      {"matches",
       json::array{json::object{{"path", {{"type", "PathPrefix"}, {"value", "/staff"}}}}}},
      {"backendRefs", json::array{json::object{{"name", "web"}, {"port", 80}}}}}};
  change("httproutes", "staff", std::move(staff));
  add("authpolicies", policy("staff", target("HTTPRoute", "staff"),
                             {{"basic", {{"secretRef", {{"name", "users"}}}}}}));

  // Wrong passwords of a user whose bcrypt hash costs seconds to check (cost 16), far more at
  // once than the checks that may wait for one password file.
  constexpr std::size_t kFlood = 64;
  const std::string wrong =
      "GET /upload/page.txt HTTP/1.1\r\nHost: flood\r\nAuthorization: Basic " +
      morv_testing::kube_api::base64("gus:wrong") + "\r\n\r\n";
  std::vector<std::unique_ptr<morv_testing::RawClient>> flood;
  for (std::size_t i = 0; i < kFlood; ++i) {
    flood.push_back(std::make_unique<morv_testing::RawClient>(fixture->port));
    ASSERT_TRUE(flood.back()->send(wrong));
  }
  // What the flood's connections were answered so far, waiting at most `wait` for more: the
  // count of each status.
  std::vector<std::string> got(kFlood);
  const auto answered = [&](std::chrono::milliseconds wait) {
    std::vector<pollfd> fds;
    for (const auto& c : flood) fds.push_back(pollfd{c->fd(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), static_cast<int>(wait.count())) > 0) {
      for (std::size_t i = 0; i < kFlood; ++i) {
        if ((fds[i].revents & POLLIN) == 0) continue;
        char buf[4096];
        const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) got[i].append(buf, static_cast<std::size_t>(n));
      }
    }
    std::map<int, int> statuses;
    for (const std::string& text : got) {
      if (const int code = morv_testing::status_of(text); code != 0) ++statuses[code];
    }
    return statuses;
  };
  // The checks beyond those a file may have waiting are refused at once.
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  std::map<int, int> seen = answered(0ms);
  while (seen[503] == 0 && std::chrono::steady_clock::now() < give_up) seen = answered(200ms);
  ASSERT_GT(seen[503], 0) << testing::PrintToString(seen);

  // Meanwhile requests that need no check, and checks of another file, are answered at once...
  EXPECT_EQ(status(fixture->port, "/small.txt"), 200);
  EXPECT_EQ(status(fixture->port, "/staff/page.txt", {"-u", "cy:" + std::string(kPassword)}), 200);
  EXPECT_EQ(status(fixture->port, "/staff/page.txt", {"-u", "ada:wrong"}), 401);
  EXPECT_EQ(status(fixture->port, "/staff/page.txt",
                   {"--http2-prior-knowledge", "-u", "cy:" + std::string(kPassword)}),
            200);
  // ... while none of the flood's checks has ended.
  seen = answered(0ms);
  EXPECT_EQ(seen[401], 0) << testing::PrintToString(seen);
  EXPECT_LT(seen[503], static_cast<int>(kFlood)) << "some checks run or wait";

  // Clients that go away leave their waiting checks undone.
  flood.clear();
  remove("authpolicies", "staff");
  change("httproutes", "staff", std::nullopt);
  remove("authpolicies", "flood");
}

TEST_F(Policies, AddressRulesJudgeTheClientThatTrustedProxiesName) {
  add("authpolicies",
      policy("addresses", target("HTTPRoute", "web", "upload"),
             {{"clientAddresses", {{"deny", json::array{"127.0.0.0/8", "::1"}}}}}));
  EXPECT_EQ(status(fixture->port, "/upload/page.txt"), 403);
  EXPECT_EQ(status(fixture->port, "/small.txt"), 200);
  // What a client claims is not believed while no proxy is trusted.
  EXPECT_EQ(status(fixture->port, "/upload/page.txt", {"-H", "X-Forwarded-For: 192.0.2.1"}), 403);

  add("trafficpolicies",
      policy("behind", target("Gateway", "gw", "http"),
             {{"clientAddress", {{"trustedProxies", json::array{"127.0.0.1/32"}}}},
              {"rateLimit", {{"requests", 1}, {"unit", "Minute"}}}}));
  struct Case {
    std::string_view forwarded;  // its lines, each ending in a line feed but the last
    int want;
    std::string_view client;  // what the backend and the access log are told
  };
  const Case cases[] = {
      {"192.0.2.1", 200, "192.0.2.1"},
      // The rightmost address not trusted: the trusted peer's own entry is passed over.
      {"127.0.0.9, 192.0.2.2, 127.0.0.1", 200, "192.0.2.2"},
      {"192.0.2.3, 127.0.0.9", 403, "127.0.0.9"},
      {"2001:db8::4", 200, "2001:db8::4"},
      // Balancers that write the client's port: the entry is the client, not what lies left.
      {"192.0.2.10, 127.0.50.5:1234", 403, "127.0.50.5"},
      {"[2001:db8::5]:443", 200, "2001:db8::5"},
      // An entry that cannot be read is where the client's own writing begins: the trusted peer
      // that passed it on is the client.
      {"192.0.2.11, unknown", 403, "127.0.0.1"},
      // The proxy's entry after a line of the client's with bytes that are not ASCII.
      {"192.0.2.12\n\xc3\xa9, 127.0.0.12", 403, "127.0.0.12"},
      // A dual-stack proxy's IPv4 client, judged, counted and logged as IPv4.
      {"::ffff:127.0.0.13", 403, "127.0.0.13"},
  };
  for (const Case& c : cases) {
    const std::string path = "/upload/" + std::to_string(&c - cases) + "/xff";
    std::vector<std::string> lines;
    std::string_view rest = c.forwarded;
    for (std::size_t end = rest.find('\n');; end = rest.find('\n')) {
      lines.insert(lines.end(), {"-H", "X-Forwarded-For: " + std::string(rest.substr(0, end))});
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    const Answer a = request(fixture->port, path, lines);
    EXPECT_EQ(a.status, c.want) << c.forwarded;
    if (c.want == 200) {
      EXPECT_EQ(a.body, std::string(c.client) + "\n") << c.forwarded;
    }
    ASSERT_TRUE(gateway().wait_output("path=" + path + " ")) << gateway().output();
    EXPECT_NE(line_with("path=" + path + " ").find(" client=" + std::string(c.client) + " "),
              std::string::npos)
        << line_with("path=" + path + " ");
  }
  // The rate limit counts by the same client: 192.0.2.1 has had its request of the minute.
  EXPECT_EQ(status(fixture->port, "/small.txt", {"-H", "X-Forwarded-For: 192.0.2.1"}), 429);
  EXPECT_EQ(status(fixture->port, "/small.txt", {"-H", "X-Forwarded-For: 192.0.2.9"}), 200);
  // The other listener trusts no proxy.
  EXPECT_EQ(status(fixture->other, "/upload/page.txt", {"-H", "X-Forwarded-For: 192.0.2.1"}),
            403);
  remove("trafficpolicies", "behind");
  remove("authpolicies", "addresses");
  EXPECT_EQ(status(fixture->port, "/upload/page.txt"), 200);
}

// The answer to a GET of /p/xff (the X-Forwarded-For the backend got) on a connection to the
// other listener that opens with `header`, whole; empty when the gateway closed it unanswered.
std::string answer_through_proxy_header(std::uint16_t port, std::string_view header) {
  morv_testing::RawClient client(port);
  client.send(std::string(header) + "GET /p/xff HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  return client.read_to_close();
}

// The body of that answer; empty when there was none.
std::string through_proxy_header(std::uint16_t port, std::string_view header) {
  const std::string answer = answer_through_proxy_header(port, header);
  return answer.empty() ? std::string() : morv_testing::body_of(answer);
}

TEST_F(Policies, ProxyHeadersNameTheClientAndUntrustedOrMalformedOnesCloseTheConnection) {
  const auto proxied = [&](std::string_view version, std::string_view trusted) {
    change("trafficpolicies", "proxied",
           policy("proxied", target("Gateway", "gw", "other"),
                  {{"clientAddress", {{"trustedProxies", json::array{trusted}},
                                      {"proxyProtocol", version}}}}));
  };
  const std::string v1 = "PROXY TCP4 198.51.100.7 127.0.0.1 40000 80\r\n";
  // Signature, version 2 PROXY, TCP over IPv4, 12 bytes: 198.51.100.8:40000 to 127.0.0.1:80.
  const std::string v2("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c\xc6\x33\x64\x08\x7f\x00\x00\x01"
                       "\x9c\x40\x00\x50",
                       28);
  // A listener's new settings take the connections accepted from then on.
  const auto eventually_gives = [&](std::string_view header, std::string_view want) {
    return morv_testing::gateway_process::eventually(
        [&] { return through_proxy_header(fixture->other, header) == want; });
  };

  // A dual-stack balancer names IPv4 clients in their IPv4-mapped form, in version 1 as TCP6 and
  // in version 2 as TCP over IPv6 (::ffff:198.51.100.9:40000 to ::ffff:127.0.0.1:80): they are
  // those IPv4 clients, for the backend and for IPv4 address rules alike.
  const std::string v1_mapped = "PROXY TCP6 ::ffff:198.51.100.9 ::ffff:127.0.0.1 40000 80\r\n";
  std::string v2_mapped("\r\n\r\n\0\r\nQUIT\n\x21\x21\x00\x24", 16);
  for (const std::string_view ip : {std::string_view("\xc6\x33\x64\x09", 4),
                                    std::string_view("\x7f\x00\x00\x01", 4)}) {
    v2_mapped += std::string(10, '\0') + "\xff\xff" + std::string(ip);
  }
  v2_mapped += std::string("\x9c\x40\x00\x50", 4);
  const auto status_of = [&](std::string_view header) {
    const std::string answer = answer_through_proxy_header(fixture->other, header);
    return answer.size() < 12 ? 0 : std::stoi(answer.substr(9, 3));
  };
  add("authpolicies", policy("mapped", target("Gateway", "gw", "other"),
                             {{"clientAddresses", {{"deny", json::array{"198.51.100.9"}}}}}));

  proxied("v1", "127.0.0.1");
  EXPECT_TRUE(eventually_gives(v1, "198.51.100.7\n")) << gateway().output();
  EXPECT_EQ(status_of(v1_mapped), 403);
  // One the rules let through reaches the backend as its IPv4 address.
  EXPECT_EQ(through_proxy_header(fixture->other,
                                 "PROXY TCP6 ::ffff:198.51.100.10 ::ffff:127.0.0.1 40000 80\r\n"),
            "198.51.100.10\n");
  const std::uint64_t malformed = refusals("proxy_header_malformed");
  EXPECT_EQ(through_proxy_header(fixture->other, ""), "");
  EXPECT_EQ(through_proxy_header(fixture->other, v2), "");
  EXPECT_EQ(refusals("proxy_header_malformed"), malformed + 2);
  // The listener without the policy takes no header.
  EXPECT_EQ(status(fixture->port, "/small.txt"), 200);

  proxied("v2", "127.0.0.0/8");
  EXPECT_TRUE(eventually_gives(v2, "198.51.100.8\n")) << gateway().output();
  EXPECT_EQ(status_of(v2_mapped), 403);
  remove("authpolicies", "mapped");
  EXPECT_EQ(through_proxy_header(fixture->other, v2_mapped), "198.51.100.9\n");

  proxied("v1", "192.0.2.0/24");
  const std::uint64_t untrusted = refusals("proxy_header_untrusted");
  EXPECT_TRUE(eventually_gives(v1, "")) << gateway().output();
  EXPECT_GT(refusals("proxy_header_untrusted"), untrusted);

  remove("trafficpolicies", "proxied");
  EXPECT_TRUE(morv_testing::gateway_process::eventually(
      [&] { return status(fixture->other, "/small.txt") == 200; }));
}

TEST_F(Policies, ConnectionLimitsCloseTheConnectionsOverThemAndCountThem) {
  using Clients = std::vector<std::unique_ptr<morv_testing::RawClient>>;
  // Opens `n` connections to the other listener; whether the last one is closed unanswered
  // while the others stay open and are served.
  const auto served = [](Clients& clients) {
    return std::ranges::all_of(clients, [](auto& c) {
      c->send("GET /small.txt HTTP/1.1\r\nHost: a\r\n\r\n");
      const auto answers = c->read_responses(1);
      return answers.size() == 1 && morv_testing::status_of(answers[0]) == 200;
    });
  };
  // Each connection is served before the next opens, so that the last is the one over the
  // limit on whichever thread each is taken.
  const auto last_refused = [&](std::size_t n) {
    Clients clients;
    for (std::size_t i = 0; i + 1 < n; ++i) {
      clients.push_back(std::make_unique<morv_testing::RawClient>(fixture->other));
    }
    if (!served(clients)) return false;
    // Until the new settings are in force the last one is served too; it is then tried again.
    morv_testing::RawClient last(fixture->other);
    return last.closed(2s) && served(clients);
  };

  add("trafficpolicies", policy("limits", target("Gateway", "gw", "other"),
                                {{"connectionLimit", {{"perClientAddress", 2}}}}));
  const std::uint64_t per_client = refusals("client_connection_limit");
  EXPECT_TRUE(morv_testing::gateway_process::eventually([&] { return last_refused(3); }))
      << gateway().output();
  EXPECT_GT(refusals("client_connection_limit"), per_client);
  // Connections that end give their places back.
  EXPECT_TRUE(morv_testing::gateway_process::eventually([&] { return last_refused(3); }));
  // Other listeners are not limited.
  {
    Clients open;
    for (int i = 0; i < 3; ++i) {
      open.push_back(std::make_unique<morv_testing::RawClient>(fixture->port));
    }
    EXPECT_EQ(status(fixture->port, "/small.txt"), 200);
  }

  change("trafficpolicies", "limits",
         policy("limits", target("Gateway", "gw"), {{"connectionLimit", {{"perListener", 1}}}}));
  const std::uint64_t per_listener = refusals("listener_connection_limit");
  EXPECT_TRUE(morv_testing::gateway_process::eventually([&] { return last_refused(2); }))
      << gateway().output();
  EXPECT_GT(refusals("listener_connection_limit"), per_listener);
  remove("trafficpolicies", "limits");
  EXPECT_TRUE(morv_testing::gateway_process::eventually([&] {
    Clients clients;
    for (int i = 0; i < 3; ++i) {
      clients.push_back(std::make_unique<morv_testing::RawClient>(fixture->other));
    }
    return served(clients);
  }));
}

}  // namespace
}  // namespace morv_gateway::gateway_policy_test
