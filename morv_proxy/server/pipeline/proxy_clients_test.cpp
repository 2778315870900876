// Proxied requests from real clients (curl, a WebSocket client) through the client connection,
// the request flow and the proxy hand-off to real upstream servers (Python's HTTP server, a
// WebSocket echo), all on 127.0.0.1. The server runs on its own thread, as a generation does.
#include <gtest/gtest.h>

#include "testing/ir_builder.hpp"
#include "testing/process.hpp"
#include "testing/raw_client.hpp"
#include "testing/support/proxy_front_test_support.hpp"

namespace morv_proxy::server::pipeline {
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
  b.loopback_upstream(0, "web", http);
  b.loopback_upstream(1, "echo", ws);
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

// Answers "/raw/<hex>" with the bytes the hex spells and "/raw/echo" with the number of its
// connection and of the request on it, then the request it received with its body. Connections
// stay open until the proxy closes them.
constexpr std::string_view kRawBackend = R"PY(
import itertools, socket, threading
conns = itertools.count(1)
def more(conn, buf):
    d = conn.recv(65536)
    if not d:
        raise EOFError()
    return buf + d
def serve(conn, n):
    buf = b""
    served = 0
    while True:
        while b"\r\n\r\n" not in buf:
            buf = more(conn, buf)
        head, _, buf = buf.partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        fields = [l.partition(b":") for l in lines[1:]]
        body = b""
        if any(k.lower() == b"transfer-encoding" for k, _, v in fields):
            while True:
                while b"\r\n" not in buf:
                    buf = more(conn, buf)
                line, _, buf = buf.partition(b"\r\n")
                size = int(line.split(b";")[0], 16)
                while len(buf) < size + 2:
                    buf = more(conn, buf)
                body += buf[:size]
                buf = buf[size + 2:]
                if size == 0:
                    break
        else:
            n_body = sum(int(v) for k, _, v in fields if k.lower() == b"content-length")
            while len(buf) < n_body:
                buf = more(conn, buf)
            body, buf = buf[:n_body], buf[n_body:]
        served += 1
        path = lines[0].split(b" ")[1].decode()
        if path.endswith("/echo"):
            text = b"conn %d request %d\n%s\r\n\r\n%s" % (n, served, head, body)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(text), text))
        else:
            conn.sendall(bytes.fromhex(path.rsplit("/", 1)[1]))
def handle(conn, n):
    try:
        serve(conn, n)
    except (EOFError, OSError):
        pass
    conn.close()
srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen(64)
print("port", srv.getsockname()[1], flush=True)
while True:
    c, _ = srv.accept()
    threading.Thread(target=handle, args=(c, next(conns)), daemon=True).start()
)PY";

// "/raw/" proxies to the scripted upstream over pooled connections; "/limited/" too, with a body
// size limit of 4 bytes.
std::shared_ptr<const morv_ir::IrConfig> raw_config(std::uint16_t port) {
  using morv_ir::phase::ContentHandler;
  using morv_ir::phase::HeaderOp;
  using morv_ir::var::Template;
  morv_testing::IrBuilder b;
  const auto s = b.server({b.listener(8080)}, {"a"});
  b.loopback_upstream(0, "raw", port);
  for (const char* path : {"/raw/", "/limited/"}) {
    ContentHandler::Proxy p;
    p.target = morv_ir::phase::ProxyTarget::Upstream{morv_ir::UpstreamRef{0}};
    p.set_headers = {HeaderOp::Set{"connection", Template::literal("")}};
    p.pass_request_body = true;
    p.http_version_11 = true;
    morv_ir::Location& loc = b.location(s, path, ContentHandler{p});
    loc.limits.proxy_connect_timeout_secs = 30;
    loc.limits.proxy_send_timeout_secs = 30;
    loc.limits.proxy_read_timeout_secs = 30;
    if (std::string_view(path) == "/limited/") loc.limits.client_max_body_size = 4;
  }
  return b.build();
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out.push_back(kDigits[static_cast<unsigned char>(c) >> 4]);
    out.push_back(kDigits[static_cast<unsigned char>(c) & 0xf]);
  }
  return out;
}

