// Backends that are not Pods behind a Service port: ExternalName Services resolved at request time
// through a scripted DNS server on loopback, and Service ports of appProtocol morv.dev/fastcgi
// served by a real php-fpm, through the morv-gateway process and the API server double. One
// gateway process serves every case.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "testing/dns_responder.hpp"
#include "testing/kube_api/server.hpp"
#include "testing/php_fpm.hpp"
#include "testing/process.hpp"
#include "testing/support/gateway_process_test_support.hpp"
#include "testing/support/reserved_port.hpp"

namespace morv_gateway::gateway_named_backends_test {
namespace {

// Serves on 127.0.0.1 and 127.0.0.3 at the port given as its argument, answering every GET with
// the address it was reached at, and every POST with the length of its body.
constexpr std::string_view kBackend = R"(
import http.server, socketserver, sys, threading
port = int(sys.argv[1])
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def do_GET(self):
        body = self.server.server_address[0].encode()
        self.send_response(200)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
for address in ('127.0.0.3', '127.0.0.1'):
    server = Server((address, port), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
print('serving', flush=True)
threading.Event().wait()
)";

// Start of the API paths whose status patches the tests wait for, completed with a tail such as
// httproutes/bad/status.
constexpr std::string_view kRoutes = "/apis/gateway.networking.k8s.io/v1/namespaces/default/";

// The external name goes in unchecked, so the same helper builds the Services whose names the
// gateway must refuse.
json::object external_service(std::string_view name, std::string_view external_name) {
  return json::object{
      {"metadata", meta("default", name)},
      {"spec", {{"type", "ExternalName"}, {"externalName", external_name}}}};
}

// The backendRef gives neither kind nor namespace, so by the Gateway API's defaults it means a
// Service in the route's own namespace. The arrays are spelled out because Boost.JSON reads a
// braced list of string-keyed pairs as an object.
json::object rule(std::string_view prefix, std::string_view service, int port) {
  return json::object{
      {"matches",
       json::array{json::object{{"path", {{"type", "PathPrefix"}, {"value", prefix}}}}}},
      {"backendRefs", json::array{json::object{{"name", service}, {"port", port}}}}};
}

// Attaches to the Gateway gw, the only one the fixture creates. The hostname tells the routes
// apart, as they share one listener and request() picks one by its Host header.
json::object route(std::string_view name, std::string_view hostname, json::array rules) {
  return json::object{{"metadata", meta("default", name)},
                      {"spec",
                       {{"parentRefs", json::array{json::object{{"name", "gw"}}}},
                        {"hostnames", json::array{hostname}},
                        {"rules", std::move(rules)}}}};
}

// The policy targets the HTTPRoute app whatever its own name is, so two of them stored together
// compete for that route. The creation time decides between them, and a test that needs a winner
// passes its own; the others take the default.
json::object fastcgi_policy(std::string_view name, json::object fastcgi,
                            std::string_view created = "2026-01-01T00:00:00Z") {
  json::object metadata = meta("default", name);
  metadata["creationTimestamp"] = created;
  return json::object{
      {"metadata", std::move(metadata)},
      {"spec",
       {{"targetRefs", json::array{json::object{{"group", "gateway.networking.k8s.io"},
                                                {"kind", "HTTPRoute"},
                                                {"name", "app"}}}},
        {"fastcgi", std::move(fastcgi)}}}};
}

// Status stays 0 when curl got no response. The body also holds the response headers when the
// caller passed "-D -".
struct Answer {
  int status = 0;
  std::string body;
};

// The cases share one gateway, one API server double and one DNS server, so state outlives a test.
// The route app starts without a policy and has to be left that way: a test that stores policies
// or routes removes them before it ends, and one that needs a DNS answer scripts it itself.
class NamedBackends : public ::testing::Test {
 protected:
  // Built once for the suite, because starting the gateway, php-fpm and the Python backend for
  // each test would be slow.
  static void SetUpTestSuite() { fixture = new Fixture(); }
  static void TearDownTestSuite() {
    delete fixture;
    fixture = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(fixture->serving) << fixture->gateway->output(); }

