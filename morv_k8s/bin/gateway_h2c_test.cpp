// The morv-gateway process against the API server double, with backends that a Service port's
// appProtocol says how to reach: HTTP/2 with prior knowledge (a real h2c server, and a scripted
// one that refuses streams, resets them or goes away on cue), and TLS; and HTTP/2 clients with
// prior knowledge on HTTP listeners.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "testing/kube_api/server.hpp"
#include "testing/pki.hpp"
#include "testing/process.hpp"
#include "testing/support/gateway_process_test_support.hpp"
#include "testing/support/reserved_port.hpp"

namespace morv_gateway::gateway_h2c_test {
namespace {

// An HTTP/2 server over cleartext that answers by the end of the path; takes as many streams at
// once on a connection as its argument says; prints "connection <n>" for each connection it
// accepts and "held" when it holds /goaway-hold. With a second argument "goaway-first", its first
// connection goes away (last stream id 0) with its SETTINGS, and closes once the client has; with
// "wide", its windows are 16 MiB and its sockets' receive buffers small, and it stops reading a
// connection on which a request for .../stall/... arrives until the bytes waiting in its socket
// stay the same for half a second: the client's writes then find the socket full.
//   .../echo       200 "<method> <te> <body length>"
//   /big/<n>       200 with n bytes
//   /grpc          200 application/grpc, then the trailers grpc-status 0 and grpc-message
//   .../hold/<n>   answered once n streams wait on the same connection
//   .../hold-any/<n>  answered once n streams wait, on any connections
//   /goaway-hold   held until /goaway-next arrives on its connection, which then goes away with
//                  the held stream as the last one it processes, answers it and closes
//   /goaway-next   on a connection that holds nothing: 200 "after goaway"
//   .../never      never answered
//   .../drip       200, then a byte of body every 200 ms until the stream closes
//   /cascade/<n>   held until the connection holds as many streams as n less the connections
//                  that held such streams before it; then the first of them is answered 200
//                  "cascaded" and the connection goes away with it as its last stream and closes
//   /refuse-once   refused the first time, then 200 "after refusal"
//   /refuse        always refused
//   /reset         reset with INTERNAL_ERROR
//   /trailers      200 with the request's trailers, "<name>: <value>" a line
//   .../fields     200 with the request's header block as it came, "<name>: <value>" a line
//   .../connections  200 with the number of connections accepted so far
constexpr std::string_view kH2Peer = R"(
import fcntl, socket, struct, sys, termios, threading, time
import h2.config, h2.connection, h2.errors, h2.events, h2.settings
from hyperframe.frame import GoAwayFrame
lock = threading.Lock()
WIDE = sys.argv[2:] == ['wide']
WINDOW = 1 << 24
state = {'conns': 0, 'refused': False, 'cascades': 0}
held_anywhere = []

# Returns once the bytes waiting in the socket stayed the same (and not none) for half a second.
def until_full(sock):
    last, same = -1, 0
    while same < 10:
        time.sleep(0.05)
        waiting = struct.unpack('i', fcntl.ioctl(sock.fileno(), termios.FIONREAD, b'\0' * 4))[0]
        same = same + 1 if waiting == last and waiting > 0 else 0
        last = waiting

def log(*args):
    with lock:
        print(*args, flush=True)

class Peer:
    def __init__(self, sock, n):
        self.sock = sock
        self.n = n
        self.cascade = []
        self.cascade_wanted = 0
        self.conn = h2.connection.H2Connection(
            config=h2.config.H2Configuration(client_side=False, header_encoding='utf-8'))
        initial = {h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: int(sys.argv[1])}
        if WIDE:
            initial[h2.settings.SettingCodes.INITIAL_WINDOW_SIZE] = WINDOW
        self.conn.local_settings = h2.settings.Settings(client=False, initial_values=initial)
        self.requests = {}
        self.pending = {}
        self.held = []
        self.goaway_hold = None
        self.closing = False
        self.stall = False
        # Held while events are handled and bytes sent, so that another connection's thread can
        # answer a stream of this one.
        self.lock = threading.Lock()

    def respond(self, sid, body, status=200, extra=(), trailers=None):
        head = [(':status', str(status))] + list(extra)
        if trailers is None:
            head.append(('content-length', str(len(body))))
        self.conn.send_headers(sid, head, end_stream=False)
        self.pending[sid] = [body, trailers]

    # Sends the stream a byte every 200 ms until it is closed.
    def drip(self, sid):
        while not threading.Event().wait(0.2):
            with self.lock:
                try:
                    self.conn.send_data(sid, b'.')
                    self.sock.sendall(self.conn.data_to_send())
                except Exception:
                    return

    def push(self):
        for sid in list(self.pending):
            body, trailers = self.pending[sid]
            while body:
                room = min(self.conn.local_flow_control_window(sid),
                           self.conn.max_outbound_frame_size)
                if room <= 0:
                    break
                self.conn.send_data(sid, body[:room])
                body = body[room:]
            self.pending[sid][0] = body
            if not body:
                if trailers:
                    self.conn.send_headers(sid, trailers, end_stream=True)
                else:
                    self.conn.end_stream(sid)
                del self.pending[sid]