class UpstreamFramingTsan : public ::testing::Test {
 protected:
  // One request on a connection of its own, read until the server closes.
  std::string once(std::string_view request) const {
    morv_testing::RawClient client(front.port());
    client.send(request);
    return client.read_to_close();
  }
  std::string get(std::string_view path) const {
    return once("GET " + std::string(path) + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  }
  // The upstream answers with `answer` to a request of the client.
  std::string relayed(std::string_view answer) const { return get("/raw/" + hex(answer)); }
  // Whether the last upstream connection went back to the pool: the next request is then not
  // the first on its connection.
  bool reused() const {
    const std::string body = morv_testing::body_of(get("/raw/echo"));
    return body.find(" request 1\n") == std::string::npos;
  }

  TempDir dir;
  PyPeer upstream{dir, "raw.py", kRawBackend};
  Front front{raw_config(upstream.port)};
};

// How an upstream response head frames its body: a length or coding that cannot be read is a
// 502, and the connection it came on is never used again; one that can is followed exactly.
TEST_F(UpstreamFramingTsan, ResponseFramingIsReadExactly) {
  ASSERT_NE(upstream.port, 0);
  constexpr std::string_view kChunked = "5\r\nhello\r\n0\r\n\r\n";
  struct Row {
    std::string fields;
    std::string body;
    int status;  // 502: refused, and the connection is not reused
    bool reused;
  };
  const std::vector<Row> rows = {
      {"Content-Length: abc\r\n", "hello", 502, false},
      {"Content-Length: 5, 6\r\n", "hello", 502, false},
      {"Content-Length: +5\r\n", "hello", 502, false},
      {"Content-Length: 5,\r\n", "hello", 502, false},
      {"Content-Length: 99999999999999999999\r\n", "hello", 502, false},
      {"Content-Length: 5\r\nContent-Length: 6\r\n", "hello", 502, false},
      {"Content-Length: 5, 5\r\n", "hello", 200, true},
      {"Content-Length: 5\r\nContent-Length: 5\r\n", "hello", 200, true},
      {"Transfer-Encoding: xchunkedx\r\n", std::string(kChunked), 502, false},
      {"Transfer-Encoding: chunked, gzip\r\n", std::string(kChunked), 502, false},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", std::string(kChunked), 502,
       false},
      {"Transfer-Encoding: Chunked\r\n", std::string(kChunked), 200, true},
      // Close is a whole element of a connection field, not a part of a word.
      {"Connection: unclosed\r\nContent-Length: 5\r\n", "hello", 200, true},
      {"Connection: keep-alive, Close\r\nContent-Length: 5\r\n", "hello", 200, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fields);
    const std::string r = relayed("HTTP/1.1 200 OK\r\n" + row.fields + "\r\n" + row.body);
    ASSERT_EQ(morv_testing::status_of(r), row.status) << r;
    if (row.status == 200) {
      EXPECT_NE(r.find("hello"), std::string::npos) << r;
    }
    EXPECT_EQ(reused(), row.reused);
  }
}

// Chunk-size lines from an upstream are read by the rule a client's are: a line that rule refuses
// cuts the relayed body off before its data.
TEST_F(UpstreamFramingTsan, ChunkSizeLinesAreReadByTheClientRule) {
  ASSERT_NE(upstream.port, 0);
  struct Row {
    const char* size_line;
    bool whole;
  };
  const Row rows[] = {
      {"5", true},       {"5;name=value", true},
      {"5 ;name", true}, {"0000000000000005", true},
      {" 5", false},     {"\f5", false},
      {"\v5", false},    {"+5", false},
      {"5 ", false},     {"00000000000000005", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.size_line);
    const std::string r = relayed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                  std::string(row.size_line) + "\r\nhello\r\n0\r\n\r\n");
    if (row.whole) {
      EXPECT_EQ(morv_testing::status_of(r), 200) << r;
    }
    const bool whole = r.ends_with("\r\n0\r\n\r\n") && r.find("hello") != std::string::npos;
    EXPECT_EQ(whole, row.whole) << r;
  }
}

// Hop-by-hop fields and the fields a connection field names stay behind in both directions.
TEST_F(UpstreamFramingTsan, HopByHopFieldsStayBehind) {
  ASSERT_NE(upstream.port, 0);
  const std::string r = relayed(
      "HTTP/1.1 200 OK\r\nConnection: x-private\r\nX-Private: p\r\nKeep-Alive: timeout=5\r\n"
      "Proxy-Connection: keep-alive\r\nTE: trailers\r\nUpgrade: h2c\r\nX-Kept: k\r\n"
      "Content-Length: 5\r\n\r\nhello");
  ASSERT_EQ(morv_testing::status_of(r), 200) << r;
  const std::string head = r.substr(0, r.find("\r\n\r\n"));
  EXPECT_EQ(morv_testing::header_of(r, "x-kept"), "k") << head;
  for (const char* gone : {"x-private", "keep-alive", "proxy-connection", "te", "upgrade"}) {
    EXPECT_EQ(morv_testing::header_of(r, gone), std::nullopt) << gone << "\n" << head;
  }

  const std::string echo = morv_testing::body_of(
      once("GET /raw/echo HTTP/1.1\r\nHost: a\r\nConnection: close, X-Secret\r\nX-Secret: s\r\n"
           "Proxy-Connection: keep-alive\r\nKeep-Alive: 300\r\nX-Kept: k\r\n\r\n"));
  EXPECT_NE(echo.find("\r\nX-Kept: k"), std::string::npos) << echo;
  for (const char* gone : {"X-Secret", "Proxy-Connection", "Keep-Alive"}) {
    EXPECT_EQ(echo.find(gone), std::string::npos) << gone << "\n" << echo;
  }
}

// A Content-Length list of equal values is the length it names, for the early size check as for
// the request parser: the refusal comes before the client is asked for the body.
TEST_F(UpstreamFramingTsan, ListedRequestLengthsMeetTheSizeLimit) {
  ASSERT_NE(upstream.port, 0);
  for (const char* length : {"5", "5, 5", "5,5"}) {
    SCOPED_TRACE(length);
    const std::string r =
        once("POST /limited/x HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: " +
             std::string(length) + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(morv_testing::status_of(r), 413) << r;
  }
}

}  // namespace
}  // namespace morv_proxy::server::pipeline
