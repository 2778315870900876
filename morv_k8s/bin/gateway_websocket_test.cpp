// The morv-gateway process against the API server double, with real WebSocket clients and
// servers on 127.0.0.1: upgrades through HTTPRoutes on HTTP and HTTPS listeners, to Service ports
// with and without the WebSocket appProtocol, the fields a backend is sent for requests that may
// or may not switch, and what an HTTP/2 client is told.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/kube_api/server.hpp"
#include "testing/pki.hpp"
#include "testing/process.hpp"
#include "testing/support/gateway_process_test_support.hpp"
#include "testing/support/reserved_port.hpp"

namespace morv_gateway::gateway_websocket_test {
namespace {

// Greets each WebSocket client with its path, echoes its messages, closes with 4000 when asked
// and prints each close it saw; /refuse answers 200 without switching.
constexpr std::string_view kEchoServer = R"PY(
import asyncio, http, websockets
async def handler(ws, path=None):
    await ws.send("welcome " + ws.path)
    try:
        async for m in ws:
            if m == "close-me":
                await ws.close(4000, "asked")
                return
            await ws.send(("echo:" + m) if isinstance(m, str) else (b"echo:" + m))
    finally:
        print("closed", ws.path, ws.close_code, ws.close_reason, flush=True)
async def refuse(path, headers):
    if path.startswith("/refuse"):
        return http.HTTPStatus.OK, [], b"no switch\n"
async def main():
    async with websockets.serve(handler, "127.0.0.1", 0, process_request=refuse) as s:
        print("port", s.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()
asyncio.run(main())
)PY";

// Answers every request with the connection it came on and the switch fields it was sent.
constexpr std::string_view kFieldsServer = R"PY(
import http.server, itertools
conns = itertools.count(1)
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def setup(self):
        super().setup()
        self.conn = next(conns)
    def answer(self):
        n = int(self.headers.get("content-length", "0"))
        got = self.rfile.read(n) if n else b""
        f = lambda name: self.headers.get(name, "-")
        body = ("%s conn=%d upgrade=%s connection=%s http2-settings=%s body=%d\n" % (
            self.command, self.conn, f("upgrade"), f("connection"), f("http2-settings"),
            len(got))).encode()
        self.send_response(200)
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
    do_GET = do_POST = do_HEAD = answer
    def log_message(self, *args):
        pass
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
print("port", s.server_address[1], flush=True)
s.serve_forever()
)PY";

// Talks WebSocket to the gateway at argv[1] (ws:// or wss://, whose CA is argv[2]): messages both
// ways on a port with the WebSocket appProtocol and on one without, a close of each side, and a
// switch the backend refuses.
constexpr std::string_view kWebSocketClient = R"PY(
import asyncio, ssl, sys, websockets
base, cafile = sys.argv[1], sys.argv[2]
options = {"host": "127.0.0.1", "open_timeout": 20, "close_timeout": 20}
if base.startswith("wss:"):
    options["ssl"] = ssl.create_default_context(cafile=cafile)
    options["server_hostname"] = "site.test"
async def recv(ws):
    return await asyncio.wait_for(ws.recv(), 20)
async def main():
    for path in ("/ws/chat", "/plain/chat"):
        async with websockets.connect(base + path, **options) as ws:
            print("got", await recv(ws))
            await ws.send("one")
            print("got", await recv(ws))
            await ws.send(b"\x00\xffbin")
            print("got", await recv(ws))
            await ws.send("x" * 300000)
            print("got", len(await recv(ws)))
            await ws.close(1000, "done")
            print("closed", ws.close_code, ws.close_reason)
    async with websockets.connect(base + "/ws/bye", **options) as ws:
        await recv(ws)
        await ws.send("close-me")
        try:
            await recv(ws)
        except websockets.ConnectionClosed as e:
            print("closed by server", e.rcvd.code, e.rcvd.reason)
    try:
        async with websockets.connect(base + "/refuse", **options):
            print("switched")
    except websockets.InvalidStatusCode as e:
        print("refused", e.status_code)
asyncio.run(main())
)PY";

// An HTTP/2 client on the HTTPS listener at port argv[1] (CA argv[2]): prints what the server's
// SETTINGS say of extended CONNECT, then sends a WebSocket extended CONNECT, a plain CONNECT and
// a GET on one connection and prints how each stream ended (the GET's body too).
constexpr std::string_view kHttp2Client = R"PY(
import socket, ssl, sys
import h2.config, h2.connection, h2.errors, h2.events, h2.settings
port, cafile = int(sys.argv[1]), sys.argv[2]
ctx = ssl.create_default_context(cafile=cafile)
ctx.set_alpn_protocols(["h2"])
sock = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=20),
                       server_hostname="site.test")