    def handle(self, sid, req):
        path, h = req['path'], req['headers']
        if path.endswith('/echo'):
            self.respond(sid, f"{h[':method']} {h.get('te', 'none')} {len(req['body'])}".encode())
        elif path.startswith('/big/'):
            self.respond(sid, b'x' * int(path[5:]))
        elif path == '/grpc':
            self.respond(sid, b'\0\0\0\0\0', extra=[('content-type', 'application/grpc'),
                                                    ('x-te', h.get('te', 'none'))],
                         trailers=[('grpc-status', '0'), ('grpc-message', 'fine')])
        elif '/hold-any/' in path:
            with lock:
                held_anywhere.append((self, sid))
                batch = list(held_anywhere) if len(held_anywhere) == int(path.rsplit('/', 1)[1]) else []
                if batch:
                    held_anywhere.clear()
            for peer, held in batch:
                if peer is self:
                    self.respond(held, b'held together')
                    continue
                with peer.lock:
                    peer.respond(held, b'held together')
                    peer.push()
                    peer.sock.sendall(peer.conn.data_to_send())
        elif '/hold/' in path:
            self.held.append(sid)
            if len(self.held) == int(path.rsplit('/', 1)[1]):
                for held in self.held:
                    self.respond(held, b'held together')
                self.held = []
        elif path == '/goaway-hold':
            self.goaway_hold = sid
            log('held')
        elif path == '/goaway-next':
            if self.goaway_hold is None:
                self.respond(sid, b'after goaway')
                return
            frame = GoAwayFrame(0)
            frame.last_stream_id = self.goaway_hold
            frame.error_code = 0
            self.sock.sendall(self.conn.data_to_send() + frame.serialize())
            self.respond(self.goaway_hold, b'finished before goaway')
            self.closing = True
        elif path.startswith('/cascade/'):
            if not self.cascade:
                with lock:
                    self.cascade_wanted = int(path[9:]) - state['cascades']
                    state['cascades'] += 1
            self.cascade.append(sid)
            if len(self.cascade) == self.cascade_wanted:
                self.respond(self.cascade[0], b'cascaded')
                self.push()
                frame = GoAwayFrame(0)
                frame.last_stream_id = self.cascade[0]
                frame.error_code = 0
                self.sock.sendall(self.conn.data_to_send() + frame.serialize())
                self.closing = True
        elif path == '/refuse-once' and not state['refused']:
            state['refused'] = True
            self.conn.reset_stream(sid, h2.errors.ErrorCodes.REFUSED_STREAM)
        elif path == '/refuse-once':
            self.respond(sid, b'after refusal')
        elif path == '/refuse':
            self.conn.reset_stream(sid, h2.errors.ErrorCodes.REFUSED_STREAM)
        elif path == '/reset':
            self.conn.reset_stream(sid, h2.errors.ErrorCodes.INTERNAL_ERROR)
        elif path == '/trailers':
            self.respond(sid, ''.join(f'{k}: {v}\n' for k, v in req['trailers']).encode())
        elif path.endswith('/fields'):
            self.respond(sid, ''.join(f'{k}: {v}\n' for k, v in req['fields']).encode())
        elif path.endswith('/never'):
            pass
        elif path.endswith('/drip'):
            self.conn.send_headers(sid, [(':status', '200')], end_stream=False)
            threading.Thread(target=self.drip, args=(sid,), daemon=True).start()
        elif path.endswith('/connections'):
            self.respond(sid, str(state['conns']).encode())
        else:
            self.respond(sid, b'not here', status=404)

    def run(self):
        self.conn.initiate_connection()
        if self.n == 1 and sys.argv[2:] == ['goaway-first']:
            frame = GoAwayFrame(0)
            frame.last_stream_id = 0
            frame.error_code = 0
            self.sock.sendall(self.conn.data_to_send() + frame.serialize())
            while self.sock.recv(65536):
                pass
            self.sock.close()
            return
        if WIDE:
            self.conn.increment_flow_control_window(WINDOW - 65535)
        self.sock.sendall(self.conn.data_to_send())
        while True:
            data = self.sock.recv(65536)
            if not data:
                break
            with self.lock:
                if self.step(data):
                    break
            if self.stall:
                self.stall = False
                until_full(self.sock)
        self.sock.close()

