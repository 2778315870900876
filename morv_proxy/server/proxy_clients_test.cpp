// Proxied requests from real clients (curl, a WebSocket client) through the client connection,
// the request flow and the proxy hand-off to real upstream servers (Python's HTTP server, a
// WebSocket echo), all on 127.0.0.1. The server runs on its own thread, as a generation does.
#include <gtest/gtest.h>

#include "testing/ir_builder.hpp"
#include "testing/process.hpp"
#include "testing/support/proxy_front_test_support.hpp"

namespace morv_proxy::server {
namespace {

using morv_testing::Child;
using morv_testing::kPython;
using morv_testing::TempDir;

// Answers GET with the path and the number of the connection it came on, POST with the length
// of the body it read, and "/hidden" with a header the location hides.
constexpr std::string_view kHttpBackend = R"PY(
import http.server, itertools, sys
conns = itertools.count(1)
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def setup(self):
        super().setup()
        self.conn = next(conns)
    def answer(self, body, extra=()):
        self.send_response(200)
        self.send_header("content-length", str(len(body)))
        self.send_header("x-conn", str(self.conn))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        self.answer(self.path.encode(), [("x-secret", "s"), ("x-up", "u")])
    def do_POST(self):
        n = int(self.headers.get("content-length", "0"))
        got = self.rfile.read(n) if n else b""
        if self.headers.get("transfer-encoding") == "chunked":
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                chunk = self.rfile.read(size)
                self.rfile.readline()
                got += chunk
                if size == 0:
                    break
        self.answer(("%d %s" % (len(got), got[:1].decode())).encode())
    def log_message(self, *args):
        pass
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
print("port", s.server_address[1], flush=True)
s.serve_forever()
)PY";

// Sends "first" as soon as a client is connected, then echoes.
constexpr std::string_view kEchoBackend = R"PY(
import asyncio, websockets
async def echo(ws, path=None):
    await ws.send("first")
    async for m in ws:
        await ws.send(m)
async def main():
    async with websockets.serve(echo, "127.0.0.1", 0) as s:
        print("port", s.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()
asyncio.run(main())
)PY";

constexpr std::string_view kEchoClient = R"PY(
import asyncio, sys, websockets
async def main():
    async with websockets.connect(sys.argv[1], open_timeout=20) as ws:
        print("got", await asyncio.wait_for(ws.recv(), 20), flush=True)
        await ws.send("ping")
        print("got", await asyncio.wait_for(ws.recv(), 20), flush=True)
asyncio.run(main())
)PY";

// One proxy location per backend: "/http/" and "/ws/" (with the upgrade headers passed on).
std::shared_ptr<const morv_ir::IrConfig> proxy_config(std::uint16_t http, std::uint16_t ws) {
  using morv_ir::phase::ContentHandler;
  using morv_ir::phase::HeaderOp;
  using morv_ir::var::Template;
  morv_testing::IrBuilder b;
  const auto l = b.listener(8080);
  const auto s = b.server({l}, {"a"});
  const auto upstream = [&](std::uint32_t id, std::string name, std::uint16_t port) {
    morv_ir::Upstream u;
    u.id = id;
    u.name = std::move(name);
    u.keepalive_idle = 8;
    u.endpoints.push_back(
        morv_ir::Endpoint{.addr = morv_ir::SocketAddr(morv_ir::IpAddr::v4(127, 0, 0, 1), port),
                          .weight = 1,
                          .max_fails = 1,
                          .fail_timeout_secs = 10});
    b.config().upstreams.push_back(std::move(u));
  };
  upstream(0, "web", http);
  upstream(1, "echo", ws);
  const auto location = [&](std::string path, std::uint32_t id, std::vector<HeaderOp> edits) {
    ContentHandler::Proxy p;
    p.target = morv_ir::phase::ProxyTarget::Upstream{morv_ir::UpstreamRef{id}};
    p.set_headers = std::move(edits);
    p.pass_request_body = true;
    p.http_version_11 = true;
    morv_ir::Location& loc = b.location(s, std::move(path), ContentHandler{p});
    loc.limits.proxy_connect_timeout_secs = 30;
    loc.limits.proxy_send_timeout_secs = 30;
    loc.limits.proxy_read_timeout_secs = 30;
    loc.hidden_headers =
        std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"X-Secret"});
    loc.response_headers.push_back(HeaderOp::Add{"x-up", Template::literal("proxy")});
  };
  location("/http/", 0, {HeaderOp::Set{"connection", Template::literal("")}});
  location("/ws/", 1,
           {HeaderOp::Set{"upgrade", Template::literal("websocket")},
            HeaderOp::Set{"connection", Template::literal("upgrade")}});
  return b.build();
}

using test_support::Front;
using test_support::PyPeer;

class ProxyClientsTsan : public ::testing::Test {
 protected:
  TempDir dir;
  PyPeer web{dir, "web.py", kHttpBackend};
  PyPeer echo{dir, "echo.py", kEchoBackend};
  Front front{proxy_config(web.port, echo.port)};
};

TEST_F(ProxyClientsTsan, CurlRequestsShareOneUpstreamConnection) {
  ASSERT_NE(web.port, 0);
  // Three requests on one client connection, a hidden header dropped, an added value after the
  // upstream's own.
  const auto r =
      morv_testing::run({"curl", "-sS", "--max-time", "30", "-D", "-", front.url("/http/a"),
                         front.url("/http/b"), front.url("/http/c")});
  ASSERT_EQ(r.status, 0) << r.output;
  for (const char* path : {"/http/a", "/http/b", "/http/c"}) {
    EXPECT_NE(r.output.find(path), std::string::npos) << r.output;
  }
  EXPECT_EQ(r.output.find("x-conn: 2"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("x-secret"), std::string::npos) << r.output;
  const auto own = r.output.find("x-up: u\r\n");
  const auto added = r.output.find("x-up: proxy\r\n");
  EXPECT_TRUE(own < added && added != std::string::npos) << r.output;
}

TEST_F(ProxyClientsTsan, CurlBodiesHeldAndStreamed) {
  ASSERT_NE(web.port, 0);
  const auto small = dir.write("small", std::string(1000, 's'));
  const auto large = dir.write("large", std::string(200000, 'l'));
  struct Row {
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Row> rows = {
      {{"--data-binary", "@" + small.string()}, "1000 s"},
      // Over 64 KiB with a declared length: streamed with its length.
      {{"--data-binary", "@" + large.string()}, "200000 l"},
      // No declared length and no size limit: held up to 64 KiB, then streamed chunked.
      {{"-H", "transfer-encoding: chunked", "--data-binary", "@" + large.string()}, "200000 l"},
  };
  for (const Row& row : rows) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "30", "-H", "expect:"};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    argv.push_back(front.url("/http/post"));
    const auto r = morv_testing::run(argv);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, row.want) << row.args.back();
  }
}

TEST_F(ProxyClientsTsan, WebSocketEchoWithEarlyBytesFirst) {
  ASSERT_NE(echo.port, 0);
  const auto client = dir.write("client.py", kEchoClient);
  const auto r =
      morv_testing::run({std::string(kPython), client.string(), front.url("/ws/", "ws")});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "got first\ngot ping\n");
}

}  // namespace
}  // namespace morv_proxy::server