print("alpn", sock.selected_alpn_protocol(), flush=True)
conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, validate_outbound_headers=False))
conn.initiate_connection()
sock.sendall(conn.data_to_send())
ended = set()
def pump(until):
    while until not in ended:
        data = sock.recv(65536)
        if not data:
            print("connection closed", flush=True)
            sys.exit(1)
        for e in conn.receive_data(data):
            if isinstance(e, h2.events.RemoteSettingsChanged):
                s = e.changed_settings.get(h2.settings.SettingCodes.ENABLE_CONNECT_PROTOCOL)
                print("enable_connect_protocol", s.new_value if s else "absent", flush=True)
            elif isinstance(e, h2.events.ResponseReceived):
                print(e.stream_id, "status", dict(e.headers)[b":status"].decode(), flush=True)
            elif isinstance(e, h2.events.DataReceived):
                conn.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
                if e.stream_id == 5:
                    print(e.stream_id, "data", e.data.decode().strip(), flush=True)
            elif isinstance(e, h2.events.StreamEnded):
                ended.add(e.stream_id)
            elif isinstance(e, h2.events.StreamReset):
                print(e.stream_id, "reset", h2.errors.ErrorCodes(e.error_code).name, flush=True)
                ended.add(e.stream_id)
        sock.sendall(conn.data_to_send())
authority = "site.test:%d" % port
requests = [
    [(":method", "CONNECT"), (":protocol", "websocket"), (":scheme", "https"),
     (":path", "/ws/chat"), (":authority", authority), ("sec-websocket-version", "13")],
    [(":method", "CONNECT"), (":authority", "127.0.0.1:9")],
    [(":method", "GET"), (":scheme", "https"), (":path", "/fields"), (":authority", authority)],
]
for i, headers in enumerate(requests):
    stream = 1 + 2 * i
    conn.send_headers(stream, headers, end_stream=headers[0][1] != "CONNECT")
    sock.sendall(conn.data_to_send())
    pump(stream)
conn.close_connection()
sock.sendall(conn.data_to_send())
print("end", flush=True)
)PY";

// Opens a WebSocket at argv[1], and sends the line it then reads from its standard input.
constexpr std::string_view kHeldClient = R"PY(
import asyncio, sys, websockets
async def main():
    async with websockets.connect(sys.argv[1], open_timeout=20) as ws:
        print("got", await asyncio.wait_for(ws.recv(), 20), flush=True)
        line = await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
        await ws.send(line.strip())
        print("got", await asyncio.wait_for(ws.recv(), 20), flush=True)
        await ws.close()
        print("closed", ws.close_code, flush=True)
asyncio.run(main())
)PY";

// A Python script of the test run to its end with `args`; its output.
std::string run_upgrade_client(const TempDir& dir, std::string_view name, std::string_view script,
                               std::vector<std::string> args) {
  std::vector<std::string> argv = {std::string(morv_testing::kPython),
                                   dir.write(name, script).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return morv_testing::run(std::move(argv), {}, 90s).output;
}

// A Python server of the test; `port` is the port it printed, 0 when it never started.
Child spawn_upgrade_peer(const TempDir& dir, std::string_view name, std::string_view script,
                         int& port) {
  Child peer = Child::spawn({std::string(morv_testing::kPython), dir.write(name, script).string()});
  if (const auto line = peer.wait_line("port ")) port = std::stoi(*line);
  return peer;
}

// The Service default/echo: port 80 with the WebSocket appProtocol and port 81 without, both to
// the echo server on 127.0.0.1.
void add_echo_service(ApiServer& api, int echo_port) {
  api.upsert("services",
             json::parse(R"({"metadata":{"name":"echo","namespace":"default"},"spec":{"ports":[
                 {"name":"ws","port":80,"appProtocol":"kubernetes.io/ws"},
                 {"name":"plain","port":81}]}})")
                 .as_object());
  json::object slice = json::parse(R"({"metadata":{"name":"echo-1","namespace":"default",
      "labels":{"kubernetes.io/service-name":"echo"}},"addressType":"IPv4",
      "endpoints":[{"addresses":["127.0.0.1"],"conditions":{"ready":true}}]})")
                           .as_object();
  slice["ports"] = json::array{json::object{{"name", "ws"}, {"port", echo_port}},
                               json::object{{"name", "plain"}, {"port", echo_port}}};
  api.upsert("endpointslices", std::move(slice));
}