    def step(self, data):
        for ev in self.conn.receive_data(data):
            if isinstance(ev, h2.events.RequestReceived):
                self.stall = WIDE and '/stall/' in dict(ev.headers)[':path']
                self.requests[ev.stream_id] = {
                    'path': dict(ev.headers)[':path'], 'headers': dict(ev.headers),
                    'fields': ev.headers, 'body': b'', 'trailers': []}
            elif isinstance(ev, h2.events.TrailersReceived):
                self.requests[ev.stream_id]['trailers'] = ev.headers
            elif isinstance(ev, h2.events.DataReceived):
                self.requests[ev.stream_id]['body'] += ev.data
                self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            elif isinstance(ev, h2.events.StreamEnded):
                self.handle(ev.stream_id, self.requests.pop(ev.stream_id))
        self.push()
        self.sock.sendall(self.conn.data_to_send())
        return self.closing and not self.pending

listener = socket.socket()
if WIDE:
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
listener.bind(('127.0.0.1', 0))
listener.listen(16)
print('port', listener.getsockname()[1], flush=True)
while True:
    sock, _ = listener.accept()
    with lock:
        state['conns'] += 1
        n = state['conns']
    log('connection', n)
    threading.Thread(target=Peer(sock, n).run, daemon=True).start()
)";

// A rule sending the paths under `prefix` to port 80 of the Service `service`.
json::object path_rule(std::string_view prefix, std::string_view service) {
  return json::object{
      {"matches", json::array{json::object{{"path", {{"type", "PathPrefix"}, {"value", prefix}}}}}},
      {"backendRefs", json::array{json::object{{"name", service}, {"port", 80}}}}};
}

// kH2Peer started with `args`; `port` stays 0 when it never says its port.
struct H2Peer {
  Child child;
  int port = 0;
};
H2Peer start_peer(const TempDir& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{std::string(morv_testing::kPython), "-u",
                                dir.write("peer.py", kH2Peer).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  Child child = Child::spawn(argv);
  const auto listed = child.wait_line("port ");
  return H2Peer{std::move(child), listed ? std::stoi(*listed) : 0};
}

// A Gateway "gw" with an HTTP listener on `port`, and with an HTTPS one on `tls_port` when it is
// not 0, whose certificate is the Secret "tls" made from `cert`.
void add_h2_gateway(ApiServer& api, std::uint16_t port, std::uint16_t tls_port,
                    const morv_testing::pki::Material* cert) {
  std::vector<ListenerSpec> listeners{{"http", port, "HTTP", ""}};
  if (tls_port != 0) listeners.push_back({"https", tls_port, "HTTPS", "tls"});
  add_gateway(api, gateway_object("default", "gw", listeners));
  if (cert != nullptr) add_tls_secret(api, "tls", *cert);
}

// Stores the HTTPRoute default/web with `rules` on the Gateway gw and starts the gateway, on one
// data-plane thread: the backend connections and streams these tests count are a thread's own.
Child start_with_route(const TempDir& dir, ApiServer& api, json::array rules, std::uint16_t port) {
  api.upsert("httproutes", json::object{{"metadata", meta("default", "web")},
                                        {"spec",
                                         {{"parentRefs", json::array{json::object{{"name", "gw"}}}},
                                          {"rules", std::move(rules)}}}});
  Child gateway = spawn_gateway(dir, api, dir.path() / "certs", {"--data-plane-threads", "1"});
  EXPECT_TRUE(wait_gateway_patch(api, "default", "gw", kProgrammedTrue)) << gateway.output();
  EXPECT_TRUE(morv_testing::wait_port(port, 60s)) << gateway.output();
  return gateway;
}

// "<status> <body>" of a request with curl's `extra` options.
std::string h2_answer(std::uint16_t port, std::string_view path,
                      std::vector<std::string> extra = {}) {
  std::vector<std::string> argv{"curl", "-sS", "--max-time", "20", "-w", " %{http_code}"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + std::string(path));
  return morv_testing::run(argv).output;
}

// Sends `n` requests for `path` at once, each from a curl of its own, and checks that each one's
// "<body> <status>" is `answer`.
void expect_together(std::uint16_t port, std::string_view path, int n, std::string_view answer,
                     const Child& gateway) {
  std::vector<Child> clients;
  for (int i = 0; i < n; ++i) {
    clients.push_back(
        Child::spawn({"curl", "-sS", "--max-time", "20", "-w", " %{http_code}",
                      "http://127.0.0.1:" + std::to_string(port) + std::string(path)}));
  }
  for (const Child& c : clients) {
    EXPECT_TRUE(c.wait_output(answer)) << path << "\n" << c.output() << gateway.output();
  }
}

TEST(GatewayH2c, H2cServicePortsAreReachedOverHttp2) {
  TempDir dir;
  dir.write("site/files/page.txt", "hello from nghttpd\n");
  // nghttpd serves the directory over h2c; it prints nothing when ready, so its port is waited on.
  const std::uint16_t files_port = morv_testing::reserved_port();
  Child files = Child::spawn(
      {"nghttpd", "--no-tls", "-d", (dir.path() / "site").string(), std::to_string(files_port)});
  ASSERT_TRUE(morv_testing::wait_port(files_port, 30s)) << files.output();
  const H2Peer peer = start_peer(dir, {"100"});
  ASSERT_NE(peer.port, 0) << peer.child.output();
  // A peer that takes two streams at once on a connection.
  const H2Peer narrow = start_peer(dir, {"2"});
  ASSERT_NE(narrow.port, 0) << narrow.child.output();
  const H2Peer wide = start_peer(dir, {"100", "wide"});
  ASSERT_NE(wide.port, 0) << wide.child.output();

  const morv_testing::pki::Pki pki;
  const auto cert = pki.server("site", {"site.test"});
  ApiServer api;
  const std::uint16_t port = morv_testing::reserved_port();
  const std::uint16_t tls_port = morv_testing::reserved_port();
  add_h2_gateway(api, port, tls_port, &cert);
  add_service(api, "files", {files_port}, "kubernetes.io/h2c");
  add_service(api, "peer", {peer.port}, "kubernetes.io/h2c");
  // One endpoint that refuses connections beside the peer.
  add_service(api, "pair", {morv_testing::reserved_port(), peer.port}, "kubernetes.io/h2c");
  add_service(api, "narrow", {narrow.port}, "kubernetes.io/h2c");
  add_service(api, "wide", {wide.port}, "kubernetes.io/h2c");
  json::object retried = path_rule("/pair", "pair");
  retried["retry"] = json::object{{"attempts", 1}};
  json::object bounded = path_rule("/bounded", "peer");
  bounded["timeouts"] = json::object{{"request", "1s"}};
  json::object edited = path_rule("/edited", "peer");
  edited["filters"] = json::parse(R"([{"type":"RequestHeaderModifier","requestHeaderModifier":{
      "set":[{"name":"X-Set","value":"edited"}],"add":[{"name":"X-Add","value":"edited"}],
      "remove":["X-Gone"]}}])");
  Child gateway = start_with_route(
      dir, api,
      json::array{path_rule("/files", "files"), std::move(retried), std::move(bounded),
                  std::move(edited), path_rule("/narrow", "narrow"), path_rule("/wide", "wide"),
                  path_rule("/", "peer")},
      port);

  // The backend's header block is made from the request: the route's edits applied, every name
  // in lower case, the client's Host as the authority, and the fields of the client's HTTP/1.1
  // connection (those its Connection field names too) left behind.
  const std::string fields = h2_answer(
      port, "/edited/fields",
      {"-H", "Host: site.test", "-H", "X-Mixed-Case: kept", "-H", "Connection: X-Hop", "-H",
       "X-Hop: dropped", "-H", "Keep-Alive: timeout=5", "-H", "X-Gone: dropped", "-H",
       "X-Set: client", "-H", "X-Add: client"});
  EXPECT_TRUE(fields.starts_with(
      ":method: GET\n:scheme: http\n:authority: site.test\n:path: /edited/fields\n"))
      << fields;
  for (const std::string_view kept :
       {"\nx-mixed-case: kept\n", "\nx-set: edited\n", "\nx-add: client\nx-add: edited\n"}) {
    EXPECT_NE(fields.find(kept), std::string::npos) << kept << "\n" << fields;
  }
  for (const std::string_view gone :
       {"x-hop", "x-gone", "connection", "keep-alive", "x-set: client", "X-", "host:"}) {
    EXPECT_EQ(fields.find(gone), std::string::npos) << gone << "\n" << fields;
  }
  EXPECT_TRUE(fields.ends_with(" 200")) << fields;

  // A real h2c server serves a file.
  EXPECT_EQ(h2_answer(port, "/files/page.txt"), "hello from nghttpd\n 200") << gateway.output();

  // Several requests at once share one connection: the peer answers them only when all of them
  // wait on the same one.
  expect_together(port, "/hold/4", 4, "held together 200", gateway);
  EXPECT_EQ(h2_answer(port, "/connections"), "1 200");
  // A peer that takes two streams at once on a connection is given another connection for the
  // rest: four streams wait at once on two connections.
  expect_together(port, "/narrow/hold-any/4", 4, "held together 200", gateway);
  EXPECT_EQ(h2_answer(port, "/narrow/connections"), "2 200");

  // A request body larger than the stream's window goes through HTTP/2 flow control, and so
  // does a response body larger than the gateway's window.
  const std::string body_file = dir.write("body", std::string(300000, 'b')).string();
  EXPECT_EQ(h2_answer(port, "/echo", {"--data-binary", "@" + body_file}), "POST none 300000 200");
  EXPECT_EQ(h2_answer(port, "/echo",
                      {"-H", "Transfer-Encoding: chunked", "--data-binary", "@" + body_file}),
            "POST none 300000 200");
  // A body that the backend's socket cannot take as it comes (its windows are wide open, and it
  // stops reading until its socket is full): the writes that wait for room carry the rest. A
  // machine too slow to fill the socket in the peer's half second passes without that wait.
  const std::string large_file = dir.write("large", std::string(8 << 20, 'l')).string();
  EXPECT_EQ(h2_answer(port, "/wide/stall/echo", {"--data-binary", "@" + large_file}),
            "POST none 8388608 200")
      << gateway.output();
  const std::string big = h2_answer(port, "/big/1000000");
  EXPECT_EQ(big.size(), 1000004u);
  EXPECT_TRUE(big.ends_with("x 200")) << big.substr(big.size() - 20);

  // gRPC: the client's TE reaches the backend, and the trailers reach an HTTP/2 client.
  const std::string grpc =
      morv_testing::run({"nghttp", "-v", "-H", "te: trailers",
                         "https://127.0.0.1:" + std::to_string(tls_port) + "/grpc"})
          .output;
  EXPECT_NE(grpc.find("x-te: trailers"), std::string::npos) << grpc;
  EXPECT_NE(grpc.find("grpc-status: 0"), std::string::npos) << grpc;
  EXPECT_NE(grpc.find("grpc-message: fine"), std::string::npos) << grpc;
  // An HTTP/1.1 client finds them in the trailer section of the chunked body.
  const std::string grpc1 =
      morv_testing::run({"curl", "-sS", "--raw", "-i", "-H", "TE: trailers",
                         "http://127.0.0.1:" + std::to_string(port) + "/grpc"})
          .output;
  EXPECT_NE(grpc1.find("\r\n0\r\ngrpc-status: 0\r\ngrpc-message: fine\r\n\r\n"), std::string::npos)
      << grpc1;

  // A backend whose connection is refused is failed over from, as over HTTP/1.1.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(h2_answer(port, "/pair/echo"), "GET none 0 200") << i;

  // A refused stream is sent again on another connection; one refused twice answers 502, and so
  // does a stream reset otherwise.
  EXPECT_EQ(h2_answer(port, "/refuse-once"), "after refusal 200");
  EXPECT_TRUE(h2_answer(port, "/refuse").ends_with(" 502"));
  EXPECT_TRUE(h2_answer(port, "/reset").ends_with(" 502"));
  // The rule's request timeout bounds the wait for an h2c answer too.
  EXPECT_TRUE(h2_answer(port, "/bounded/never").ends_with(" 504")) << gateway.output();
  // ...and an answer that keeps coming is cut when it runs out, not when the client gives up
  // (curl: 18, the connection closed with the body unfinished; 28 would be its own time limit).
  const auto dripped =
      morv_testing::run({"curl", "-sS", "--max-time", "20",
                         "http://127.0.0.1:" + std::to_string(port) + "/bounded/drip"});
  EXPECT_EQ(dripped.status, 18) << dripped.output;

  // GOAWAY: the stream the upstream processed finishes, the one above its last stream id goes
  // to a new connection.
  Child held = Child::spawn({"curl", "-sS", "--max-time", "20", "-w", " %{http_code}",
                             "http://127.0.0.1:" + std::to_string(port) + "/goaway-hold"});
  ASSERT_TRUE(peer.child.wait_output("held\n")) << peer.child.output();
  EXPECT_EQ(h2_answer(port, "/goaway-next"), "after goaway 200") << gateway.output();
  EXPECT_TRUE(held.wait_output("finished before goaway 200")) << held.output();
  EXPECT_EQ(h2_answer(port, "/goaway-next"), "after goaway 200");
  EXPECT_FALSE(gateway.exited()) << gateway.output();
}

