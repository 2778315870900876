// The morv-gateway process against the API server double, on the backend side of a rule: the
// filters of a backend reference, seen by a backend that echoes the request headers it got,
// retries, and the copies of request mirrors.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <chrono>
#include <csignal>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/kube_api/server.hpp"
#include "testing/process.hpp"
#include "testing/support/gateway_process_test_support.hpp"
#include "testing/support/reserved_port.hpp"

namespace morv_gateway::gateway_backend_test {
namespace {

// Answers every GET 200 with "backend: <its name>" and the request's header lines, lower-cased,
// as the body.
constexpr std::string_view kEchoBackend = R"(
import http.server, sys
class Echo(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        lines = [f'backend: {sys.argv[1]}'] + [f'{k.lower()}: {v}' for k, v in self.headers.items()]
        body = ''.join(line + '\n' for line in lines).encode()
        self.send_response(200)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Echo)
print('Serving HTTP on 127.0.0.1 port', server.server_address[1], flush=True)
server.serve_forever()
)";

// Runs the Python script `script`, written to `file` in `dir`, with `args`.
Child run_script(const TempDir& dir, std::string_view file, std::string_view script,
                 std::vector<std::string> args) {
  std::vector<std::string> argv{std::string(morv_testing::kPython), "-u",
                                dir.write(file, script).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return Child::spawn(std::move(argv));
}

Child serve_echo(const TempDir& dir, std::string_view name, int& port) {
  Child backend = run_script(dir, "echo.py", kEchoBackend, {std::string(name)});
  if (const auto serving = backend.wait_line("Serving HTTP on 127.0.0.1 port ")) {
    port = std::stoi(*serving);
  }
  return backend;
}

// The response head and body of a GET through the data plane.
std::string fetch(std::uint16_t port, std::string_view target) {
  return morv_testing::run({"curl", "-sS", "--max-time", "20", "-i",
                            "http://127.0.0.1:" + std::to_string(port) + std::string(target)})
      .output;
}

// A head or body line of `text`, compared in lower case.
bool has_line(std::string text, std::string_view line) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text.find(std::string(line) + "\r\n") != std::string::npos ||
         text.find("\n" + std::string(line) + "\n") != std::string::npos;
}

// Stores the HTTPRoute `name` of the Gateway "gw" with `rules`, and starts the gateway.
Child route_and_gateway(const TempDir& dir, ApiServer& api, std::string_view name,
                        json::array rules) {
  api.upsert("httproutes", json::object{{"metadata", meta("default", name)},
                                        {"spec",
                                         {{"parentRefs", json::array{json::object{{"name", "gw"}}}},
                                          {"rules", std::move(rules)}}}});
  return spawn_gateway(dir, api, dir.path() / "certs");
}

// Serves one port per status given, each answering every request with its status and its
// position as the body, after reading the request body; prints "hit <path>" for each request.
constexpr std::string_view kStatusBackends = R"(
import http.server, sys, threading
lock = threading.Lock()
def handler(index, status):
    class Answer(http.server.BaseHTTPRequestHandler):
        protocol_version = 'HTTP/1.1'
        def do_GET(self):
            if self.headers.get('Transfer-Encoding', '').lower() == 'chunked':
                # A body of unknown length is passed on in chunks as it arrives.
                while True:
                    size = int(self.rfile.readline().split(b';')[0], 16)
                    if size == 0:
                        while self.rfile.readline() not in (b'\r\n', b'\n', b''):
                            pass
                        break
                    self.rfile.read(size + 2)
            else:
                self.rfile.read(int(self.headers.get('Content-Length', '0')))
            with lock:
                print('hit', self.path, flush=True)
            body = str(index).encode()
            self.send_response(status)
            self.send_header('Content-Length', str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        do_PUT = do_POST = do_GET
        def log_message(self, *args):
            pass
    return Answer
ports = []
for index, status in enumerate(sys.argv[1:]):
    server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), handler(index, int(status)))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    ports.append(str(server.server_address[1]))
