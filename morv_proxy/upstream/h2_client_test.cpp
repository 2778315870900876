// An HTTP/2 cleartext upstream that fails a stream after its answer began, never answers, or
// loses its client midway, and HTTP/2 upstreams over TLS that select h2 by ALPN or do not: a raw
// client in front of the HTTP/1 connection and the request flow, scripted HTTP/2 peers behind,
// all on 127.0.0.1.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "testing/ir_builder.hpp"
#include "testing/pki.hpp"
#include "testing/process.hpp"
#include "testing/raw_client.hpp"
#include "testing/support/proxy_front_test_support.hpp"

namespace morv_proxy::upstream {

using namespace morv_proxy::http;
using namespace morv_proxy::server;
namespace {

using morv_testing::RawClient;
using morv_testing::TempDir;
using test_support::Front;
using test_support::PyPeer;

// Answers by path, and prints "reset <path> <code>" for every stream the gateway resets:
//   /cut    a head without length and a first piece of body, then RST_STREAM INTERNAL_ERROR
//   /held   a head without length and a first piece of body, then nothing
//   /mute   nothing at all
//   /ok     200 "ok"
//   other   200 "sni=<server name> scheme=<:scheme> authority=<:authority>"
// Without arguments it serves h2c and prints "port <port>". With a certificate and key, three TLS
// listeners instead, printed as "port-<name> <port>": "h2" selects h2 by ALPN and serves as
// above; "http1" offers only http/1.1, "none" no ALPN at all, and neither ever answers.
constexpr std::string_view kPeer = R"PY(
import socket, ssl, sys, threading
import h2.config, h2.connection, h2.errors, h2.events

def serve(sock):
    conn = h2.connection.H2Connection(
        config=h2.config.H2Configuration(client_side=False, header_encoding='utf-8'))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    paths = {}
    while True:
        data = sock.recv(65536)
        if not data:
            break
        for ev in conn.receive_data(data):
            if isinstance(ev, h2.events.RequestReceived):
                head = dict(ev.headers)
                path = head[':path']
                paths[ev.stream_id] = path
                sid = ev.stream_id
                if path in ('/cut', '/held'):
                    conn.send_headers(sid, [(':status', '200')])
                    conn.send_data(sid, b'first piece')
                    if path == '/cut':
                        conn.reset_stream(sid, h2.errors.ErrorCodes.INTERNAL_ERROR)
                elif path == '/ok':
                    conn.send_headers(sid, [(':status', '200'), ('content-length', '2')])
                    conn.send_data(sid, b'ok', end_stream=True)
                elif path != '/mute':
                    body = ('sni=%s scheme=%s authority=%s' % (
                        getattr(sock, 'sni', '-'), head[':scheme'], head[':authority'])).encode()
                    conn.send_headers(sid, [(':status', '200'), ('content-length', str(len(body)))])
                    conn.send_data(sid, body, end_stream=True)
            elif isinstance(ev, h2.events.StreamReset) and ev.remote_reset:
                print('reset', paths.get(ev.stream_id), int(ev.error_code), flush=True)
        sock.sendall(conn.data_to_send())
    sock.close()

def hold(sock):
    while sock.recv(65536):
        pass

def sni(sock, name, ctx):
    sock.sni = name

def listen(handler, alpn=None):
    ctx = None
    if len(sys.argv) > 1:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[1], sys.argv[2])
        ctx.sni_callback = sni
        if alpn:
            ctx.set_alpn_protocols([alpn])
    srv = socket.socket()
    srv.bind(('127.0.0.1', 0))
    srv.listen(16)
    def one(c):
        try:
            handler(ctx.wrap_socket(c, server_side=True) if ctx else c)
        except (ssl.SSLError, OSError):
            c.close()
    def accept():
        while True:
            c, _ = srv.accept()
            threading.Thread(target=one, args=(c,), daemon=True).start()
    threading.Thread(target=accept, daemon=True).start()
    return srv.getsockname()[1]

if len(sys.argv) > 1:
    for name, alpn, handler in (('h2', 'h2', serve), ('http1', 'http/1.1', hold),
                                ('none', None, hold)):
        print('port-%s %d' % (name, listen(handler, alpn)), flush=True)
else:
    print('port', listen(serve), flush=True)
threading.Event().wait()
)PY";

std::shared_ptr<const morv_ir::IrConfig> h2c_config(std::uint16_t upstream) {
  morv_testing::IrBuilder b;
  const auto server = b.server({b.listener(8080)}, {"a"});
  b.loopback_upstream(0, "h2c", upstream, /*max_fails=*/0);
  b.config().upstreams[0].protocol = morv_ir::UpstreamProtocol::H2c;
  morv_ir::phase::ContentHandler::Proxy p;
  p.target = morv_ir::phase::ProxyTarget::Upstream{morv_ir::UpstreamRef{0}};
  p.http_version_11 = true;
  morv_ir::Location& loc = b.location(server, "/", morv_ir::phase::ContentHandler{std::move(p)});
  loc.limits.proxy_connect_timeout_secs = 10;
  loc.limits.proxy_send_timeout_secs = 10;
  loc.limits.proxy_read_timeout_secs = 1;
  // An HTTP/2 exchange is a stream: its idle limit, not the read timeout, bounds its waits.
  loc.limits.stream_idle_ms = 1000;
  return b.build();
}

class H2cUpstreamEdges : public ::testing::Test {
 protected:
  TempDir dir;
  PyPeer upstream{dir, "peer.py", kPeer};
  Front front{h2c_config(upstream.port)};
};