TEST(GatewayH2c, StreamsAnH2cBackendDidNotProcessAreSentAgain) {
  TempDir dir;
  const H2Peer peer = start_peer(dir, {"100"});
  ASSERT_NE(peer.port, 0) << peer.child.output();
  const H2Peer leaving = start_peer(dir, {"100", "goaway-first"});
  ASSERT_NE(leaving.port, 0) << leaving.child.output();
  ApiServer api;
  const std::uint16_t port = morv_testing::reserved_port();
  add_h2_gateway(api, port, 0, nullptr);
  add_service(api, "peer", {peer.port}, "kubernetes.io/h2c");
  add_service(api, "leaving", {leaving.port}, "kubernetes.io/h2c");
  Child gateway = start_with_route(
      dir, api, json::array{path_rule("/leaving", "leaving"), path_rule("/", "peer")}, port);

  // A connection that goes away as soon as it is made is replaced, not taken for a peer that
  // takes no streams.
  EXPECT_EQ(h2_answer(port, "/leaving/echo"), "GET none 0 200") << gateway.output();

  // Four requests wait on one connection, which processes one of them and goes away; the next
  // connection processes one of the three sent again, and so on: each request is sent again
  // until a connection processes it.
  expect_together(port, "/cascade/4", 4, "cascaded 200", gateway);
  EXPECT_FALSE(gateway.exited()) << gateway.output();
}