print('ports', ' '.join(ports), flush=True)
threading.Event().wait()
)";

// The ports a backend script lists on its "ports " line; none when it prints none.
std::vector<int> ports_of(const Child& backends) {
  std::vector<int> ports;
  const auto listed = backends.wait_line("ports ");
  if (!listed) return ports;
  std::istringstream in(*listed);
  for (int p = 0; in >> p;) ports.push_back(p);
  return ports;
}

TEST(GatewayBackend, FiltersOfABackendReferenceApplyToTheRequestsItIsSent) {
  TempDir dir;
  int backend_port = 0;
  Child backend = serve_echo(dir, "web", backend_port);
  ASSERT_NE(backend_port, 0) << backend.output();
  int other_port = 0;
  Child other = serve_echo(dir, "other", other_port);
  ASSERT_NE(other_port, 0) << other.output();

  ApiServer api;
  const std::uint16_t port = morv_testing::reserved_port();
  add_gateway(api, gateway_object("default", "gw", {{"http", port, "HTTP", ""}}));
  add_web_service(api, backend_port);
  add_service(api, "other", {other_port});

  json::array rules;
  // One backend with filters of its own, after those of the rule.
  rules.push_back(json::parse(R"({"matches":[{"path":{"value":"/one"}}],
      "filters":[{"type":"RequestHeaderModifier","requestHeaderModifier":{
        "set":[{"name":"X-Rule","value":"rule"},{"name":"X-Both","value":"rule"}]}}],
      "backendRefs":[{"name":"web","port":80,"filters":[
        {"type":"RequestHeaderModifier","requestHeaderModifier":{
          "set":[{"name":"X-Both","value":"backend"}],"add":[{"name":"X-Backend","value":"web"}],
          "remove":["X-Drop"]}},
        {"type":"ResponseHeaderModifier","responseHeaderModifier":{
          "add":[{"name":"X-Answered-By","value":"web"}]}}]}]})"));
  // Two weighted references that carry the same filters: every request gets them.
  rules.push_back(json::parse(R"({"matches":[{"path":{"value":"/same"}}],
      "backendRefs":[
        {"name":"web","port":80,"weight":1,"filters":[{"type":"RequestHeaderModifier",
          "requestHeaderModifier":{"set":[{"name":"X-Backend","value":"either"}]}}]},
        {"name":"web","port":80,"weight":3,"filters":[{"type":"RequestHeaderModifier",
          "requestHeaderModifier":{"set":[{"name":"X-Backend","value":"either"}]}}]}]})"));
  // A rule without backend filters is not touched by those of another rule.
  rules.push_back(json::parse(R"({"matches":[{"path":{"value":"/plain"}}],
      "backendRefs":[{"name":"web","port":80}]})"));
  // Weighted references with filters of their own: each request carries those of the backend
  // it goes to, the rule's before them.
  rules.push_back(json::parse(R"({"matches":[{"path":{"value":"/split"}}],
      "filters":[{"type":"RequestHeaderModifier","requestHeaderModifier":{
        "set":[{"name":"X-Rule","value":"rule"}]}}],
      "backendRefs":[
        {"name":"web","port":80,"weight":1,"filters":[
          {"type":"RequestHeaderModifier","requestHeaderModifier":{
            "set":[{"name":"X-Backend","value":"web"}]}},
          {"type":"ResponseHeaderModifier","responseHeaderModifier":{
            "set":[{"name":"X-Answered-By","value":"web"}]}}]},
        {"name":"other","port":80,"weight":1,"filters":[
          {"type":"RequestHeaderModifier","requestHeaderModifier":{
            "set":[{"name":"X-Backend","value":"other"}]}}]},
        {"name":"web","port":80,"weight":0,"filters":[
          {"type":"RequestHeaderModifier","requestHeaderModifier":{
            "set":[{"name":"X-Backend","value":"never"}]}}]}]})"));
  Child gateway = route_and_gateway(dir, api, "backend-filters", std::move(rules));
  ASSERT_TRUE(wait_gateway_patch(api, "default", "gw", kProgrammedTrue)) << gateway.output();
  ASSERT_TRUE(morv_testing::wait_port(port, 60s)) << gateway.output();

  const std::string one =
      morv_testing::run({"curl", "-sS", "--max-time", "20", "-i", "-H", "X-Drop: gone", "-H",
                         "X-Both: client", "http://127.0.0.1:" + std::to_string(port) + "/one"})
          .output;
  for (std::string_view line :
       {"x-rule: rule", "x-both: backend", "x-backend: web", "x-answered-by: web"}) {
    EXPECT_TRUE(has_line(one, line)) << line << " in\n" << one << gateway.output();
  }
  EXPECT_EQ(one.find("x-drop"), std::string::npos) << one;

  for (int i = 0; i < 4; ++i) {
    const std::string same = fetch(port, "/same");
    EXPECT_TRUE(has_line(same, "x-backend: either")) << same;
  }

  const std::string plain = fetch(port, "/plain");
  EXPECT_TRUE(plain.starts_with("HTTP/1.1 200")) << plain;
  EXPECT_EQ(plain.find("x-backend"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("X-Answered-By"), std::string::npos) << plain;

  // Both backends serve, each request with the modifications of the one it reached.
  std::map<std::string, int> reached;
  for (int i = 0; i < 40; ++i) {
    const std::string split = fetch(port, "/split");
    ASSERT_TRUE(has_line(split, "x-rule: rule")) << split;
    if (has_line(split, "backend: web")) {
      ++reached["web"];
      EXPECT_TRUE(has_line(split, "x-backend: web")) << split;
      EXPECT_TRUE(has_line(split, "x-answered-by: web")) << split;
    } else {
      ++reached["other"];
      EXPECT_TRUE(has_line(split, "backend: other")) << split;
      EXPECT_TRUE(has_line(split, "x-backend: other")) << split;
      EXPECT_EQ(split.find("X-Answered-By"), std::string::npos) << split;
    }
  }
  // Each has half of the weight: seen both, by a wide margin.
  EXPECT_GE(reached["web"], 5);
  EXPECT_GE(reached["other"], 5);
  EXPECT_FALSE(gateway.exited()) << gateway.output();
}

TEST(GatewayBackend, RetriesMakeTheirAttemptsWhateverTheNumberOfEndpoints) {
  TempDir dir;
  // Ports 0-1 flaky (501, 200), 2 good, 3-4, 5-6, 7-8, 9-10, 11-12, 13-14 and 15 always 503;
  // each answers its position as the body.
  Child backends = run_script(dir, "status.py", kStatusBackends,
                              {"501", "200", "200", "503", "503", "503", "503", "503", "503", "503",
                               "503", "503", "503", "503", "503", "503"});
  const std::vector<int> port_of = ports_of(backends);
  ASSERT_EQ(port_of.size(), 16u) << backends.output();

  ApiServer api;
  const std::uint16_t port = morv_testing::reserved_port();
  add_gateway(api, gateway_object("default", "gw", {{"http", port, "HTTP", ""}}));
  add_service(api, "flaky", {port_of[0], port_of[1]});
  add_service(api, "dead", {morv_testing::reserved_port(), port_of[2]});
  add_service(api, "bound", {port_of[3], port_of[4]});
  add_service(api, "once", {port_of[5], port_of[6]});
  add_service(api, "streamed", {port_of[7], port_of[8]});
  add_service(api, "buffered", {port_of[9], port_of[10]});
  add_service(api, "backoff", {port_of[11], port_of[12]});
  add_service(api, "deadline", {port_of[13], port_of[14]});
  add_service(api, "single", {port_of[15]});

  json::array rules;
  auto add_rule = [&](std::string_view path, std::string_view service, std::string_view retry) {
    json::object r{{"matches", json::array{json::object{{"path", {{"value", path}}}}}},
                   {"backendRefs", json::array{json::object{{"name", service}, {"port", 80}}}}};
    if (!retry.empty()) r["retry"] = json::parse(retry);
    rules.push_back(std::move(r));
  };
  add_rule("/as-is", "flaky", "");
  add_rule("/codes", "flaky", R"({"codes":[501],"attempts":1})");
  add_rule("/dead", "dead", R"({"attempts":1})");
  add_rule("/bound", "bound", R"({"codes":[503],"attempts":1})");
  add_rule("/once", "once", R"({"codes":[503],"attempts":0})");
  add_rule("/streamed", "streamed", R"({"codes":[503],"attempts":3})");
  add_rule("/buffered", "buffered", R"({"codes":[503],"attempts":3})");
  add_rule("/backoff", "backoff", R"({"codes":[503],"attempts":1,"backoff":"400ms"})");
  add_rule("/deadline", "deadline", R"({"codes":[503],"attempts":1,"backoff":"30s"})");
  rules.back().as_object()["timeouts"] = json::object{{"request", "2s"}};
  add_rule("/single", "single", R"({"codes":[503],"attempts":2,"backoff":"10ms"})");
  Child gateway = route_and_gateway(dir, api, "retries", std::move(rules));
  ASSERT_TRUE(wait_gateway_patch(api, "default", "gw", kProgrammedTrue)) << gateway.output();
  ASSERT_TRUE(morv_testing::wait_port(port, 60s)) << gateway.output();

  // "<status> <body>" of a request through the data plane, with a body of `body_size` bytes for
  // a PUT (or `method`).
  auto answer = [&](std::string_view path, std::size_t body_size = 0, std::string method = "PUT") {
    std::vector<std::string> argv{"curl", "-sS", "--max-time", "20", "-w", " %{http_code}"};
    if (body_size > 0) {
      argv.insert(argv.end(), {"-X", method, "--data-binary",
                               "@" + dir.write("body", std::string(body_size, 'b')).string()});
    }
    argv.push_back("http://127.0.0.1:" + std::to_string(port) + std::string(path));
    return morv_testing::run(argv).output;
  };
  // The requests the backends got for `path` so far: every earlier one has been counted once a
  // request sent to a backend after it is.
  int markers = 0;
  auto hits = [&](std::string_view path) {
    const std::string marker = "/marker-" + std::to_string(++markers);
    morv_testing::run({"curl", "-sS", "--max-time", "20",
                       "http://127.0.0.1:" + std::to_string(port_of[2]) + marker});
    EXPECT_TRUE(backends.wait_output("hit " + marker + "\n")) << backends.output();
    const std::string out = backends.output();
    const std::string line = "hit " + std::string(path) + "\n";
    int n = 0;
    for (std::size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) {
      ++n;
    }
    return n;
  };

  // Without retries a 501 reaches the client; with them the other endpoint answers.
  std::vector<std::string> as_is;
  for (int i = 0; i < 4; ++i) as_is.push_back(answer("/as-is"));
  EXPECT_NE(std::ranges::find(as_is, "0 501"), as_is.end()) << gateway.output();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(answer("/codes"), "1 200") << i;
  // A connection refused is retried.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(answer("/dead"), "2 200") << i;

  // `attempts` retries at most, and the last answer is the client's.
  const std::string bound = answer("/bound");
  EXPECT_TRUE(bound == "3 503" || bound == "4 503") << bound;
  EXPECT_EQ(hits("/bound"), 2);
  EXPECT_TRUE(answer("/once").ends_with(" 503"));
  EXPECT_EQ(hits("/once"), 1);

  // A body streamed on without being kept cannot be sent again: the first answer stands. A
  // body kept whole is sent again for every attempt, to each endpoint in turn and then to one
  // of them again.
  EXPECT_TRUE(answer("/streamed", 100000).ends_with(" 503"));
  EXPECT_EQ(hits("/streamed"), 1);
  EXPECT_TRUE(answer("/buffered", 1000).ends_with(" 503"));
  EXPECT_EQ(hits("/buffered"), 4);

  // A Service with one endpoint has it asked again for every attempt; a request that must not
  // run twice is not sent again.
  EXPECT_EQ(answer("/single"), "15 503");
  EXPECT_EQ(hits("/single"), 3);
  EXPECT_EQ(answer("/single", 10, "POST"), "15 503");
  EXPECT_EQ(hits("/single"), 4);

  // The retry waits the backoff at least.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(answer("/backoff").ends_with(" 503"));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 400ms);
  EXPECT_EQ(hits("/backoff"), 2);
  // A retry that would begin after the request's deadline is not made: the answer stands.
  EXPECT_TRUE(answer("/deadline").ends_with(" 503"));
  EXPECT_EQ(hits("/deadline"), 1);
  EXPECT_FALSE(gateway.exited()) << gateway.output();
}

// Mirror backends on one port each, by role: "record" answers every request at once, "hold"
// never answers. Each request it gets is printed as "<name> <method> <target> host=<Host>
// len=<body length> body=<first bytes>".
constexpr std::string_view kMirrorBackends = R"(
import http.server, sys, threading
lock = threading.Lock()
def handler(name, hold):
    class Mirror(http.server.BaseHTTPRequestHandler):
        protocol_version = 'HTTP/1.1'
        def do_GET(self):
            body = self.rfile.read(int(self.headers.get('Content-Length', '0')))
            with lock:
                print(name, self.command, self.path, 'host=' + str(self.headers.get('Host')),
                      'len=' + str(len(body)), 'body=' + body[:16].decode('latin-1'), flush=True)
            if hold:
                threading.Event().wait()
            self.send_response(200)
            self.send_header('Content-Length', '6')
            self.end_headers()
            self.wfile.write(b'mirror')
        do_PUT = do_GET
        def log_message(self, *args):
            pass
    return Mirror
ports = []
for arg in sys.argv[1:]:
    name, role = arg.split(':')
    server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), handler(name, role == 'hold'))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    ports.append(str(server.server_address[1]))