  struct Fixture {
    Fixture() {
      // With -c Python sees "-c" as argv[0], so the port arrives as argv[1], where the script
      // reads it.
      backend.emplace(Child::spawn({std::string(morv_testing::kPython), "-c",
                                    std::string(kBackend), std::to_string(backend_port)}));
      // The script prints this line after both addresses are bound, so no later request can come
      // too early for them. On failure the constructor stops here and serving stays false.
      if (!backend->wait_line("serving")) return;
      // The three scripts echo what php-fpm was handed, so that a test can judge the parameters by
      // the response. This one shows which script a request for a folder ended at.
      fpm.script("index.php", "<?php echo 'index of ', $_SERVER['SCRIPT_NAME'];");
      // PHP gets the request header X-User as HTTP_X_USER; a dash stands for a request that
      // reached it without one.
      fpm.script("who.php", "<?php echo 'user=', $_SERVER['HTTP_X_USER'] ?? '-';");
      // Prints file, query, X-Test, method and body length between bars, as in
      // ".../show.php|x=1&y=2|yes|GET|0". The length comes from reading the whole input, so a
      // truncated body shows as a smaller number. APP_MODE goes out as a header, which has to be
      // sent before the first echo.
      fpm.script("show.php",
                 "<?php header('X-Mode: ' . ($_SERVER['APP_MODE'] ?? '-'));\n"
                 "echo $_SERVER['SCRIPT_FILENAME'], '|', $_SERVER['QUERY_STRING'], '|',\n"
                 "  $_SERVER['HTTP_X_TEST'] ?? '-', '|', $_SERVER['REQUEST_METHOD'], '|',\n"
                 "  strlen(file_get_contents('php://input'));");
      add_gateway(api, gateway_object("default", "gw", {{"http", port, "HTTP", ""}}));
      // The Service lists no ports: any port of the name may be named.
      api.upsert("services", external_service("ext", "ext.test"));
      api.upsert("services", external_service("multi", "multi.test"));
      api.upsert("services", external_service("moving", "moving.test"));
      // This name gets no DNS answer here: its test makes it fail first and resolve later.
      api.upsert("services", external_service("gone", "gone.test"));
      // The next two are the names the gateway must refuse: this one leads to a Service inside the
      // cluster, past the rules for references between namespaces, and the other is no valid host
      // name.
      api.upsert("services", external_service("svc", "web.other.svc.cluster.local"));
      api.upsert("services", external_service("bad", "not_a.name!"));
      // The appProtocol is what makes the gateway speak FastCGI to this port. The route app names
      // port 80 of the Service, while php-fpm itself listens on fpm_port.
      add_service(api, "php", {fpm_port}, "morv.dev/fastcgi");
      json::array ext_rules{rule("/ext", "ext", backend_port),
                            rule("/multi", "multi", backend_port),
                            rule("/gone", "gone", backend_port),
                            rule("/moving", "moving", backend_port)};
      api.upsert("httproutes", route("ext", "ext.example", std::move(ext_rules)));
      // Two refused rules and a good one share a route on purpose, so that a test can show that
      // the refusal stops at the rule and leaves /fine serving.
      json::array bad_rules{rule("/svc", "svc", backend_port), rule("/bad", "bad", backend_port),
                            rule("/fine", "ext", backend_port)};
      api.upsert("httproutes", route("bad", "bad.example", std::move(bad_rules)));
      api.upsert("httproutes", route("app", "app.example", json::array{rule("/", "php", 80)}));
      // Started last, once the objects are stored and the DNS server has its port, so the
      // configuration it first reads is already complete.
      gateway.emplace(spawn_gateway(dir, api, dir.path() / "certs",
                                    {"--dns-resolver", "127.0.0.1:" + std::to_string(dns.port())}));
      // Both are needed: the Programmed status shows that the gateway accepted its configuration,
      // and the open port that a client can connect. The port is not tried when the status never
      // comes.
      serving = wait_gateway_patch(api, "default", "gw", kProgrammedTrue) &&
                morv_testing::wait_port(port, 60s);
    }

    // The order of the members matters. They are built from top to bottom, so a port has to stand
    // above the member that uses it, as fpm_port does above fpm. They are destroyed from bottom to
    // top, so the gateway goes before the servers it talks to.
    TempDir dir;
    const std::uint16_t backend_port = morv_testing::reserved_port();
    std::optional<Child> backend;
    morv_testing::DnsResponder dns;
    const std::uint16_t fpm_port = morv_testing::reserved_port();
    morv_testing::PhpFpm fpm{morv_testing::PhpFpm::Options{.tcp_port = fpm_port}};
    ApiServer api;
    const std::uint16_t port = morv_testing::reserved_port();
    std::optional<Child> gateway;
    bool serving = false;
  };
  static inline Fixture* fixture = nullptr;