TEST(GatewayH2c, HttpListenersServeHttp2WithPriorKnowledge) {
  TempDir dir;
  dir.write("site/files/page.txt", "hello over http/1.1\n");
  int files_port = 0;
  Child files = serve_files(dir.path() / "site", files_port);
  ASSERT_NE(files_port, 0) << files.output();
  const H2Peer peer = start_peer(dir, {"100"});
  ASSERT_NE(peer.port, 0) << peer.child.output();

  ApiServer api;
  const std::uint16_t port = morv_testing::reserved_port();
  add_h2_gateway(api, port, 0, nullptr);
  add_service(api, "files", {files_port});
  add_service(api, "peer", {peer.port}, "kubernetes.io/h2c");
  Child gateway = start_with_route(
      dir, api, json::array{path_rule("/files", "files"), path_rule("/", "peer")}, port);

  // "<body> <HTTP version> <status>", whichever way the client speaks.
  const std::vector<std::string> prior{"--http2-prior-knowledge", "-w",
                                       " %{http_version} %{http_code}"};
  const std::vector<std::string> plain{"--http1.1", "-w", " %{http_version} %{http_code}"};
  EXPECT_EQ(h2_answer(port, "/echo", prior), "GET none 0 2 200") << gateway.output();
  EXPECT_EQ(h2_answer(port, "/files/page.txt", prior), "hello over http/1.1\n 2 200");
  // The same port still serves HTTP/1.1.
  EXPECT_EQ(h2_answer(port, "/echo", plain), "GET none 0 1.1 200");
  EXPECT_EQ(h2_answer(port, "/files/page.txt", plain), "hello over http/1.1\n 1.1 200");

  // A gRPC client without TLS: several streams on one connection, and the trailers.
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::string grpc =
      morv_testing::run({"nghttp", "-v", "-H", "te: trailers", base + "/grpc", base + "/echo"})
          .output;
  EXPECT_NE(grpc.find("grpc-status: 0"), std::string::npos) << grpc;
  EXPECT_NE(grpc.find("GET trailers 0"), std::string::npos) << grpc;
  EXPECT_FALSE(gateway.exited()) << gateway.output();
}

// An HTTP/2 client with prior knowledge that sends one GET of /echo to the port of its first
// argument, and prints what comes back: "status <n>", "data <bytes>", "reset <code>", "goaway
// <code>", "closed" (also when the connection is reset: a server that closes with request bytes
// unread does so).
//   bomb                   a 3.9 KB field that the header table keeps, referred to 16,000 times
//   trailer-bomb           the same in the request's trailers
//   trailers               a POST of /trailers instead, with a body of unannounced length and
//                          the trailer x-client: yes
//   <authority> <host>     with :authority and a Host field
constexpr std::string_view kH2Client = R"(
import socket, struct, sys
import h2.config, h2.connection, h2.events
sock = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
conn = h2.connection.H2Connection(config=h2.config.H2Configuration(
    client_side=True, header_encoding='utf-8', validate_outbound_headers=False,
    normalize_outbound_headers=False))
conn.initiate_connection()
head = [(':method', 'GET'), (':scheme', 'http'), (':path', '/echo')]
bomb = [('x-big', 'b' * 3900)] * 16000
raw = b''
def huge_block(fields, end_stream):
    # A header block of stream 1 that ends with one 10 MB field, in frames of 16 KiB.
    n = 10000000 - 127
    length = [0x7f]
    while n >= 128:
        length.append((n & 0x7f) | 0x80)
        n >>= 7
    block = fields + b'\x00\x05x-big' + bytes(length + [n]) + b'b' * 10000000
    frames = []
    for at in range(0, len(block), 16384):
        piece = block[at:at + 16384]
        flags = 0x4 if at + 16384 >= len(block) else 0
        kind = 0x9
        if at == 0:
            kind = 0x1
            flags |= 0x1 if end_stream else 0
        frames.append(struct.pack('>I', len(piece))[1:] + bytes([kind, flags]) +
                      struct.pack('>I', 1) + piece)
    return b''.join(frames)
if sys.argv[2] == 'bomb':
    conn.send_headers(1, head + [(':authority', 'a.test')] + bomb, end_stream=True)
elif sys.argv[2] == 'trailer-bomb':
    conn.send_headers(1, head + [(':authority', 'a.test')])
    conn.send_headers(1, bomb, end_stream=True)
