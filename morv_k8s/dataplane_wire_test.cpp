// The data plane between a client socket and scripted upstreams, where bytes that belong to one
// request or one user could reach another, or where a peer could not tell a whole answer from a
// cut one: the shared cache, pooled upstream connections, request bodies for HTTP/1.0 upstreams
// and the ends of TLS sessions on both sides.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "morv_core/event.hpp"
#include "morv_k8s/dataplane.hpp"
#include "testing/ir_builder.hpp"
#include "testing/pki.hpp"
#include "testing/process.hpp"
#include "testing/raw_client.hpp"
#include "testing/support/reserved_port.hpp"

namespace morv_k8s::dataplane {
namespace {

using morv_core::event::Capture;
using morv_core::event::Record;
using morv_testing::Child;
using morv_testing::TempDir;
using namespace std::chrono_literals;

// An upstream server scripted by its mode, plain or (given a certificate and key) TLS. It prints
// "port N" once listening and a line for each event a test waits on.
constexpr std::string_view kUpstream = R"PY(
import fcntl, socket, ssl, struct, sys, termios, threading, time
mode = sys.argv[1]
ctx = None
if len(sys.argv) > 3:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[2], sys.argv[3])
lock = threading.Lock()
counts = {}

def count(name):
    with lock:
        counts[name] = counts.get(name, 0) + 1
        n = counts[name]
    print(name, n, flush=True)
    return n

def read_request(conn, buf):
    while b"\r\n\r\n" not in buf:
        d = conn.recv(65536)
        if not d:
            return None, buf
        buf += d
    head, _, rest = buf.partition(b"\r\n\r\n")
    n = 0
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            n = int(v)
    while len(rest) < n:
        d = conn.recv(65536)
        if not d:
            return None, buf
        rest += d
    return (head.decode("latin-1"), rest[:n]), rest[n:]

def answer(body, extra=""):
    return ("HTTP/1.1 200 OK\r\n%sContent-Length: %d\r\n\r\n%s"
            % (extra, len(body), body)).encode()

def delivered(conn):
    # Waits until the peer's TCP has taken every byte sent: they are in its socket then.
    while True:
        left = struct.unpack("i", fcntl.ioctl(conn.fileno(), termios.TIOCOUTQ, b"\0" * 4))[0]
        if left == 0:
            return
        time.sleep(0.001)

def serve(conn):
    buf = b""
    served = 0
    while True:
        req, buf = read_request(conn, buf)
        if req is None:
            if mode == "idle":
                print("closed after", served, flush=True)
            return
        head, body = req
        line = head.split("\r\n")[0]
        method, path, version = line.split(" ")
        served += 1
        if mode == "cache":
            n = count("request")
            conn.sendall(answer("hello", "Cache-Control: max-age=60\r\n"
                                         "Set-Cookie: sid=session-%d\r\n" % n))
        elif mode == "stray":
            if method == "HEAD":
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n")
                time.sleep(0.03)
                conn.sendall(answer("POISON"))
                delivered(conn)
                print("poisoned", flush=True)
            else:
                conn.sendall(answer("fresh"))
        elif mode == "post":
            if method != "POST":
                print("get", path, flush=True)
                conn.sendall(answer("warm"))
                continue
            count("post " + path)
            if served == 1:
                conn.sendall(answer("posted"))
                continue
            # A connection that served before: the pooled one misbehaves, then closes.
            if path.endswith("/garbage"):
                conn.sendall(b"garbage\r\n\r\n")
            elif path.endswith("/partial"):
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Le")
            return
        elif mode == "idle":
            conn.sendall(answer("kept"))
        elif mode == "http10":
            framing = "chunked" if "transfer-encoding" in head.lower() else "length"
            ok = body == b"x" * len(body)
            text = "%s %d %s %s" % (version, len(body), framing, ok)
            conn.sendall(("HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n%s"
                          % (len(text), text)).encode())
            return
        elif mode == "untilclose":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\npart of a body")
            if path.endswith("/clean"):
                try:
                    conn.unwrap()
                except OSError:
                    pass
            return

def handle(raw):
    conn = raw
    try:
        if ctx:
            conn = ctx.wrap_socket(raw, server_side=True)
        serve(conn)
    except OSError:
        pass
    finally:
        conn.close()

srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", 0))
srv.listen(64)
print("port", srv.getsockname()[1], flush=True)
while True:
    c, _ = srv.accept()
    threading.Thread(target=handle, args=(c,), daemon=True).start()
)PY";