// One gateway with an HTTP and an HTTPS listener (for site.test), a route sending /ws and
// /refuse to the echo Service's WebSocket port, /plain to its other port and everything else to
// the fields server (the Service web).
class GatewayUpgrades : public ::testing::Test {
 protected:
  void SetUp() override {
    echo.emplace(spawn_upgrade_peer(dir, "echo.py", kEchoServer, echo_port));
    ASSERT_NE(echo_port, 0) << echo->output();
    fields.emplace(spawn_upgrade_peer(dir, "fields.py", kFieldsServer, fields_port));
    ASSERT_NE(fields_port, 0) << fields->output();

    const auto cert = pki.server("site", {"site.test"});
    add_gateway(api, gateway_object(
                         "default", "gw",
                         {{"http", http_port, "HTTP", ""}, {"https", https_port, "HTTPS", "tls"}}));
    add_tls_secret(api, "tls", cert);
    add_web_service(api, fields_port);
    add_echo_service(api, echo_port);
    api.upsert("httproutes", json::parse(R"({"metadata":{"name":"ws","namespace":"default"},
        "spec":{"parentRefs":[{"name":"gw"}],"rules":[
          {"matches":[{"path":{"value":"/ws"}},{"path":{"value":"/refuse"}}],
           "backendRefs":[{"name":"echo","port":80}]},
          {"matches":[{"path":{"value":"/plain"}}],"backendRefs":[{"name":"echo","port":81}]},
          {"backendRefs":[{"name":"web","port":80}]}]}})")
                                 .as_object());

    // One data-plane thread: the backend connections these tests number are a thread's own.
    gateway.emplace(spawn_gateway(dir, api, dir.path() / "certs", {"--data-plane-threads", "1"}));
    ASSERT_TRUE(wait_gateway_patch(api, "default", "gw", kProgrammedTrue)) << gateway->output();
    ASSERT_TRUE(morv_testing::wait_port(http_port, 60s)) << gateway->output();
    ASSERT_TRUE(morv_testing::wait_port(https_port, 60s)) << gateway->output();
  }

  std::string http_url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(http_port) + std::string(path);
  }

  TempDir dir;
  const morv_testing::pki::Pki pki;
  ApiServer api;
  const std::uint16_t http_port = morv_testing::reserved_port();
  const std::uint16_t https_port = morv_testing::reserved_port();
  int echo_port = 0;
  int fields_port = 0;
  std::optional<Child> echo;
  std::optional<Child> fields;
  std::optional<Child> gateway;
};

TEST_F(GatewayUpgrades, WebSocketsThroughHttpAndHttpsListeners) {
  const std::string expected_one = [] {
    std::string out;
    for (std::string_view path : {"/ws/chat", "/plain/chat"}) {
      out += "got welcome " + std::string(path) + "\ngot echo:one\ngot b'echo:\\x00\\xffbin'\n" +
             "got 300005\nclosed 1000 done\n";
    }
    return out + "closed by server 4000 asked\nrefused 200\n";
  }();
  const std::string ca = pki.root().cert.string();
  EXPECT_EQ(run_upgrade_client(dir, "client.py", kWebSocketClient,
                               {"ws://127.0.0.1:" + std::to_string(http_port), ca}),
            expected_one)
      << gateway->output();
  // Over TLS the client offers no ALPN and speaks HTTP/1.1.
  EXPECT_EQ(run_upgrade_client(dir, "client.py", kWebSocketClient,
                               {"wss://site.test:" + std::to_string(https_port), ca}),
            expected_one)
      << gateway->output();
  // Each close reached the backend through the tunnel, with its code and reason.
  EXPECT_TRUE(echo->wait_output("closed /ws/chat 1000 done")) << echo->output();
  EXPECT_TRUE(echo->wait_output("closed /plain/chat 1000 done")) << echo->output();
  EXPECT_TRUE(echo->wait_output("closed /ws/bye 4000 asked")) << echo->output();

  ASSERT_TRUE(
      wait_patch(api, "/apis/gateway.networking.k8s.io/v1/namespaces/default/httproutes/ws/status",
                 "ResolvedRefs"))
      << gateway->output();
  const auto route = api.get("httproutes", "default", "ws");
  ASSERT_TRUE(route);
  const auto& conditions = route->at("status").at("parents").at(0).at("conditions");
  EXPECT_EQ(condition_of(conditions, "Accepted"), "True Accepted: Route accepted");
  EXPECT_EQ(condition_of(conditions, "ResolvedRefs").substr(0, 18), "True ResolvedRefs:");
  EXPECT_FALSE(gateway->exited()) << gateway->output();
}