  ApiServer& api() { return fixture->api; }
  Child& gateway() { return *fixture->gateway; }
  morv_testing::DnsResponder& dns() { return fixture->dns; }

  Answer request(std::string_view host, std::string_view path,
                 std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"curl", "-sS",         "--max-time", "20",
                                     "-o",   "-",           "-w",         "\n%{http_code}",
                                     "-H",   "Host: " + std::string(host)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("http://127.0.0.1:" + std::to_string(fixture->port) + std::string(path));
    const std::string out = morv_testing::run(argv).output;
    // The write-out puts a newline and the status after the body, so the last newline is the
    // border even when the body has its own: "a\nb\n200" gives status 200 and body "a\nb". When
    // curl got no response it writes 000, which becomes 0.
    const std::size_t last = out.rfind('\n');
    if (last == std::string::npos) return {};
    return Answer{std::atoi(out.c_str() + last + 1), out.substr(0, last)};
  }

  // Stores a policy (or removes it) and waits until the data plane has the configuration after.
  void change(std::string_view name, std::optional<json::object> object,
              std::string_view plural = "trafficpolicies") {
    // Marked before the change is made, so that a line logged for an earlier change cannot end the
    // wait. The name is read only for a removal; a stored object carries its own. A failed ASSERT
    // in here returns from this helper and not from the test that called it, which goes on.
    const std::size_t before = gateway().output().size();
    if (object) {
      api().upsert(plural, std::move(*object));
    } else {
      ASSERT_TRUE(api().remove(plural, "default", name));
    }
    ASSERT_TRUE(gateway().wait_output_after(
        before, {"world applied version=", "change needs a new generation"}))
        << gateway().output();
  }

  // Overlapping matches count too, since the search resumes one character after the last hit. The
  // log phrases the tests look for do not overlap themselves, so for them this is the plain number
  // of occurrences.
  static std::size_t count(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + 1)) {
      ++n;
    }
    return n;
  }
};

TEST_F(NamedBackends, AnExternalNameIsResolvedAtRequestTimeAndKeptForItsTtl) {
  // The long TTL outlasts the test, so a second query could not be put down to an expired answer.
  dns().answer("ext.test", 300, {"127.0.0.1"});
  for (int i = 0; i < 3; ++i) {
    const Answer a = request("ext.example", "/ext");
    EXPECT_EQ(a.status, 200) << gateway().output();
    EXPECT_EQ(a.body, "127.0.0.1");
  }
  // One query answered the three requests while its TTL lasts.
  EXPECT_EQ(dns().queries("ext.test", "A"), 1u);

  // A short-lived answer is asked again once it has run out, and the new address is taken.
  dns().answer("moving.test", 1, {"127.0.0.1"});
  EXPECT_EQ(request("ext.example", "/moving").body, "127.0.0.1");
  dns().answer("moving.test", 1, {"127.0.0.3"});
  Answer moved;
  // Polls without a pause, as the old address may rightly be served until its second is over; each
  // round starts a curl process, which takes time of its own. The bound of 400 keeps a gateway
  // that holds on to the old address from hanging the test.
  for (int i = 0; i < 400 && moved.body != "127.0.0.3"; ++i) {
    moved = request("ext.example", "/moving");
    // Checked in each round and not just at the end: the change of address must not cost a single
    // request.
    ASSERT_EQ(moved.status, 200) << gateway().output();
  }
  EXPECT_EQ(moved.body, "127.0.0.3");
  // At least two, one for each address. There may be more, as the TTL of one second can run out
  // again while the loop polls.
  EXPECT_GE(dns().queries("moving.test", "A"), 2u);
}

TEST_F(NamedBackends, AnAddressThatRefusesIsPassedOverForTheNextOne) {
  // Nothing listens on 127.0.0.2: each request that starts there goes on to 127.0.0.1.
  dns().answer("multi.test", 300, {"127.0.0.2", "127.0.0.1"});
  // Several requests, so that the result does not hang on which of the two addresses the gateway
  // tries first.
  for (int i = 0; i < 4; ++i) {
    const Answer a = request("ext.example", "/multi");
    EXPECT_EQ(a.status, 200) << gateway().output();
    EXPECT_EQ(a.body, "127.0.0.1");
  }
}