elif sys.argv[2] == 'huge':
    # GET /echo on http for a.test, fields sent as they are (Python takes minutes to Huffman-code
    # 10 MB), then the field.
    raw = huge_block(b'\x82\x86\x04\x05/echo\x01\x06a.test', True)
elif sys.argv[2] == 'trailer-huge':
    conn.send_headers(1, head + [(':authority', 'a.test')])
    raw = huge_block(b'', True)
elif sys.argv[2] == 'trailers':
    conn.send_headers(1, [(':method', 'POST'), (':scheme', 'http'), (':path', '/trailers'),
                          (':authority', 'a.test')])
    conn.send_data(1, b'body')
    conn.send_headers(1, [('x-client', 'yes')], end_stream=True)
else:
    conn.send_headers(1, head + [(':authority', sys.argv[2]), ('host', sys.argv[3])],
                      end_stream=True)
try:
    sock.sendall(conn.data_to_send() + raw)
except (BrokenPipeError, ConnectionResetError):
    pass
while True:
    try:
        data = sock.recv(65536)
    except ConnectionResetError:
        data = b''
    if not data:
        print('closed', flush=True)
        break
    for ev in conn.receive_data(data):
        if isinstance(ev, h2.events.ResponseReceived):
            print('status', dict(ev.headers)[':status'], flush=True)
        elif isinstance(ev, h2.events.DataReceived):
            print('data', ev.data.decode(), flush=True)
            conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
        elif isinstance(ev, h2.events.StreamReset):
            print('reset', int(ev.error_code), flush=True)
        elif isinstance(ev, h2.events.ConnectionTerminated):
            print('goaway', int(ev.error_code), flush=True)
        elif isinstance(ev, h2.events.StreamEnded):
            conn.close_connection()
    try:
        sock.sendall(conn.data_to_send())
    except (BrokenPipeError, ConnectionResetError):
        pass
)";

TEST(GatewayH2c, Http2ClientsThatBreakTheRulesAreRefused) {
  TempDir dir;
  const H2Peer peer = start_peer(dir, {"100"});
  ASSERT_NE(peer.port, 0) << peer.child.output();
  ApiServer api;
  const std::uint16_t port = morv_testing::reserved_port();
  add_h2_gateway(api, port, 0, nullptr);
  add_service(api, "peer", {peer.port}, "kubernetes.io/h2c");
  Child gateway = start_with_route(dir, api, json::array{path_rule("/", "peer")}, port);

  const std::string client = dir.write("client.py", kH2Client).string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* printed;
  };
  const std::vector<Case> cases = {
      // A header block past the limit ends the connection (ENHANCE_YOUR_CALM) rather than
      // being checked field by field.
      {"bomb", {"bomb"}, "goaway 11\nclosed\n"},
      {"bomb in trailers", {"trailer-bomb"}, "goaway 11\nclosed\n"},
      // So does one field of 10 MB, which the client is still sending when the GOAWAY goes.
      {"one huge field", {"huge"}, "goaway 11\nclosed\n"},
      {"one huge field in trailers", {"trailer-huge"}, "goaway 11\nclosed\n"},
      {"authority and host differ", {"a.test", "b.test"}, "status 400\n"},
      {"authority and host agree", {"a.test", "A.test"}, "status 200\n"},
      // A client's trailers follow its streamed body to the backend.
      {"trailers", {"trailers"}, "status 200\ndata x-client: yes\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{std::string(morv_testing::kPython), client, std::to_string(port)};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto ran = morv_testing::run(argv);
    EXPECT_TRUE(ran.output.starts_with(c.printed)) << c.name << "\n" << ran.output;
  }
  EXPECT_FALSE(gateway.exited()) << gateway.output();
}

// A gRPC server (Python's grpcio, bytes in and out) of the service "<argv[1]>.Echo"; prints
// "port <n>" when it listens.
//   Chat     answers every message at once with "echo <message>"; once the client has
//            half-closed, three more messages "tail <i>", then status OK and the trailer
//            x-count: the number of messages. "hold <tag>" is answered, and "ended <tag>" printed
//            when the call ends; "die" ends the process at once.
//   Refuse   answers the first message, while the client still sends, with RESOURCE_EXHAUSTED
//            "no room for <message>" and the trailer x-refused: <message>.
//   Unary    answers "unary <message>".
constexpr std::string_view kGrpcPeer = R"(
import grpc, os, sys
from concurrent import futures

def chat(requests, context):
    n = 0
    for m in requests:
        if m == b'die':
            os._exit(0)
        if m.startswith(b'hold '):
            tag = m[5:].decode()
            context.add_callback(lambda: print('ended', tag, flush=True))
        n += 1
        yield b'echo ' + m
    for i in range(3):
        yield b'tail %d' % i
    context.set_trailing_metadata((('x-count', str(n)),))

def refuse(requests, context):
    for m in requests:
        context.set_trailing_metadata((('x-refused', m.decode()),))
        context.abort(grpc.StatusCode.RESOURCE_EXHAUSTED, 'no room for ' + m.decode())

handlers = {
    'Chat': grpc.stream_stream_rpc_method_handler(chat),
    'Refuse': grpc.stream_stream_rpc_method_handler(refuse),
    'Unary': grpc.unary_unary_rpc_method_handler(lambda m, context: b'unary ' + m),
}
server = grpc.server(futures.ThreadPoolExecutor(max_workers=32))
server.add_generic_rpc_handlers(
    (grpc.method_handlers_generic_handler(sys.argv[1] + '.Echo', handlers),))
print('port', server.add_insecure_port('127.0.0.1:0'), flush=True)
server.start()
server.wait_for_termination()
)";