struct PyPeer {
  PyPeer(const TempDir& dir, std::string_view mode, std::vector<std::string> extra = {}) {
    const auto script = dir.write("upstream.py", kUpstream);
    std::vector<std::string> argv = {std::string(morv_testing::kPython), script.string(),
                                     std::string(mode)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    child.emplace(Child::spawn(argv));
    if (const auto line = child->wait_line("port ")) {
      port = static_cast<std::uint16_t>(std::stoi(*line));
    }
  }
  std::optional<Child> child;
  std::uint16_t port = 0;
};

bool wait_listening(const Capture& capture, std::uint16_t port) {
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  return capture.wait_for(
      [&](const Record& r) { return r.message == "listening" && r.field("addr") == addr; }, 20s);
}

// Upstream `id` named `name` with one endpoint on 127.0.0.1:port and a pool of idle connections.
void add_upstream(morv_testing::IrBuilder& b, std::uint32_t id, std::string name,
                  std::uint16_t port) {
  morv_ir::Upstream u;
  u.id = id;
  u.name = std::move(name);
  u.keepalive_idle = 8;
  u.endpoints.push_back({.addr = morv_ir::SocketAddr(morv_ir::IpAddr::v4(127, 0, 0, 1), port),
                         .weight = 1,
                         .max_fails = 0,
                         .fail_timeout_secs = 10});
  b.config().upstreams.push_back(std::move(u));
}

// A prefix location proxying to upstream `id`, keeping its upstream connections open; `tune`
// adjusts the proxy settings.
using Proxy = morv_ir::phase::ContentHandler::Proxy;
morv_ir::Location& proxy_to(morv_testing::IrBuilder& b, std::size_t server, std::string path,
                            std::uint32_t id, const std::function<void(Proxy&)>& tune = {}) {
  using morv_ir::phase::HeaderOp;
  Proxy p;
  p.target = morv_ir::phase::ProxyTarget::Upstream{morv_ir::UpstreamRef{id}};
  p.pass_request_body = true;
  p.http_version_11 = true;
  p.set_headers.push_back(HeaderOp::Set{"connection", morv_ir::var::Template::literal("")});
  if (tune) tune(p);
  morv_ir::Location& loc =
      b.location(server, std::move(path), morv_ir::phase::ContentHandler{std::move(p)});
  loc.limits.proxy_connect_timeout_secs = 30;
  loc.limits.proxy_send_timeout_secs = 30;
  loc.limits.proxy_read_timeout_secs = 30;
  return loc;
}

// A data plane serving one plain listener whose server gets its locations from `locations`.
struct Front {
  explicit Front(const std::function<void(morv_testing::IrBuilder&, std::size_t)>& locations) {
    morv_testing::IrBuilder b;
    const auto server = b.server({b.listener(port)}, {"a"});
    locations(b, server);
    EXPECT_TRUE(dp.apply(b.build()));
    EXPECT_TRUE(wait_listening(capture, port));
  }

  // One request on a connection of its own, read until the server closes.
  std::string once(std::string_view request) const {
    morv_testing::RawClient client(port);
    client.send(request);
    return client.read_to_close();
  }