TEST_F(NamedBackends, ANameThatDoesNotResolveAnswers502AndIsLoggedOncePerChange) {
  dns().fail("gone.test", morv_testing::DnsResponder::Rcode::NxDomain);
  const std::size_t before = gateway().output().size();
  // Three failures here and a fourth from the gRPC request below must leave one line in the log
  // between them.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(request("ext.example", "/gone").status, 502);
  // gRPC clients get UNAVAILABLE for it.
  const Answer grpc = request("ext.example", "/gone",
                              {"--http2-prior-knowledge", "-H", "content-type: application/grpc",
                               "-D", "-", "-X", "POST"});
  EXPECT_NE(grpc.body.find("grpc-status: 14"), std::string::npos) << grpc.body;
  std::string since = gateway().output().substr(before);
  EXPECT_EQ(count(since, "gone.test could not be resolved (3: Host not found)"), 1u) << since;

  dns().answer("gone.test", 300, {"127.0.0.1"});
  Answer back;
  // The failure may be remembered for a while, so a few more 502 answers are allowed before the
  // name works again.
  for (int i = 0; i < 400 && back.status != 200; ++i) back = request("ext.example", "/gone");
  EXPECT_EQ(back.status, 200);
  EXPECT_TRUE(gateway().wait_output("upstream name resolves again")) << gateway().output();
  // Cut from the same mark as before, so this covers the whole test: one line for the recovery,
  // however many requests followed the change.
  since = gateway().output().substr(before);
  EXPECT_EQ(count(since, "upstream name resolves again"), 1u) << since;
}

TEST_F(NamedBackends, ABadOrInClusterNameIsRefusedInTheStatusAndTheRestServes) {
  EXPECT_TRUE(wait_patch(api(), std::string(kRoutes) + "httproutes/bad/status",
                         R"("reason":"RefNotPermitted")"))
      << gateway().output();
  // The status can be patched more than once. The loop keeps overwriting the body, so the last
  // matching patch in the list is the one judged, and it has to quote the refused name.
  const auto patches = api().requests();
  std::string body;
  for (const auto& r : patches) {
    if (r.method == "PATCH" && r.path.ends_with("httproutes/bad/status")) body = r.body;
  }
  EXPECT_NE(body.find("web.other.svc.cluster.local"), std::string::npos) << body;
  // A refused backend gives 500, as the Gateway API asks for an invalid reference, and not the 502
  // of a name that is accepted but does not resolve.
  EXPECT_EQ(request("bad.example", "/svc").status, 500);
  EXPECT_EQ(request("bad.example", "/bad").status, 500);
  // Scripted again here, so that the test also passes when it is run alone.
  dns().answer("ext.test", 300, {"127.0.0.1"});
  const Answer fine = request("bad.example", "/fine");
  EXPECT_EQ(fine.status, 200) << gateway().output();
  EXPECT_EQ(fine.body, "127.0.0.1");
}