print('ports', ' '.join(ports), flush=True)
threading.Event().wait()
)";

// How many lines of `out` start with `prefix`.
int lines_starting(const std::string& out, std::string_view prefix) {
  int n = 0;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) n += line.starts_with(prefix) ? 1 : 0;
  return n;
}

TEST(GatewayBackend, MirrorsGetACopyOfTheRequestsTheirShareTakes) {
  TempDir dir;
  Child main = run_script(dir, "status.py", kStatusBackends, {"200"});
  const std::vector<int> main_port = ports_of(main);
  ASSERT_EQ(main_port.size(), 1u) << main.output();
  Child mirrors =
      run_script(dir, "mirror.py", kMirrorBackends, {"copy:record", "second:record", "slow:hold"});
  const std::vector<int> port_of = ports_of(mirrors);
  ASSERT_EQ(port_of.size(), 3u) << mirrors.output();

  ApiServer api;
  const std::uint16_t port = morv_testing::reserved_port();
  add_gateway(api, gateway_object("default", "gw", {{"http", port, "HTTP", ""}}));
  add_service(api, "web", main_port);
  add_service(api, "copy", {port_of[0]});
  add_service(api, "second", {port_of[1]});
  add_service(api, "slow", {port_of[2]});
  // Nothing listens there.
  add_service(api, "gone", {morv_testing::reserved_port()});

  json::array rules;
  auto add_rule = [&](std::string_view path, std::string_view mirror_filters) {
    rules.push_back(json::parse(R"({"matches":[{"path":{"value":")" + std::string(path) +
                                R"("}}],"backendRefs":[{"name":"web","port":80}],"filters":)" +
                                std::string(mirror_filters) + "}"));
  };
  auto to = [](std::string_view service, std::string_view share = "") {
    return R"({"type":"RequestMirror","requestMirror":{"backendRef":{"name":")" +
           std::string(service) + R"(","port":80})" + std::string(share) + "}}";
  };
  add_rule("/all", "[" + to("copy", R"(,"percent":100)") + "]");
  add_rule("/none", "[" + to("copy", R"(,"percent":0)") + "]");
  add_rule("/half", "[" + to("copy", R"(,"fraction":{"numerator":1,"denominator":2})") + "]");
  add_rule("/two", "[" + to("copy") + "," + to("second") + "]");
  add_rule("/slow", "[" + to("slow") + "]");
  add_rule("/dead", "[" + to("gone") + "]");
  // A mirror that names no Service is left out; the rule still serves.
  add_rule("/missing", "[" + to("nowhere") + "]");
  api.upsert("httproutes", json::object{{"metadata", meta("default", "mirrors")},
                                        {"spec",
                                         {{"parentRefs", json::array{json::object{{"name", "gw"}}}},
                                          {"rules", std::move(rules)}}}});
  const std::uint16_t metrics = morv_testing::reserved_port();
  Child gateway = Child::spawn(
      {std::string(kBin), "--address-pool", "127.0.0.1", "--ensure-class", "morv", "--cert-dir",
       (dir.path() / "certs").string(), "--health-probe-bind-address", "127.0.0.1:0",
       "--metrics-bind-address", "127.0.0.1:" + std::to_string(metrics)},
      SpawnOptions{.env = {"KUBECONFIG=" + kubeconfig(dir, api.url()), "NO_COLOR=1",
                           "SPDLOG_LEVEL=info,morv_proxy::server=debug"}});
  ASSERT_TRUE(wait_gateway_patch(api, "default", "gw", kProgrammedTrue)) << gateway.output();
  ASSERT_TRUE(wait_patch(api,
                         "/apis/gateway.networking.k8s.io/v1/namespaces/default/httproutes/"
                         "mirrors/status",
                         R"(BackendNotFound","status":"False")"))
      << gateway.output();
  ASSERT_TRUE(morv_testing::wait_port(port, 60s)) << gateway.output();

  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // "<status> <body>" of a request; a PUT with `body` when it is not empty, sent chunked
  // (without a declared length) when `chunked`.
  auto answer = [&](std::string_view target, const std::string& body = "", bool chunked = false) {
    std::vector<std::string> argv{"curl", "-sS", "--max-time", "20", "-w", " %{http_code}"};
    if (!body.empty()) {
      argv.insert(argv.end(),
                  {"-X", "PUT", "--data-binary", "@" + dir.write("body", body).string()});
    }
    if (chunked) argv.insert(argv.end(), {"-H", "Transfer-Encoding: chunked"});
    argv.push_back(base + std::string(target));
    return morv_testing::run(argv).output;
  };

  // The copy carries the method, target, Host and body of the request.
  EXPECT_EQ(answer("/all?n=body", "mirror-me"), "0 200");
  EXPECT_TRUE(mirrors.wait_output("copy PUT /all?n=body host=127.0.0.1:" + std::to_string(port) +
                                  " len=9 body=mirror-me\n"))
      << mirrors.output() << gateway.output();
  // Also one whose length the client did not declare.
  EXPECT_EQ(answer("/all?n=chunked", "in-chunks", true), "0 200");
  EXPECT_TRUE(mirrors.wait_output("copy PUT /all?n=chunked host=127.0.0.1:" + std::to_string(port) +
                                  " len=9 body=in-chunks\n"))
      << mirrors.output() << gateway.output();

  // All, none or about half of the requests are copied; both mirrors of a rule get theirs.
  constexpr int kRounds = 20;
  for (int i = 0; i < kRounds; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(answer("/none?n=" + n), "0 200");
    EXPECT_EQ(answer("/half?n=" + n), "0 200");
    EXPECT_EQ(answer("/two?n=" + n), "0 200");
    EXPECT_EQ(answer("/all?n=" + n), "0 200");
  }
  for (int i = 0; i < kRounds; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_TRUE(mirrors.wait_output("copy GET /all?n=" + n + " ")) << n << mirrors.output();
    EXPECT_TRUE(mirrors.wait_output("copy GET /two?n=" + n + " ")) << n << mirrors.output();
    EXPECT_TRUE(mirrors.wait_output("second GET /two?n=" + n + " ")) << n << mirrors.output();
  }
  const std::string copies = mirrors.output();
  EXPECT_EQ(lines_starting(copies, "copy GET /all?"), kRounds);
  EXPECT_EQ(lines_starting(copies, "copy GET /two?"), kRounds);
  EXPECT_EQ(lines_starting(copies, "second GET /two?"), kRounds);
  EXPECT_EQ(lines_starting(copies, "second GET /all?"), 0);
  EXPECT_EQ(lines_starting(copies, "copy GET /none?"), 0);
  const int half = lines_starting(copies, "copy GET /half?");
  EXPECT_GT(half, 0);
  EXPECT_LT(half, kRounds);

  // A body past the bound is not copied: the request is served, the copy counted as skipped.
  EXPECT_EQ(answer("/all?n=large", std::string(100000, 'b')), "0 200");
  EXPECT_EQ(answer("/all?n=large-chunked", std::string(100000, 'b'), true), "0 200")
      << gateway.output();
  EXPECT_TRUE(gateway.wait_output("mirror request skipped")) << gateway.output();
  const std::string scraped =
      morv_testing::run({"curl", "-sS", "--max-time", "20",
                         "http://127.0.0.1:" + std::to_string(metrics) + "/metrics"})
          .output;
  EXPECT_NE(scraped.find(R"(morv_gateway_mirror_skipped_total{reason="body_too_large"} 2)"),
            std::string::npos)
      << scraped;
  EXPECT_EQ(answer("/all?n=after", "small"), "0 200");
  EXPECT_TRUE(mirrors.wait_output("copy PUT /all?n=after ")) << mirrors.output();
  EXPECT_EQ(mirrors.output().find("/all?n=large"), std::string::npos) << mirrors.output();

  // A mirror that never answers holds its copy while the requests are answered, also the next
  // one after the mirror has taken the first copy.
  EXPECT_EQ(answer("/slow?n=1"), "0 200");
  EXPECT_TRUE(mirrors.wait_output("slow GET /slow?n=1 ")) << mirrors.output();
  for (int i = 2; i < 6; ++i) {
    EXPECT_EQ(answer("/slow?n=" + std::to_string(i)), "0 200") << i << gateway.output();
  }
  EXPECT_TRUE(mirrors.wait_output("slow GET /slow?n=5 ")) << mirrors.output();
  // A client that leaves without waiting for its answer still has its request copied.
  morv_testing::run({std::string(morv_testing::kPython), "-c",
                     "import socket, sys\n"
                     "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
                     "s.sendall(b'PUT /slow?n=left HTTP/1.1\\r\\nHost: h\\r\\n"
                     "Content-Length: 4\\r\\n\\r\\ngone')\n"
                     "s.close()\n",
                     std::to_string(port)});
  EXPECT_TRUE(mirrors.wait_output("slow PUT /slow?n=left host=h len=4 body=gone\n"))
      << mirrors.output() << gateway.output();

  // Copies in flight are bounded: with the held ones at the bound, further copies are skipped
  // and counted, and every request is still answered.
  // One connection, one "<body> <status>" line per request.
  std::vector<std::string> many{"curl", "-sS", "--max-time", "60", "-w", " %{http_code}\n"};
  constexpr int kMany = 260;
  for (int i = 0; i < kMany; ++i) many.push_back(base + "/slow?many=" + std::to_string(i));
  const std::string codes = morv_testing::run(many).output;
  EXPECT_EQ(lines_starting(codes, "0 200"), kMany) << codes << gateway.output();
  const std::string after =
      morv_testing::run({"curl", "-sS", "--max-time", "20",
                         "http://127.0.0.1:" + std::to_string(metrics) + "/metrics"})
          .output;
  const std::string busy = R"(morv_gateway_mirror_skipped_total{reason="too_many_in_flight"} )";
  const std::size_t at = after.find(busy);
  ASSERT_NE(at, std::string::npos) << after;
  // Of 266 copies at most 256 are held; only those past the bound are skipped.
  const int skipped = std::stoi(after.substr(at + busy.size()));
  EXPECT_GE(skipped, 1) << after;
  EXPECT_LE(skipped, 6 + kMany - 256) << after;

  // A mirror whose port is closed, or one that is not there at all, changes nothing.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(answer("/dead"), "0 200") << i << gateway.output();
    EXPECT_EQ(answer("/missing"), "0 200") << i << gateway.output();
  }
  EXPECT_FALSE(gateway.exited()) << gateway.output();

  // It stops cleanly with copies still held.
  gateway.signal(SIGTERM);
  const std::optional<int> stopped = gateway.wait(30s);
  ASSERT_TRUE(stopped) << gateway.output();
  EXPECT_TRUE(WIFEXITED(*stopped) && WEXITSTATUS(*stopped) == 0) << *stopped << gateway.output();
}