  Capture capture;
  std::uint16_t port = morv_testing::reserved_port();
  Dataplane dp;
};

TEST(DataplaneWireTsan, ACachedAnswerNeverCarriesAnotherUsersCookie) {
  TempDir dir;
  PyPeer origin(dir, "cache");
  ASSERT_NE(origin.port, 0);
  Front front([&](morv_testing::IrBuilder& b, std::size_t server) {
    b.config().cache_zones.push_back(morv_ir::CacheZone{.name = "c",
                                                        .path = "/nonexistent/cache",
                                                        .size_bytes = 1u << 20,
                                                        .inactive_secs = 600,
                                                        .max_size_bytes = 1u << 20});
    add_upstream(b, 0, "origin", origin.port);
    morv_ir::CacheConfig cache;
    cache.zone = "c";
    cache.key = morv_ir::var::Template::literal("item");
    cache.valid = {{{200}, 600}};
    proxy_to(b, server, "/cache/", 0).cache = std::move(cache);
  });
  // Two users on connections of their own; the upstream gives each its own session.
  constexpr std::string_view kGet =
      "GET /cache/item HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  const std::string alice = front.once(kGet);
  const std::string bob = front.once(kGet);
  EXPECT_EQ(morv_testing::header_of(alice, "set-cookie"), "sid=session-1") << alice;
  EXPECT_EQ(morv_testing::header_of(bob, "set-cookie"), "sid=session-2") << bob;
  EXPECT_EQ(morv_testing::body_of(bob), "hello");
}

TEST(DataplaneWireTsan, AnIdleUpstreamConnectionClosesAfterItsKeepAliveTimeout) {
  TempDir dir;
  PyPeer upstream(dir, "idle");
  ASSERT_NE(upstream.port, 0);
  Front front([&](morv_testing::IrBuilder& b, std::size_t server) {
    add_upstream(b, 0, "app", upstream.port);
    b.config().upstreams[0].keepalive_timeout_ms = 100;
    proxy_to(b, server, "/", 0);
  });
  const std::string answer = front.once("GET /a HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(morv_testing::status_of(answer), 200) << answer;
  EXPECT_EQ(morv_testing::body_of(answer), "kept") << answer;
  // The connection was kept for later requests; with no request coming, the data plane closes
  // it, and the upstream sees the end after its one answer.
  EXPECT_TRUE(upstream.child->wait_output("closed after 1\n")) << upstream.child->output();
}

TEST(DataplaneWireTsan, BytesAnUpstreamSendsUnaskedNeverAnswerTheNextRequest) {
  TempDir dir;
  morv_testing::pki::Pki pki;
  const auto cert = pki.server("upstream", {"localhost"}, {"127.0.0.1"});
  PyPeer plain(dir, "stray");
  PyPeer secure(dir, "stray", {cert.cert.string(), cert.key.string()});
  ASSERT_NE(plain.port, 0);
  ASSERT_NE(secure.port, 0);
  Front front([&](morv_testing::IrBuilder& b, std::size_t server) {
    add_upstream(b, 0, "plain", plain.port);
    add_upstream(b, 1, "secure", secure.port);
    proxy_to(b, server, "/plain/", 0);
    proxy_to(b, server, "/secure/", 1, [](Proxy& p) { p.tls = morv_ir::UpstreamTls{}; });
  });
  struct Row {
    const char* prefix;
    PyPeer& peer;
  };
  for (const Row& row : {Row{"/plain/", plain}, Row{"/secure/", secure}}) {
    SCOPED_TRACE(row.prefix);
    // The answer to HEAD has no body; the upstream then sends a whole response of its own on the
    // connection the data plane keeps for later requests.
    const std::string head = front.once("HEAD " + std::string(row.prefix) +
                                        "a HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(morv_testing::status_of(head), 200) << head;
    ASSERT_TRUE(row.peer.child->wait_output("poisoned"));
    const std::string next = front.once("GET " + std::string(row.prefix) +
                                        "b HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(morv_testing::status_of(next), 200) << next;
    EXPECT_EQ(morv_testing::body_of(next), "fresh") << next;
  }
}

TEST(DataplaneWireTsan, APooledRequestTheUpstreamAnsweredIsNotSentAgain) {
  TempDir dir;
  PyPeer upstream(dir, "post");
  ASSERT_NE(upstream.port, 0);
  Front front([&](morv_testing::IrBuilder& b, std::size_t server) {
    add_upstream(b, 0, "app", upstream.port);
    proxy_to(b, server, "/post/", 0);
  });
  struct Row {
    const char* name;
    int status;
    // POSTs the upstream received.
    int posts;
  };
  const std::vector<Row> rows = {
      {"garbage", 502, 1},
      {"partial", 502, 1},
      // Closed before a byte of an answer: the keep-alive race, repaired on a fresh connection.
      {"silent", 200, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    morv_testing::RawClient client(front.port);
    // The first request leaves its upstream connection in the pool for the POST.
    client.send("GET /post/warm HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_EQ(client.read_responses(1).size(), 1u);
    const std::string path = std::string("/post/") + row.name;
    client.send("POST " + path + " HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\ndata");
    const auto answers = client.read_responses(1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(morv_testing::status_of(answers[0]), row.status) << answers[0];
    // The upstream's lines come in order: once the mark is out, every POST line is too.
    const std::string mark = std::string("/post/mark-") + row.name;
    client.send("GET " + mark + " HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_EQ(client.read_responses(1).size(), 1u);
    ASSERT_TRUE(upstream.child->wait_output("get " + mark));
    const std::string output = upstream.child->output();
    EXPECT_NE(output.find("post " + path + " " + std::to_string(row.posts) + "\n"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("post " + path + " " + std::to_string(row.posts + 1) + "\n"),
              std::string::npos)
        << output;
  }
}

std::string chunked(std::size_t total) {
  std::string out;
  constexpr std::size_t kChunk = 4000;
  for (std::size_t sent = 0; sent < total; sent += kChunk) {
    const std::size_t n = std::min(kChunk, total - sent);
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out += size;
    out.append(n, 'x');
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST(DataplaneWireTsan, AnHttp10UpstreamGetsBodiesOfUnknownLengthWithTheirLength) {
  TempDir dir;
  PyPeer upstream(dir, "http10");
  ASSERT_NE(upstream.port, 0);
  Front front([&](morv_testing::IrBuilder& b, std::size_t server) {
    add_upstream(b, 0, "old", upstream.port);
    proxy_to(b, server, "/old/", 0, [](Proxy& p) { p.http_version_11 = false; });
  });
  struct Row {
    std::size_t size;
    int status;
    std::string seen;
  };
  const std::vector<Row> rows = {
      {100000, 200, "HTTP/1.0 100000 length True"},
      {1048576, 200, "HTTP/1.0 1048576 length True"},
      {1048577, 413, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.size);
    const std::string answer = front.once(
        "POST /old/a HTTP/1.1\r\nHost: a\r\nConnection: close\r\nTransfer-Encoding: "
        "chunked\r\n\r\n" +
        chunked(row.size));
    EXPECT_EQ(morv_testing::status_of(answer), row.status) << answer.substr(0, 300);
    if (row.status == 200) {
      EXPECT_EQ(morv_testing::body_of(answer), row.seen);
    }
  }
}

TEST(DataplaneWireTsan, AnUntilCloseBodyOverTlsIsWholeOnlyWithCloseNotify) {
  TempDir dir;
  morv_testing::pki::Pki pki;
  const auto cert = pki.server("upstream", {"localhost"}, {"127.0.0.1"});
  PyPeer upstream(dir, "untilclose", {cert.cert.string(), cert.key.string()});
  ASSERT_NE(upstream.port, 0);
  Front front([&](morv_testing::IrBuilder& b, std::size_t server) {
    add_upstream(b, 0, "secure", upstream.port);
    proxy_to(b, server, "/body/", 0, [](Proxy& p) { p.tls = morv_ir::UpstreamTls{}; });
  });
  struct Row {
    const char* path;
    bool whole;
  };
  for (const Row& row : {Row{"/body/clean", true}, Row{"/body/cut", false}}) {
    SCOPED_TRACE(row.path);
    const std::string answer = front.once("GET " + std::string(row.path) +
                                          " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(morv_testing::status_of(answer), 200) << answer;
    EXPECT_NE(answer.find("part of a body"), std::string::npos) << answer;
    // The client's chunked answer ends with its last chunk only when the body was whole.
    EXPECT_EQ(answer.ends_with("\r\n0\r\n\r\n"), row.whole) << answer;
  }
}

// A TLS client that sends its request (hex), reads until the server ends the connection and
// says how it ended: "clean" after close_notify, "truncated" without it.
constexpr std::string_view kTlsClient = R"PY(
import socket, ssl, sys
port, alpn, request = int(sys.argv[1]), sys.argv[2], bytes.fromhex(sys.argv[3])
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
# An end of stream without close_notify must show, not pass for a clean end.
ctx.options &= ~getattr(ssl, "OP_IGNORE_UNEXPECTED_EOF", 0)
if alpn:
    ctx.set_alpn_protocols([alpn])
raw = socket.create_connection(("127.0.0.1", port), timeout=30)
s = ctx.wrap_socket(raw, suppress_ragged_eofs=False)
s.sendall(request)
got = b""
end = "clean"
try:
    while True:
        d = s.recv(65536)
        if not d:
            break
        got += d
except ssl.SSLError as e:
    end = "truncated" if isinstance(e, ssl.SSLEOFError) or "UNEXPECTED_EOF" in str(e) else "failed"
except ConnectionResetError:
    end = "reset"
print(end, len(got), flush=True)
)PY";

// A TLS listener offering h2 and http/1.1, with a session cache and short keep-alive limits.
struct TlsFront {
  TlsFront() {
    morv_ir::TlsConfig tls;
    tls.certificates = {{cert.cert.string(), cert.key.string()}};
    tls.alpn = {"h2", "http/1.1"};
    tls.session_cache_capacity = 64;
    tls.session_timeout_secs = 300;
    morv_testing::IrBuilder b;
    b.globals().keepalive_requests = 2;
    b.globals().keepalive_timeout_secs = 1;
    const auto listener = b.listener(port, tls);
    b.config().listeners[listener].protocols.h2 = true;
    b.returns(b.server({listener}, {"a"}), "/", 200, "hello");
    EXPECT_TRUE(dp.apply(b.build()));
    EXPECT_TRUE(wait_listening(capture, port));
  }

  morv_testing::pki::Pki pki;
  morv_testing::pki::Material cert = pki.server("server", {"localhost"}, {"127.0.0.1"});
  Capture capture;
  std::uint16_t port = morv_testing::reserved_port();
  Dataplane dp;
};

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out.push_back(kDigits[static_cast<unsigned char>(c) >> 4]);
    out.push_back(kDigits[static_cast<unsigned char>(c) & 15]);
  }
  return out;
}

TEST(DataplaneWireTsan, EveryOrderlyCloseOfATlsConnectionSendsCloseNotify) {
  TempDir dir;
  TlsFront front;
  const auto client = dir.write("client.py", kTlsClient);
  constexpr std::string_view kGet = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  // The connection preface and an empty SETTINGS frame.
  const std::string h2_preface =
      std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9);
  struct Row {
    const char* name;
    const char* alpn;
    std::string request;
  };
  const std::vector<Row> rows = {
      {"connection: close", "http/1.1", "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"},
      {"keep-alive request limit", "http/1.1", std::string(kGet) + std::string(kGet)},
      {"idle timeout", "http/1.1", std::string(kGet)},
      {"refused head, lingering close", "http/1.1", "NOT HTTP\r\n\r\n"},
      {"HTTP/2 GOAWAY after the idle timeout", "h2", h2_preface},
  };
  for (const Row& row : rows) {
    const auto r = morv_testing::run({std::string(morv_testing::kPython), client.string(),
                                      std::to_string(front.port), row.alpn, hex(row.request)});
    EXPECT_EQ(r.status, 0) << row.name << "\n" << r.output;
    EXPECT_TRUE(r.output.starts_with("clean ")) << row.name << "\n" << r.output;
  }
}

TEST(DataplaneWireTsan, TlsSessionsResumeFromTheSessionCache) {
  TempDir dir;
  TlsFront front;
  const std::string connect = "127.0.0.1:" + std::to_string(front.port);
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(version);
    const auto session = (dir.path() / (std::string("session") + version)).string();
    const auto s_client = [&](std::string_view sess_flag) {
      Child c = Child::spawn({"openssl", "s_client", "-connect", connect, version, "-ign_eof",
                              std::string(sess_flag), session},
                             {.stdin_pipe = true});
      c.write_stdin("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
      c.close_stdin();
      EXPECT_TRUE(c.wait(30s).has_value());
      return c.output();
    };
    const std::string first = s_client("-sess_out");
    EXPECT_NE(first.find("\r\n\r\nhello"), std::string::npos) << first;
    EXPECT_NE(first.find("New, TLS"), std::string::npos) << first;
    const std::string second = s_client("-sess_in");
    EXPECT_NE(second.find("\r\n\r\nhello"), std::string::npos) << second;
    EXPECT_NE(second.find("Reused, TLS"), std::string::npos) << second;
  }
}

// A client that makes one request, reads its answer, then sends the pieces given (hex), each in
// a write of its own, and prints the status line and body of every answer, the first one and
// `count` more.
constexpr std::string_view kPiecesClient = R"PY(
import socket, ssl, sys
port, secure, count = int(sys.argv[1]), sys.argv[2] == "tls", int(sys.argv[3])
pieces = [bytes.fromhex(p) for p in sys.argv[4:]]
s = socket.create_connection(("127.0.0.1", port), timeout=30)
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
if secure:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["http/1.1"])
    s = ctx.wrap_socket(s)
buf = b""

def more():
    global buf
    d = s.recv(65536)
    if not d:
        print("closed after", repr(buf), flush=True)
        sys.exit(1)
    buf += d

def answer():
    global buf
    while b"\r\n\r\n" not in buf:
        more()
    head, _, buf = buf.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(buf) < length:
        more()
    body, buf = buf[:length], buf[length:]
    return (lines[0] + b" " + body).decode()

s.sendall(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
print(answer(), flush=True)
for piece in pieces:
    s.sendall(piece)
for _ in range(count):
    print(answer(), flush=True)
)PY";

// A plain and a TLS listener of the server "a", whose routes (and settings) `routes` adds given the
// builder and the server; the TLS listener offers `alpn`, and HTTP/2 when `h2`.
struct PlainAndTlsFront {
  template <class Routes>
  PlainAndTlsFront(std::vector<std::string> alpn, bool h2, Routes&& routes) {
    morv_ir::TlsConfig tls;
    tls.certificates = {{cert.cert.string(), cert.key.string()}};
    tls.alpn = std::move(alpn);
    morv_testing::IrBuilder b;
    const auto tls_listener = b.listener(tls_port, tls);
    if (h2) b.config().listeners[tls_listener].protocols.h2 = true;
    routes(b, b.server({b.listener(plain_port), tls_listener}, {"a"}));
    EXPECT_TRUE(dp.apply(b.build()));
    EXPECT_TRUE(wait_listening(capture, plain_port));
    EXPECT_TRUE(wait_listening(capture, tls_port));
  }

  std::uint16_t port(std::string_view mode) const { return mode == "tls" ? tls_port : plain_port; }

  morv_testing::pki::Pki pki;
  morv_testing::pki::Material cert = pki.server("server", {"localhost"}, {"127.0.0.1"});
  Capture capture;
  std::uint16_t plain_port = morv_testing::reserved_port();
  std::uint16_t tls_port = morv_testing::reserved_port();
  Dataplane dp;
};

// Both listeners answer "hello" on /.
auto hello_route() {
  return [](morv_testing::IrBuilder& b, auto server) { b.returns(server, "/", 200, "hello"); };
}

// A kept-alive connection gives its read buffer back while it waits for the next request and
// takes it again when bytes come: whatever pieces the next request comes in, over a plain or a
// TLS connection, it is read whole and answered, and so are the requests that follow it.
TEST(DataplaneWireTsan, ARequestOnAnIdleKeptAliveConnectionIsReadInWhateverPiecesItComes) {
  TempDir dir;
  const PlainAndTlsFront front({"http/1.1"}, false, hello_route());
  const auto client = dir.write("client.py", kPiecesClient);

  const std::string get = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  // Longer than what a waiting TLS connection reads first, and than a first segment.
  const std::string long_get =
      "GET / HTTP/1.1\r\nHost: a\r\nX-Pad: " + std::string(3000, 'p') + "\r\n\r\n";
  struct Row {
    const char* name;
    std::vector<std::string> pieces;
    int answers;
  };
  const std::vector<Row> rows = {
      {"one write", {get}, 1},
      {"one byte, then the rest", {get.substr(0, 1), get.substr(1)}, 1},
      {"cut inside lines and between them",
       {"GET / HT", "TP/1.1\r\nHo", "st: a\r\n", "\r\n"},
       1},
      {"a long head in three pieces",
       {long_get.substr(0, 500), long_get.substr(500, 1500), long_get.substr(2000)},
       1},
      {"a long head in one write", {long_get}, 1},
      {"two requests in one write", {get + get}, 2},
      {"a request and the start of the next", {get + "GET / HT", "TP/1.1\r\nHost: a\r\n\r\n"}, 2},
  };
  for (const char* mode : {"plain", "tls"}) {
    const std::uint16_t port = front.port(mode);
    for (const Row& row : rows) {
      std::vector<std::string> argv = {std::string(morv_testing::kPython), client.string(),
                                       std::to_string(port), mode, std::to_string(row.answers)};
      for (const std::string& piece : row.pieces) argv.push_back(hex(piece));
      const auto r = morv_testing::run(argv);
      std::string expected;
      for (int i = 0; i <= row.answers; ++i) expected += "HTTP/1.1 200 OK hello\n";
      EXPECT_EQ(r.status, 0) << mode << ", " << row.name << "\n" << r.output;
      EXPECT_EQ(r.output, expected) << mode << ", " << row.name;
    }
  }
}

// An HTTP/2 client, h2c with prior knowledge or h2 over TLS, that has one GET answered, so that
// the connection has nothing left to do and gives back what it holds for streams and reads, then
// sends in one write what its arguments ask for, and prints the status and body of each answer:
//   get:PAD        a GET with a field of PAD bytes
//   split:PAD      the same with its header block cut over a HEADERS and two CONTINUATION frames
//   burst:N:PAD    N GETs with a field of PAD bytes each
//   post:LENGTH    a POST whose body of LENGTH bytes follows in DATA frames of 16384 bytes
//   window         a WINDOW_UPDATE of the connection's window
constexpr std::string_view kH2AfterIdleClient = R"PY(
import socket, ssl, struct, sys
port, secure = int(sys.argv[1]), sys.argv[2] == "tls"
s = socket.create_connection(("127.0.0.1", port), timeout=30)
if secure:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["h2"])
    s = ctx.wrap_socket(s)
    if s.selected_alpn_protocol() != "h2":
        print("no h2", flush=True)
        sys.exit(1)

def frame(kind, flags, stream, payload=b""):
    head = struct.pack(">I", len(payload))[1:] + bytes([kind, flags])
    return head + struct.pack(">I", stream) + payload

def integer(v):
    if v < 127:
        return bytes([v])
    out, v = [127], v - 127
    while v >= 128:
        out.append((v & 127) | 128)
        v >>= 7
    return bytes(out + [v])

def field(name, value):
    return b"\x00" + integer(len(name)) + name + integer(len(value)) + value

def block(method, pad, extra=b""):
    return (field(b":method", method) + field(b":scheme", b"https" if secure else b"http") +
            field(b":path", b"/") + field(b":authority", b"a") +
            (field(b"x-pad", b"p" * pad) if pad else b"") + extra)

next_id = 1
def stream():
    global next_id
    next_id += 2
    return next_id - 2

def plan(word):
    kind, *args = word.split(":")
    args = [int(a) for a in args]
    if kind == "get":
        sid = stream()
        return frame(1, 5, sid, block(b"GET", args[0])), [sid]
    if kind == "split":
        sid, b = stream(), block(b"GET", args[0])
        third = len(b) // 3
        return (frame(1, 1, sid, b[:third]) + frame(9, 0, sid, b[third:2 * third]) +
                frame(9, 4, sid, b[2 * third:])), [sid]
    if kind == "burst":
        out, ids = b"", []
        for _ in range(args[0]):
            sid = stream()
            out += frame(1, 5, sid, block(b"GET", args[1]))
            ids.append(sid)
        return out, ids
    if kind == "post":
        sid, length = stream(), args[0]
        out = frame(1, 4, sid, block(b"POST", 0, field(b"content-length", str(length).encode())))
        while length > 0:
            n = min(length, 16384)
            length -= n
            out += frame(0, 1 if length == 0 else 0, sid, b"b" * n)
        return out, [sid]
    if kind == "window":
        return frame(8, 0, 0, struct.pack(">I", 65536)), []
    raise SystemExit("unknown " + word)

buf = b""
def next_frame():
    global buf
    while len(buf) < 9 or len(buf) < 9 + int.from_bytes(buf[:3], "big"):
        d = s.recv(65536)
        if not d:
            print("closed", flush=True)
            sys.exit(1)
        buf += d
    n = 9 + int.from_bytes(buf[:3], "big")
    f, buf = buf[:n], buf[n:]
    return f[3], f[4], int.from_bytes(f[5:9], "big") & 0x7FFFFFFF, f[9:]

def answers(ids):
    status, body, left = {}, {}, set(ids)
    while left:
        kind, flags, sid, payload = next_frame()
        if kind == 4 and not flags & 1:
            s.sendall(frame(4, 1, 0))
        elif kind == 7 or (kind == 3 and payload != b"\0\0\0\0"):
            # A stream answered before its body was all sent is reset with NO_ERROR; anything
            # else ends the test.
            print("ended by frame", kind, "on", sid, payload.hex(), flush=True)
            sys.exit(1)
        elif kind == 1 and sid in left:
            # The server sends :status 200 as the static table's entry.
            status[sid] = "200" if payload[:1] == b"\x88" else payload.hex()
        elif kind == 0 and sid in left:
            body[sid] = body.get(sid, b"") + payload
        if sid in left and kind in (0, 1) and flags & 1:
            left.discard(sid)
    for sid in ids:
        print(status.get(sid), body.get(sid, b"").decode(), flush=True)

s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0) + frame(1, 5, 1, block(b"GET", 0)))
stream()
answers([1])
out, ids = b"", []
for word in sys.argv[3:]:
    more, more_ids = plan(word)
    out += more
    ids += more_ids
s.sendall(out)
answers(ids)
)PY";

// After its answers an HTTP/2 connection gives back its read buffer, its output batch and what it
// kept for its streams; whatever the client sends next must be served as on a busy connection:
// header blocks larger than the room an idle connection reads into, bursts of streams, bodies
// that take many reads, window updates.
TEST(DataplaneWireTsan, AnHttp2ConnectionThatWentIdleServesWhateverComesNext) {
  TempDir dir;
  const PlainAndTlsFront front({"h2", "http/1.1"}, true, hello_route());
  const auto client = dir.write("client.py", kH2AfterIdleClient);

  struct Row {
    const char* name;
    std::vector<std::string> plan;
    int answers;
  };
  const std::vector<Row> rows = {
      {"a header block of 12000 bytes", {"get:12000"}, 1},
      {"a header block over CONTINUATION frames", {"split:12000"}, 1},
      {"a burst of streams", {"burst:40:300"}, 40},
      {"a body of many reads", {"post:200000", "get:0"}, 2},
      {"a window update and a request", {"window", "get:0"}, 1},
      {"all of it at once", {"window", "burst:3:5000", "post:70000", "split:9000", "get:0"}, 6},
  };
  for (const char* mode : {"plain", "tls"}) {
    const std::uint16_t port = front.port(mode);
    for (const Row& row : rows) {
      std::vector<std::string> argv = {std::string(morv_testing::kPython), client.string(),
                                       std::to_string(port), mode};
      argv.insert(argv.end(), row.plan.begin(), row.plan.end());
      const auto r = morv_testing::run(argv);
      std::string expected;
      for (int i = 0; i <= row.answers; ++i) expected += "200 hello\n";
      EXPECT_EQ(r.status, 0) << mode << ", " << row.name << "\n" << r.output;
      EXPECT_EQ(r.output, expected) << mode << ", " << row.name;
    }
  }
}

// More than the client's socket and the server's together hold of a response nobody reads.
constexpr std::size_t kBigBody = 16u << 20;

// Both listeners answer "hello" on / and a big body on /big, with the send timeout given.
PlainAndTlsFront records_front(std::uint64_t send_timeout_secs = 60) {
  return PlainAndTlsFront({"http/1.1"}, false,
                          [&](morv_testing::IrBuilder& b, auto server) {
                            b.globals().keepalive_timeout_secs = 300;
                            b.globals().send_timeout_secs = send_timeout_secs;
                            b.returns(server, "/", 200, "hello", true);
                            b.returns(server, "/big", 200, std::string(kBigBody, 'b'), true);
                          });
}

// A client that runs its TLS session over memory and puts every byte it sends, the handshake's
// and the requests', in a TCP segment of its own; it makes the requests given (hex) one after
// the other on the connection and prints the status line and body of each answer.
constexpr std::string_view kSegmentsClient = R"PY(
import socket, ssl, sys, time
port = int(sys.argv[1])
requests = [bytes.fromhex(r) for r in sys.argv[2:]]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
s = socket.create_connection(("127.0.0.1", port), timeout=30)
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
into, out = ssl.MemoryBIO(), ssl.MemoryBIO()
tls = ctx.wrap_bio(into, out)

def send_out():
    for b in out.read():
        s.send(bytes([b]))
        # Apart, so that the server's reads find a record in as many pieces as can be.
        time.sleep(0.0005)

def receive():
    d = s.recv(65536)
    if not d:
        print("closed", flush=True)
        sys.exit(1)
    into.write(d)

while True:
    try:
        tls.do_handshake()
        break
    except ssl.SSLWantReadError:
        send_out()
        receive()
send_out()
buf = b""
for request in requests:
    tls.write(request)
    send_out()
    while b"\r\n\r\n" not in buf or len(buf.partition(b"\r\n\r\n")[2]) < 5:
        try:
            buf += tls.read(65536)
        except ssl.SSLWantReadError:
            send_out()
            receive()
    head, _, rest = buf.partition(b"\r\n\r\n")
    print((head.split(b"\r\n")[0] + b" " + rest[:5]).decode(), flush=True)
    buf = rest[5:]
)PY";

// What a client may do to the records of its session leaves the session whole: it may send
// every byte in a segment of its own, and ask for new keys in the middle of the connection, after
// which the server's answers come under its new keys too.
TEST(DataplaneWireTsan, ATlsSessionStaysWholeWhateverTheClientDoesWithItsRecords) {
  TempDir dir;
  const PlainAndTlsFront front = records_front();
  const std::string get = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  {
    SCOPED_TRACE("one byte per segment");
    const auto client = dir.write("segments.py", kSegmentsClient);
    const auto r = morv_testing::run({std::string(morv_testing::kPython), client.string(),
                                      std::to_string(front.tls_port), hex(get), hex(get)});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "HTTP/1.1 200 OK hello\nHTTP/1.1 200 OK hello\n");
  }
  for (const char* update : {"K", "k"}) {
    // K asks the server to update its keys as well, k does not.
    SCOPED_TRACE(update);
    Child c = Child::spawn({"openssl", "s_client", "-connect",
                            "127.0.0.1:" + std::to_string(front.tls_port), "-tls1_3"},
                           {.stdin_pipe = true});
    c.write_stdin(get);
    ASSERT_TRUE(c.wait_output("\r\n\r\nhello")) << c.output();
    const std::size_t before = c.output().size();
    c.write_stdin(std::string(update) + "\n");
    ASSERT_TRUE(c.wait_output_after(before, {"KEYUPDATE"})) << c.output();
    const std::size_t updated = c.output().size();
    c.write_stdin("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(c.wait_output_after(updated, {"\r\n\r\nhello"})) << c.output();
    c.close_stdin();
    EXPECT_TRUE(c.wait(30s).has_value());
  }
}

// A client that asks for the big body (over TLS or not), sends a little more behind its request
// and then reads nothing: it prints "cut" once the server has ended the connection.
constexpr std::string_view kStalledClient = R"PY(
import select, socket, ssl, sys
port, secure = int(sys.argv[1]), sys.argv[2] == "tls"
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.settimeout(30)
s.connect(("127.0.0.1", port))
if secure:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["http/1.1"])
    s = ctx.wrap_socket(s)
# Bytes the server does not read while it answers: it resets the connection when it drops it,
# which shows here without reading the answer.
s.sendall(b"GET /big HTTP/1.1\r\nHost: a\r\n\r\n" + b"x" * 32768)
p = select.poll()
p.register(s.fileno(), 0)
events = p.poll(60000)
print("cut" if events else "held", flush=True)
)PY";

// A client that stops reading a response loses its connection after the send timeout, over TLS
// as over plain TCP.
TEST(DataplaneWireTsan, AClientThatStopsReadingIsCutAfterTheSendTimeout) {
  TempDir dir;
  const PlainAndTlsFront front = records_front(1);
  const auto client = dir.write("stalled.py", kStalledClient);
  for (const char* mode : {"plain", "tls"}) {
    SCOPED_TRACE(mode);
    const std::uint16_t port = front.port(mode);
    const auto r = morv_testing::run(
        {std::string(morv_testing::kPython), client.string(), std::to_string(port), mode});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "cut\n");
  }
}

}  // namespace
}  // namespace morv_k8s::dataplane