TEST_F(NamedBackends, AFastCgiPortIsHandedTheRequestWithThePolicysRootIndexAndParameters) {
  const std::string root = fixture->fpm.root().string();
  // The root is given with a slash at its end, while the file name expected below has a single
  // slash between root and script: the gateway must not double it.
  change("php", fastcgi_policy("php", {{"scriptRoot", root + "/"},
                                       {"parameters", json::array{json::object{
                                                          {"name", "APP_MODE"},
                                                          {"value", "test"}}}}}));
  // "-D -" puts the response headers in front of the body, where the X-Mode header set by the
  // script can be found.
  Answer a = request("app.example", "/show.php?x=1&y=2", {"-H", "X-Test: yes", "-D", "-"});
  EXPECT_EQ(a.status, 200) << gateway().output() << fixture->fpm.log();
  EXPECT_NE(a.body.find(root + "/show.php|x=1&y=2|yes|GET|0"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("X-Mode: test"), std::string::npos) << a.body;

  // A body with a length, and one streamed without (chunked over HTTP/1.1, and HTTP/2).
  a = request("app.example", "/show.php", {"--data-binary", "hello"});
  EXPECT_NE(a.body.find("|POST|5"), std::string::npos) << a.body;
  a = request("app.example", "/show.php",
              {"-H", "Transfer-Encoding: chunked", "--data-binary", "chunked body"});
  EXPECT_NE(a.body.find("|POST|12"), std::string::npos) << a.body;
  // "Content-Length:" with no value makes curl leave the header out, so the gateway learns the
  // length only when the stream ends.
  a = request("app.example", "/show.php",
              {"--http2-prior-knowledge", "-H", "Content-Length:", "--data-binary", "h2 body"});
  EXPECT_NE(a.body.find("|POST|7"), std::string::npos) << a.body;

  // The policy names no index, so the default index.php is used, and the script sees that name
  // although the client asked for the folder.
  EXPECT_EQ(request("app.example", "/").body, "index of /index.php");
  // Replaces the policy of the same name, now with no slash after the root; the script's path must
  // come out the same as before.
  change("php", fastcgi_policy("php", {{"scriptRoot", root}, {"index", "show.php"}}));
  EXPECT_NE(request("app.example", "/").body.find(root + "/show.php|"), std::string::npos);
  // Puts the route app back to having no policy, the state the other tests expect to start from.
  change("php", std::nullopt);
}

TEST_F(NamedBackends, BadFastCgiSettingsAreInvalidTheOlderPolicyWinsAndNothingElseChanges) {
  const std::string root = fixture->fpm.root().string();
  const std::string statuses =
      "/apis/gateway.morv.dev/v1alpha1/namespaces/default/trafficpolicies/";
  // This valid policy stays in force through the whole test; every later 200 from show.php shows
  // that it was not displaced.
  change("first", fastcgi_policy("first", {{"scriptRoot", root}}, "2026-01-01T00:00:00Z"));
  // The policies below change no setting in force: their statuses say what became of them.
  api().upsert("trafficpolicies",
               fastcgi_policy("second", {{"scriptRoot", "/elsewhere"}}, "2026-02-01T00:00:00Z"));
  EXPECT_TRUE(wait_patch(api(), statuses + "second/status", R"("reason":"Conflicted")"));
  EXPECT_EQ(request("app.example", "/show.php").status, 200);

  // The name becomes part of the policy's name, and the message is the text its status must
  // contain.
  struct Case {
    std::string name;
    json::object fastcgi;
    std::string message;
  };
  // The second root starts with a slash and is still refused, because of its ".." segment. The two
  // parameter names that are refused belong to values the gateway derives itself, the script's
  // path and the request's headers, which a policy must not replace.
  const std::vector<Case> cases = {
      {"relative", {{"scriptRoot", "srv/www"}}, "fastcgi.scriptRoot must be an absolute path"},
      {"climbs", {{"scriptRoot", "/srv/../etc"}}, "fastcgi.scriptRoot must be an absolute path"},
      {"index", {{"scriptRoot", root}, {"index", "a/b.php"}}, "fastcgi.index must be a file name"},
      {"own",
       {{"parameters", json::array{json::object{{"name", "SCRIPT_FILENAME"}, {"value", "/x"}}}}},
       "SCRIPT_FILENAME is set by the gateway"},
      {"header",
       {{"parameters", json::array{json::object{{"name", "HTTP_HOST"}, {"value", "x"}}}}},
       "HTTP_HOST is set by the gateway"},
      {"twice",
       {{"parameters", json::array{json::object{{"name", "A"}, {"value", "1"}},
                                   json::object{{"name", "A"}, {"value", "2"}}}}},
       "A is listed twice"},
  };
  for (const Case& c : cases) {
    // Older than the valid policy, so that it would win were it taken.
    api().upsert("trafficpolicies",
                 fastcgi_policy("bad-" + c.name, c.fastcgi, "2025-01-01T00:00:00Z"));
    EXPECT_TRUE(wait_patch(api(), statuses + "bad-" + c.name + "/status", c.message)) << c.name;
    EXPECT_TRUE(wait_patch(api(), statuses + "bad-" + c.name + "/status", R"("reason":"Invalid")"))
        << c.name;
    EXPECT_EQ(request("app.example", "/show.php").status, 200) << c.name;
    // Removed in each round, so that a case is judged with no other invalid policy beside it.
    ASSERT_TRUE(api().remove("trafficpolicies", "default", "bad-" + c.name));
  }
  json::object elsewhere = fastcgi_policy("elsewhere", {{"scriptRoot", "/srv"}});
  // Retargeted after it is built, since the helper knows only the route app. No route is called
  // nope.
  elsewhere["spec"].as_object()["targetRefs"].as_array()[0].as_object()["name"] = "nope";
  api().upsert("trafficpolicies", std::move(elsewhere));
  EXPECT_TRUE(wait_patch(api(), statuses + "elsewhere/status", R"("reason":"TargetNotFound")"));
  ASSERT_TRUE(api().remove("trafficpolicies", "default", "elsewhere"));
  // Has to go before first does; otherwise it would be the oldest valid policy left and take
  // effect on the route.
  ASSERT_TRUE(api().remove("trafficpolicies", "default", "second"));
  change("first", std::nullopt);
}

// Without a scripts' folder the client's path would name the script, any PHP file of the
// application's host: such a rule is refused in the route's status and answers 500. With one, no
// spelling of ".." leads out of it.
TEST_F(NamedBackends, AFastCgiPortWithoutAScriptRootIsRefusedAndNoPathLeavesTheRoot) {
  // Placed next to the scripts' folder, one step up, so that a single ".." that got through would
  // reach it.
  const std::filesystem::path outside = fixture->fpm.root().parent_path() / "secret.php";
  std::ofstream(outside) << "<?php echo 'SECRET-OUTSIDE-ROOT';";
  // Asks for the file by its full path on disk, the request that would succeed if the client's
  // path alone named the script.
  Answer a = request("app.example", outside.string());
  EXPECT_EQ(a.status, 500) << a.body;
  EXPECT_EQ(a.body.find("SECRET"), std::string::npos) << a.body;
  EXPECT_EQ(request("app.example", "/show.php").status, 500);
  EXPECT_TRUE(wait_patch(api(), std::string(kRoutes) + "httproutes/app/status",
                         "needs a TrafficPolicy with fastcgi.scriptRoot"))
      << gateway().output();

  change("php", fastcgi_policy("php", {{"scriptRoot", fixture->fpm.root().string()}}));
  // Shows that the route now serves, so the refusals below are due to their paths and not to a
  // missing policy.
  EXPECT_EQ(request("app.example", "/show.php").status, 200);
  // Plain, percent-encoded, mixed, and behind the name of a real script. The third decodes to
  // /a/../../secret.php: the first step up cancels a, and the second leaves the root.
  for (const std::string path :
       {"/../secret.php", "/%2e%2e/secret.php", "/a/..%2f../secret.php",
        "/who.php/../../secret.php"}) {
    // Without --path-as-is curl would resolve the plain ".." segments itself, and the gateway
    // would not see them.
    a = request("app.example", path, {"--path-as-is"});
    EXPECT_NE(a.status, 200) << path;
    EXPECT_EQ(a.body.find("SECRET"), std::string::npos) << path << "\n" << a.body;
  }
  change("php", std::nullopt);
}

// An authorisation service that grants session=good as X-User ada, session=anon with no X-User,
// and refuses the rest. Prints "port N" once it serves.
constexpr std::string_view kAuthService = R"(
import http.server
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def do_GET(self):
        cookie = self.headers.get('Cookie') or ''
        status, fields = {'session=good': (200, [('X-User', 'ada')]),
                          'session=anon': (200, [])}.get(cookie, (401, []))
        self.send_response(status)
        for name, value in fields:
            self.send_header(name, value)
        self.send_header('Content-Length', '0')
        self.end_headers()
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
server.daemon_threads = True
print('port', server.server_address[1], flush=True)
server.serve_forever()
)";