// A route change is applied to the running data plane: a WebSocket open across it goes on.
TEST_F(GatewayUpgrades, OpenWebSocketsOutliveRouteChanges) {
  Child client =
      Child::spawn({std::string(morv_testing::kPython), dir.write("held.py", kHeldClient).string(),
                    "ws://127.0.0.1:" + std::to_string(http_port) + "/ws/held"},
                   SpawnOptions{.stdin_pipe = true});
  ASSERT_TRUE(client.wait_output("got welcome /ws/held\n")) << client.output();

  api.upsert("httproutes", json::parse(R"({"metadata":{"name":"moved","namespace":"default"},
      "spec":{"parentRefs":[{"name":"gw"}],"rules":[{"matches":[{"path":{"value":"/moved"}}],
        "filters":[{"type":"RequestRedirect","requestRedirect":{"statusCode":302}}]}]}})")
                               .as_object());
  // Served once the redirect answers; each try waits for its answer.
  bool moved = false;
  for (int i = 0; i < 300 && !moved; ++i) {
    moved = morv_testing::run({"curl", "-sS", "--max-time", "20", "-o", "/dev/null", "-w",
                               "%{http_code}", http_url("/moved")})
                .output == "302";
    if (!moved) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(moved) << gateway->output();

  client.write_stdin("after\n");
  EXPECT_TRUE(client.wait_output("got echo:after\nclosed 1000\n")) << client.output();
  EXPECT_TRUE(echo->wait_output("closed /ws/held 1000")) << echo->output();
}

// Which requests a backend is asked to switch for: the fields it is sent, and one kept
// connection to it for every request it answered without switching.
TEST_F(GatewayUpgrades, BackendsAreAskedToSwitchOnlyForHttp11UpgradeRequests) {
  struct Row {
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Row> rows = {
      {{}, "GET conn=1 upgrade=- connection=- http2-settings=- body=0"},
      {{"-H", "Upgrade: websocket", "-H", "Connection: Upgrade"},
       "GET conn=1 upgrade=websocket connection=upgrade http2-settings=- body=0"},
      // Any other protocol the client names is asked for too.
      {{"-H", "Upgrade: example/2, other", "-H", "Connection: keep-alive, upgrade"},
       "GET conn=1 upgrade=example/2, other connection=upgrade http2-settings=- body=0"},
      {{"--data-binary", "abc", "-H", "Upgrade: websocket", "-H", "Connection: upgrade"},
       "POST conn=1 upgrade=websocket connection=upgrade http2-settings=- body=3"},
      // An Upgrade the Connection field does not name is not the client's request to switch.
      {{"-H", "Upgrade: websocket"}, "GET conn=1 upgrade=- connection=- http2-settings=- body=0"},
      // HTTP/1.0 has no switch of protocols.
      {{"--http1.0", "-H", "Upgrade: websocket", "-H", "Connection: upgrade"},
       "GET conn=1 upgrade=- connection=- http2-settings=- body=0"},
      // curl's h2c upgrade: HTTP/2 to the backend would carry requests no route has matched.
      {{"--http2"}, "GET conn=1 upgrade=- connection=- http2-settings=- body=0"},
  };
  for (const Row& row : rows) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20"};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    argv.push_back(http_url("/fields"));
    const auto r = morv_testing::run(argv);
    EXPECT_EQ(r.output, row.want + "\n") << testing::PrintToString(row.args);
  }
  // A HEAD asked to switch, which the backend answers without switching, is answered as any HEAD.
  const auto head = morv_testing::run({"curl", "-sS", "--max-time", "20", "-I", "-H",
                                       "Upgrade: websocket", "-H", "Connection: upgrade", "-o",
                                       "/dev/null", "-w", "%{http_code}", http_url("/fields")});
  EXPECT_EQ(head.output, "200");
  EXPECT_FALSE(gateway->exited()) << gateway->output();
}

// HTTP/2 clients are not offered extended CONNECT, so that they open WebSockets over HTTP/1.1; a
// client that sends one anyway has that stream reset as malformed, a plain CONNECT is answered
// 400 (the gateway is no forward proxy) and its stream ended, and the connection serves on.
TEST_F(GatewayUpgrades, Http2ClientsAreNotOfferedWebSockets) {
  const std::string out = run_upgrade_client(
      dir, "h2client.py", kHttp2Client, {std::to_string(https_port), pki.root().cert.string()});
  EXPECT_EQ(out,
            "alpn h2\nenable_connect_protocol absent\n1 reset PROTOCOL_ERROR\n3 status 400\n"
            "3 reset NO_ERROR\n5 status 200\n5 data GET conn=1 upgrade=- connection=- "
            "http2-settings=- body=0\n"
            "end\n")
      << gateway->output();
  EXPECT_FALSE(gateway->exited()) << gateway->output();
}

}  // namespace
}  // namespace morv_gateway::gateway_websocket_test