// A gRPC client (grpcio) against port argv[1] that runs the call argv[2] on one stream, and
// prints what it received, then "status <code> <details>" and each trailer "trailer <name>
// <value>" (the gateway's own fields left out).
//   interleave <n> <path>  <n> messages, at most 64 of them unanswered at a time, each answer
//                          checked against its message; then a half-close: prints "echoed <k>"
//                          and the answers that came after the half-close
//   refuse                 one message to Refuse, and the stream left open
//   hold <tag>             "hold <tag>" to Chat; once answered, the call is cancelled
//   die                    "a", then "die" to the mortal service's Chat
//   http1                  Chat over HTTP/1.1 with a chunked body: "one", and once its answer has
//                          come "two", then the end; prints the answers as they come, then the
//                          fields of the trailer section
constexpr std::string_view kGrpcClient = R"(
import grpc, queue, socket, struct, sys
channel = grpc.insecure_channel('127.0.0.1:' + sys.argv[1], options=[('grpc.enable_http_proxy', 0)])
mode = sys.argv[2]

class Feed:
    def __init__(self):
        self.q = queue.Queue()
    def __iter__(self):
        while True:
            m = self.q.get()
            if m is None:
                return
            yield m
    def send(self, m):
        self.q.put(m)

def finish(call, answers):
    try:
        for a in answers:
            print(a.decode(), flush=True)
    except grpc.RpcError:
        pass
    print('status', call.code().name, call.details() or '', flush=True)
    for k, v in call.trailing_metadata() or ():
        print('trailer', k, v, flush=True)

feed = Feed()
if mode == 'interleave':
    n, path = int(sys.argv[3]), sys.argv[4]
    call = channel.stream_stream(path)(iter(feed), timeout=60)
    sent = got = 0
    while sent < min(64, n):
        feed.send(b'%d' % sent)
        sent += 1
    try:
        for a in call:
            if a != b'echo %d' % got:
                print('unexpected', a, 'for', got, flush=True)
                break
            got += 1
            if sent < n:
                feed.send(b'%d' % sent)
                sent += 1
            if got == n:
                break
    except grpc.RpcError:
        pass
    print('echoed', got, flush=True)
    feed.send(None)
    finish(call, call)
elif mode == 'refuse':
    call = channel.stream_stream('/duplex.Echo/Refuse')(iter(feed), timeout=20)
    feed.send(b'x')
    finish(call, call)
elif mode == 'hold':
    call = channel.stream_stream('/duplex.Echo/Chat')(iter(feed), timeout=20)
    feed.send(b'hold ' + sys.argv[3].encode())
    print(next(call).decode(), flush=True)
    call.cancel()
    print('status', call.code().name, flush=True)
elif mode == 'die':
    call = channel.stream_stream('/mortal.Echo/Chat')(iter(feed), timeout=20)
    feed.send(b'a')
    print(next(call).decode(), flush=True)
    feed.send(b'die')
    finish(call, call)
elif mode == 'http1':
    sock = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=20)
    sock.sendall(b'POST /duplex.Echo/Chat HTTP/1.1\r\nHost: grpc.test\r\n'
                 b'Content-Type: application/grpc\r\nTE: trailers\r\n'
                 b'Transfer-Encoding: chunked\r\n\r\n')
    received = b''
    def until(needle):
        global received
        while needle not in received:
            data = sock.recv(65536)
            if not data:
                print('closed', flush=True)
                sys.exit(1)
            received += data
    for m in (b'one', b'two', b'three'):
        frame = b'\0' + struct.pack('>I', len(m)) + m
        sock.sendall(b'%x\r\n' % len(frame) + frame + b'\r\n')
        until(b'echo ' + m)
        print('echo', m.decode(), flush=True)
    sock.sendall(b'0\r\n\r\n')
    until(b'\r\n0\r\n')
    start = received.index(b'\r\n0\r\n') + 5
    while b'\r\n\r\n' not in received[start - 2:]:
        data = sock.recv(65536)
        if not data:
            break
        received += data
    fields = received[start:received.index(b'\r\n\r\n', start - 2)]
    for line in sorted(fields.split(b'\r\n')):
        print(line.decode(), flush=True)
)";

// kGrpcPeer serving "<service>.Echo"; `port` stays 0 when it never says its port.
H2Peer start_grpc_peer(const TempDir& dir, std::string_view service) {
  Child child = Child::spawn({std::string(morv_testing::kPython), "-u",
                              dir.write("grpc_peer.py", kGrpcPeer).string(), std::string(service)});
  const auto listed = child.wait_line("port ");
  return H2Peer{std::move(child), listed ? std::stoi(*listed) : 0};
}