// Rules with a mirror under concurrent load, whatever share of the requests they copy: every
// request is answered and the process is still there to answer the next one. (A copy's source,
// built in the same expression as a suspension, was once destroyed twice by the release
// compiler, which freed the routing snapshot under the requests still using it.)
TEST(GatewayBackend, MirroredRulesAnswerEveryRequestUnderLoad) {
  TempDir dir;
  Child main = run_script(dir, "status.py", kStatusBackends, {"200"});
  const std::vector<int> main_port = ports_of(main);
  ASSERT_EQ(main_port.size(), 1u) << main.output();
  Child mirrors = run_script(dir, "mirror.py", kMirrorBackends, {"copy:record"});
  const std::vector<int> copy_port = ports_of(mirrors);
  ASSERT_EQ(copy_port.size(), 1u) << mirrors.output();

  ApiServer api;
  const std::uint16_t port = morv_testing::reserved_port();
  add_gateway(api, gateway_object("default", "gw", {{"http", port, "HTTP", ""}}));
  add_service(api, "web", main_port);
  add_service(api, "copy", copy_port);
  json::array rules;
  for (const std::string_view percent : {"0", "50", "100"}) {
    rules.push_back(json::parse(
        R"({"matches":[{"path":{"value":"/p)" + std::string(percent) +
        R"("}}],"backendRefs":[{"name":"web","port":80}],"filters":[{"type":"RequestMirror",)"
        R"("requestMirror":{"backendRef":{"name":"copy","port":80},"percent":)" +
        std::string(percent) + "}}]}"));
  }
  Child gateway = route_and_gateway(dir, api, "mirrors", std::move(rules));
  ASSERT_TRUE(wait_gateway_patch(api, "default", "gw", kProgrammedTrue)) << gateway.output();
  ASSERT_TRUE(morv_testing::wait_port(port, 60s)) << gateway.output();

  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  for (const std::string_view percent : {"0", "50", "100"}) {
    const std::string target = base + "/p" + std::string(percent);
    // A few one after the other first, then many at once on sixteen connections.
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(morv_testing::run({"curl", "-sS", "--max-time", "20", "-o", "/dev/null", "-w",
                                   "%{http_code}", target})
                    .output,
                "200")
          << percent << gateway.output();
    }
    const std::string load =
        morv_testing::run({"h2load", "--h1", "-n", "2000", "-c", "16", target}).output;
    EXPECT_NE(load.find("2000 succeeded, 0 failed, 0 errored"), std::string::npos)
        << percent << "\n"
        << load << gateway.output();
    EXPECT_NE(load.find("status codes: 2000 2xx"), std::string::npos) << percent << "\n" << load;
    ASSERT_FALSE(gateway.exited()) << percent << gateway.output();
  }
  // Every copy the full share asks for was sent.
  EXPECT_TRUE(mirrors.wait_output("copy GET /p100 ")) << mirrors.output();
  EXPECT_EQ(morv_testing::run({"curl", "-sS", "--max-time", "20", "-o", "/dev/null", "-w",
                               "%{http_code}", base + "/p100"})
                .output,
            "200")
      << gateway.output();
  EXPECT_FALSE(gateway.exited()) << gateway.output();
}

}  // namespace
}  // namespace morv_gateway::gateway_backend_test