// The policy is called guard whatever the service, so storing a second one replaces the first. The
// extra fields are taken first and the two fixed ones written over them.
json::object auth_policy(std::string_view service, json::object more = {}) {
  json::object external = std::move(more);
  external["backendRef"] = json::object{{"name", service}, {"port", 80}};
  external["headersToBackend"] = json::array{"X-User"};
  return json::object{
      {"metadata", meta("default", "guard")},
      {"spec",
       {{"targetRefs", json::array{json::object{{"group", "gateway.networking.k8s.io"},
                                                {"kind", "HTTPRoute"},
                                                {"name", "app"}}}},
        {"external", std::move(external)}}}};
}

// The identity fields an authorisation service hands on reach a PHP application as they reach an
// HTTP backend: the service's own, never a client's of the same name.
TEST_F(NamedBackends, AFastCgiBackendBehindAnAuthorisationServiceSeesItsIdentityNotTheClients) {
  Child auth = Child::spawn({std::string(morv_testing::kPython), "-c", std::string(kAuthService)});
  // The service binds port 0 and so learns its port only when it runs; the wait yields the number,
  // and shows that it is listening.
  const auto listed = auth.wait_line("port ");
  ASSERT_TRUE(listed);
  add_service(api(), "authsvc", {std::stoi(*listed)});
  // Nothing listens on this port, so it stands for an authorisation service that is down.
  add_service(api(), "nobody", {morv_testing::reserved_port()});
  change("php", fastcgi_policy("php", {{"scriptRoot", fixture->fpm.root().string()}}));
  change("guard", auth_policy("authsvc"), "authpolicies");
  struct Case {
    std::string_view cookie;
    std::vector<std::string> forged;
    std::string_view seen;
  };
  // The second case sends the field twice in different spellings, which CGI would fold into the
  // one HTTP_X_USER. In the third the service grants the request but names no user, so the
  // client's value has to be removed, not just overwritten.
  const Case cases[] = {
      {"session=good", {"X-User: admin"}, "user=ada"},
      {"session=good", {"x-user: admin", "X-User: root"}, "user=ada"},
      {"session=anon", {"X-User: admin"}, "user=-"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> extra = {"-H", "Cookie: " + std::string(c.cookie)};
    for (const std::string& f : c.forged) extra.insert(extra.end(), {"-H", f});
    const Answer a = request("app.example", "/who.php", extra);
    EXPECT_EQ(a.status, 200) << c.cookie << gateway().output();
    EXPECT_EQ(a.body, c.seen) << c.cookie << " " << c.forged.size();
  }
  // A service that cannot be reached, passed by: without the field.
  change("guard", auth_policy("nobody", {{"failOpen", true}}), "authpolicies");
  EXPECT_EQ(request("app.example", "/who.php", {"-H", "X-User: admin"}).body, "user=-");
  change("guard", std::nullopt, "authpolicies");
  change("php", std::nullopt);
}

// A name that leads back to the gateway ends at its first return with 508, and the gateway's own
// probe and metrics endpoints are not served through a listener that way.
TEST_F(NamedBackends, AnExternalNameThatLeadsBackToTheGatewayEndsAtItsFirstReturn) {
  using morv_testing::gateway_process::endpoint_port;
  // Both on 127.0.0.1 with a free port, the probes and the metrics share one endpoint.
  const std::uint16_t probes = endpoint_port(gateway(), "\"probes and metrics\"");
  const std::uint16_t metrics = probes;
  ASSERT_NE(probes, 0) << gateway().output();
  dns().answer("self.test", 300, {"127.0.0.1"});
  // Stored before the route that refers to it, so the configuration change() waits for can already
  // resolve the reference.
  api().upsert("services", external_service("self", "self.test"));
  // The longer prefixes win over "/", so the first two paths go straight to the endpoint's port
  // and the rest return to the listener that took the request.
  json::array rules{rule("/metrics", "self", metrics), rule("/healthz", "self", probes),
                    rule("/", "self", fixture->port)};
  change("self", route("self", "self.example", std::move(rules)), "httproutes");

  const std::size_t before = gateway().output().size();
  Answer a = request("self.example", "/page");
  EXPECT_EQ(a.status, 508) << a.body;
  // One hop came back, and no more were made.
  EXPECT_EQ(count(gateway().output().substr(before), "request loop"), 1u) << gateway().output();
  for (const std::string_view path : {"/metrics", "/healthz"}) {
    a = request("self.example", path);
    EXPECT_EQ(a.status, 508) << path << "\n" << a.body;
    EXPECT_EQ(a.body.find("morv_gateway_"), std::string::npos) << path;
    // The health endpoint's own answer is "ok" and a newline; request() cuts off only the newline
    // curl adds, so a leaked answer would compare equal here.
    EXPECT_NE(a.body, "ok\n") << path;
  }
  // The endpoints still serve their own clients.
  EXPECT_EQ(morv_testing::run({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}",
                               "http://127.0.0.1:" + std::to_string(probes) + "/healthz"})
                .output,
            "200");
  change("self", std::nullopt, "httproutes");
}

}  // namespace
}  // namespace morv_gateway::gateway_named_backends_test