TEST_F(H2cUpstreamEdges, FailuresAfterTheHeadCutTheAnswerAndGiveUpTheStream) {
  ASSERT_NE(upstream.port, 0) << upstream.child.output();
  {
    // A stream reset midway: the chunked answer ends without its last chunk.
    RawClient client(front.port());
    client.send("GET /cut HTTP/1.1\r\nHost: a\r\n\r\n");
    const std::string r = client.read_to_close();
    EXPECT_EQ(morv_testing::status_of(r), 200) << r;
    EXPECT_NE(r.find("first piece"), std::string::npos) << r;
    EXPECT_EQ(r.find("\r\n0\r\n\r\n"), std::string::npos) << r;
  }
  {
    // An answer that stalls past the stream's idle limit is cut the same way, and its stream
    // reset.
    RawClient client(front.port());
    client.send("GET /held HTTP/1.1\r\nHost: a\r\n\r\n");
    const std::string r = client.read_to_close();
    EXPECT_NE(r.find("first piece"), std::string::npos) << r;
    EXPECT_EQ(r.find("\r\n0\r\n\r\n"), std::string::npos) << r;
    EXPECT_TRUE(upstream.child.wait_output("reset /held 8\n")) << upstream.child.output();
  }
  {
    // No head within the idle limit: 504, and the stream is given up.
    RawClient client(front.port());
    client.send("GET /mute HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(morv_testing::status_of(client.read_to_close()), 504);
    EXPECT_TRUE(upstream.child.wait_output("reset /mute 8\n")) << upstream.child.output();
  }
  // The connection still serves.
  RawClient client(front.port());
  client.send("GET /ok HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  const std::string r = client.read_to_close();
  EXPECT_EQ(morv_testing::status_of(r), 200) << r;
  EXPECT_EQ(morv_testing::body_of(r), "ok");
}

// Each location /<name> reaches the peer's listener `port` over TLS, verified against `ca` for the
// name `tls_name`. Locations of one port share its upstream.
struct TlsRoute {
  std::string name;
  std::uint16_t port;
  std::string tls_name;
};

std::shared_ptr<const morv_ir::IrConfig> h2_tls_config(const std::vector<TlsRoute>& routes,
                                                       const std::string& ca) {
  morv_testing::IrBuilder b;
  const auto server = b.server({b.listener(8080)}, {"a"});
  std::map<std::uint16_t, std::uint32_t> upstreams;
  for (std::size_t i = 0; i < routes.size(); ++i) {
    const auto [at, fresh] = upstreams.emplace(routes[i].port, upstreams.size());
    if (fresh) {
      b.loopback_upstream(at->second, "h2-" + routes[i].name, routes[i].port, /*max_fails=*/0);
      b.config().upstreams[at->second].protocol = morv_ir::UpstreamProtocol::H2c;
    }
    morv_ir::phase::ContentHandler::Proxy p;
    p.target = morv_ir::phase::ProxyTarget::Upstream{morv_ir::UpstreamRef{at->second}};
    p.http_version_11 = true;
    morv_ir::UpstreamTls tls;
    tls.verify = true;
    tls.trusted_ca = ca;
    tls.verify_depth = 1;
    tls.server_name = true;
    tls.name = routes[i].tls_name;
    p.tls = std::move(tls);
    morv_ir::Location& loc =
        b.location(server, "/" + routes[i].name, morv_ir::phase::ContentHandler{std::move(p)});
    loc.limits.proxy_connect_timeout_secs = 10;
    loc.limits.proxy_send_timeout_secs = 10;
    loc.limits.proxy_read_timeout_secs = 10;
  }
  return b.build();
}

TEST(H2TlsUpstream, SpeaksHttp2OnlyToAVerifiedPeerThatSelectsItByAlpn) {
  const morv_testing::pki::Pki pki;
  const auto cert = pki.server("backend", {"backend.test"});
  TempDir dir;
  morv_testing::Child peer = morv_testing::Child::spawn({std::string(morv_testing::kPython),
                                                         dir.write("tls_peer.py", kPeer).string(),
                                                         cert.cert.string(), cert.key.string()});
  std::map<std::string, std::uint16_t> ports;
  for (const std::string name : {"h2", "http1", "none"}) {
    const auto line = peer.wait_line("port-" + name + " ");
    ASSERT_TRUE(line) << peer.output();
    ports[name] = static_cast<std::uint16_t>(std::stoi(*line));
  }
  struct Case {
    TlsRoute route;
    std::string answer;  // the status, and the body of a 200
  };
  const Case cases[] = {
      {{"verified", ports["h2"], "backend.test"},
       "200 sni=backend.test scheme=https authority=h2-verified"},
      // The peer's certificate does not name the server name: the connection of the same
      // upstream and endpoint that the verified name opened is not taken.
      {{"wrong-name", ports["h2"], "other.test"}, "502"},
      // TLS without h2 chosen: nothing is sent as HTTP/2 to a peer that did not agree to it.
      {{"http1", ports["http1"], "backend.test"}, "502"},
      {{"none", ports["none"], "backend.test"}, "502"},
  };
  std::vector<TlsRoute> routes;
  for (const Case& c : cases) routes.push_back(c.route);
  Front front{h2_tls_config(routes, pki.root().cert.string())};
  // Twice: the second request of each goes over the connection the first one opened.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      RawClient client(front.port());
      client.send("GET /" + c.route.name + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
      const std::string r = client.read_to_close();
      const int status = morv_testing::status_of(r);
      const std::string got =
          std::to_string(status) + (status == 200 ? " " + morv_testing::body_of(r) : "");
      EXPECT_EQ(got, c.answer) << c.route.name << " round " << round << "\n" << r;
    }
  }
}

}  // namespace
}  // namespace morv_proxy::upstream
