// An HTTP/2 cleartext upstream that fails a stream after its answer began, never answers, or
// loses its client midway: a raw client in front of the HTTP/1 connection and the request flow, a
// scripted h2c peer behind, all on 127.0.0.1.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "testing/ir_builder.hpp"
#include "testing/process.hpp"
#include "testing/raw_client.hpp"
#include "testing/support/proxy_front_test_support.hpp"

namespace morv_proxy::server {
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
constexpr std::string_view kPeer = R"PY(
import socket, threading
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
                path = dict(ev.headers)[':path']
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
            elif isinstance(ev, h2.events.StreamReset) and ev.remote_reset:
                print('reset', paths.get(ev.stream_id), int(ev.error_code), flush=True)
        sock.sendall(conn.data_to_send())
    sock.close()

srv = socket.socket()
srv.bind(('127.0.0.1', 0))
srv.listen(16)
print('port', srv.getsockname()[1], flush=True)
while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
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
    // An answer that stalls past the read timeout is cut the same way, and its stream reset.
    RawClient client(front.port());
    client.send("GET /held HTTP/1.1\r\nHost: a\r\n\r\n");
    const std::string r = client.read_to_close();
    EXPECT_NE(r.find("first piece"), std::string::npos) << r;
    EXPECT_EQ(r.find("\r\n0\r\n\r\n"), std::string::npos) << r;
    EXPECT_TRUE(upstream.child.wait_output("reset /held 8\n")) << upstream.child.output();
  }
  {
    // No head within the read timeout: 504, and the stream is given up.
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

}  // namespace
}  // namespace morv_proxy::server