TEST(GatewayH2c, GrpcStreamsToH2cBackendsAreFullDuplex) {
  TempDir dir;
  const H2Peer peer = start_grpc_peer(dir, "duplex");
  ASSERT_NE(peer.port, 0) << peer.child.output();
  const H2Peer mortal = start_grpc_peer(dir, "mortal");
  ASSERT_NE(mortal.port, 0) << mortal.child.output();
  ApiServer api;
  const std::uint16_t port = morv_testing::reserved_port();
  add_h2_gateway(api, port, 0, nullptr);
  // An endpoint that refuses connections beside the peer: a call whose body nobody has read yet
  // goes on to the next endpoint.
  add_service(api, "grpc", {morv_testing::reserved_port(), peer.port}, "kubernetes.io/h2c");
  add_service(api, "mortal", {mortal.port}, "kubernetes.io/h2c");
  Child gateway = start_with_route(
      dir, api, json::array{path_rule("/mortal.Echo", "mortal"), path_rule("/", "grpc")}, port);

  const std::string client = dir.write("grpc_client.py", kGrpcClient).string();
  const auto call = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{std::string(morv_testing::kPython), client, std::to_string(port)};
    argv.insert(argv.end(), args.begin(), args.end());
    return morv_testing::run(argv).output;
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* printed;
  };
  const std::vector<Case> cases = {
      // Each answer comes back while the client still sends: a gateway that held the request
      // body until its end would leave the client waiting for its first answer. The answers
      // that follow the half-close, the status and the backend's own trailer come after it.
      {"interleaved on one stream",
       {"interleave", "10000", "/duplex.Echo/Chat"},
       "echoed 10000\ntail 0\ntail 1\ntail 2\nstatus OK \ntrailer x-count 10000\n"},
      // The backend ends the call while the client still has the stream open: its status,
      // message and trailer reach the client, which is not left waiting.
      {"answered before the request ends",
       {"refuse"},
       "status RESOURCE_EXHAUSTED no room for x\ntrailer x-refused x\n"},
      // A backend that goes away mid-stream ends the call at once, as UNAVAILABLE: gRPC's code
      // for a call that clients may retry.
      {"backend dies mid-stream",
       {"die"},
       "echo a\nstatus UNAVAILABLE gateway: the backend failed after its answer began\n"},
      // An HTTP/1.1 client's chunked body streams too: each message is answered before the
      // next is sent, and the trailers come in the trailer section.
      {"HTTP/1.1 client",
       {"http1"},
       "echo one\necho two\necho three\ngrpc-status: 0\nx-count: 3\n"},
  };
  for (const Case& c : cases) {
    const std::string printed = call(c.args);
    EXPECT_TRUE(printed.starts_with(c.printed)) << c.name << "\n" << printed << gateway.output();
  }

  // The client's cancellation reaches the backend, whose call ends with it.
  EXPECT_EQ(call({"hold", "c1"}), "echo hold c1\nstatus CANCELLED\n");
  EXPECT_TRUE(peer.child.wait_output("ended c1\n")) << peer.child.output() << gateway.output();
  EXPECT_FALSE(gateway.exited()) << gateway.output();
}

// Answers GET over TLS with "tls <path>".
constexpr std::string_view kTlsBackend = R"(
import http.server, ssl, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = f'tls {self.path}'.encode()
        self.send_response(200)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
server.socket = context.wrap_socket(server.socket, server_side=True)
print('port', server.server_address[1], flush=True)
server.serve_forever()
)";

// Takes connections and reads them, answering nothing; prints "closed" when one ends.
constexpr std::string_view kSilentBackend = R"(
import socket, threading
listener = socket.socket()
listener.bind(('127.0.0.1', 0))
listener.listen(8)
print('port', listener.getsockname()[1], flush=True)
def hold(conn):
    while conn.recv(65536):
        pass
    print('closed', flush=True)
while True:
    threading.Thread(target=hold, args=(listener.accept()[0],), daemon=True).start()
)";

TEST(GatewayH2c, TlsServicePortsAreReachedOverTls) {
  TempDir dir;
  const morv_testing::pki::Pki pki;
  const auto cert = pki.server("backend", {"backend.test"});
  Child backend = Child::spawn({std::string(morv_testing::kPython), "-u",
                                dir.write("tls.py", kTlsBackend).string(), cert.cert.string(),
                                cert.key.string()});
  const auto listed = backend.wait_line("port ");
  ASSERT_TRUE(listed) << backend.output();
  const int backend_port = std::stoi(*listed);

  // A plain HTTP server behind a port that says TLS, and a server that never answers.
  int plain_port = 0;
  Child plain = serve_files(dir.path(), plain_port);
  ASSERT_NE(plain_port, 0) << plain.output();
  Child silent = Child::spawn(
      {std::string(morv_testing::kPython), "-u", dir.write("silent.py", kSilentBackend).string()});
  const auto silent_listed = silent.wait_line("port ");
  ASSERT_TRUE(silent_listed) << silent.output();

  ApiServer api;
  const std::uint16_t port = morv_testing::reserved_port();
  add_h2_gateway(api, port, 0, nullptr);
  add_service(api, "https", {backend_port}, "https");
  add_service(api, "tls", {backend_port}, "kubernetes.io/tls");
  add_service(api, "plain", {plain_port}, "https");
  add_service(api, "silent", {std::stoi(*silent_listed)}, "https");
  Child gateway = start_with_route(dir, api,
                                   json::array{path_rule("/a", "https"), path_rule("/b", "tls"),
                                               path_rule("/c", "plain"), path_rule("/d", "silent")},
                                   port);

  EXPECT_EQ(h2_answer(port, "/a/page"), "tls /a/page 200") << gateway.output();
  EXPECT_EQ(h2_answer(port, "/b/page"), "tls /b/page 200") << gateway.output();
  // The handshake with a server that answers in plain text fails at once, and says so.
  EXPECT_TRUE(h2_answer(port, "/c/page").ends_with(" 502")) << gateway.output();
  EXPECT_TRUE(gateway.wait_output("upstream TLS handshake failed")) << gateway.output();

  // A client that gives up while the handshake waits leaves no failure of the backend behind.
  const auto gave_up = morv_testing::run(
      {"curl", "-sS", "--max-time", "2", "http://127.0.0.1:" + std::to_string(port) + "/d/page"});
  EXPECT_EQ(gave_up.status, 28) << gave_up.output;
  // The attempt ends with the client's request: the gateway lets go of the connection.
  EXPECT_TRUE(silent.wait_output("closed\n")) << silent.output() << gateway.output();
  EXPECT_FALSE(gateway.wait_output("Operation canceled", 2s)) << gateway.output();
  EXPECT_FALSE(gateway.exited()) << gateway.output();
}

}  // namespace
}  // namespace morv_gateway::gateway_h2c_test
