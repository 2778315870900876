// Pooled upstream connections as a client meets them: a raw client in front of the HTTP/1
// connection and the request flow, on their own thread as a generation runs, and a scripted
// upstream behind that the test tells what to do with a connection while it waits in the pool.
// A connection the upstream wrote to or closed while it was idle never carries the next request,
// and one it left alone always does.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "testing/ir_builder.hpp"
#include "testing/process.hpp"
#include "testing/raw_client.hpp"
#include "testing/support/proxy_front_test_support.hpp"

namespace morv_proxy::upstream {

using namespace morv_proxy::http;
using namespace morv_proxy::server;
namespace {

using morv_testing::Child;
using morv_testing::TempDir;
using test_support::Front;

// Answers each request with "conn C request N", C numbering connections in the order they came
// and N the requests on one. A target ending in "/close-after" is answered and then the upstream
// ends its sending side at once. Lines on standard input act on an idle connection: "stray C"
// sends a whole unasked response on it, "close C" ends its sending side. The connection stays
// open for reading after its sending side ended, so that a request sent on it shows up as
// "late C". Each action is reported once the proxy's side has taken every byte of it.
constexpr std::string_view kIdleUpstream = R"PY(
import fcntl, itertools, socket, struct, sys, termios, threading, time
lock = threading.Lock()
conns = {}
ended = set()
ids = itertools.count(1)

def delivered(conn):
    # Waits until the peer's TCP has acknowledged every byte and the close, if one was sent.
    while struct.unpack("i", fcntl.ioctl(conn.fileno(), termios.TIOCOUTQ, b"\0" * 4))[0]:
        time.sleep(0.001)

def serve(conn, cid):
    buf = b""
    served = 0
    while True:
        while b"\r\n\r\n" not in buf:
            try:
                d = conn.recv(65536)
            except OSError:
                d = b""
            if not d:
                return
            buf += d
        head, _, buf = buf.partition(b"\r\n\r\n")
        with lock:
            late = cid in ended
        if late:
            print("late", cid, flush=True)
            conn.close()
            return
        served += 1
        body = b"conn %d request %d" % (cid, served)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
        if head.split(b" ")[1].endswith(b"/close-after"):
            with lock:
                ended.add(cid)
            conn.shutdown(socket.SHUT_WR)
            delivered(conn)
            print("closed", cid, flush=True)

def control():
    while True:
        line = sys.stdin.readline()
        if not line:
            return
        action, cid = line.split()
        with lock:
            conn = conns[int(cid)]
            if action == "close":
                ended.add(int(cid))
        if action == "stray":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nSTALE")
        else:
            conn.shutdown(socket.SHUT_WR)
        delivered(conn)
        print("done", action, cid, flush=True)

threading.Thread(target=control, daemon=True).start()
srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen(64)
print("port", srv.getsockname()[1], flush=True)
while True:
    c, _ = srv.accept()
    cid = next(ids)
    with lock:
        conns[cid] = c
    threading.Thread(target=serve, args=(c, cid), daemon=True).start()
)PY";

// "/pool/" proxies to the scripted upstream, keeping idle connections.
std::shared_ptr<const morv_ir::IrConfig> pooled_proxy_config(std::uint16_t port) {
  using morv_ir::phase::ContentHandler;
  using morv_ir::phase::HeaderOp;
  morv_testing::IrBuilder b;
  const auto s = b.server({b.listener(8080)}, {"a"});
  b.loopback_upstream(0, "scripted", port, /*max_fails=*/0);
  ContentHandler::Proxy p;
  p.target = morv_ir::phase::ProxyTarget::Upstream{morv_ir::UpstreamRef{0}};
  p.set_headers = {HeaderOp::Set{"connection", morv_ir::var::Template::literal("")}};
  p.http_version_11 = true;
  morv_ir::Location& loc = b.location(s, "/pool/", ContentHandler{p});
  loc.limits.proxy_connect_timeout_secs = 30;
  loc.limits.proxy_send_timeout_secs = 30;
  loc.limits.proxy_read_timeout_secs = 30;
  return b.build();
}

// The scripted upstream and the server in front of it.
struct PoolRig {
  PoolRig()
      : upstream(Child::spawn(
            {std::string(morv_testing::kPython), dir.write("upstream.py", kIdleUpstream).string()},
            {.stdin_pipe = true})) {
    if (const auto line = upstream.wait_line("port ")) {
      front.emplace(pooled_proxy_config(static_cast<std::uint16_t>(std::stoi(*line))));
    }
  }

  // One request on a client connection of its own.
  std::string get(std::string_view path) const {
    morv_testing::RawClient client(front->port());
    client.send("GET " + std::string(path) + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    return client.read_to_close();
  }

  TempDir dir;
  Child upstream;
  std::optional<Front> front;
};

// The upstream connection a response came on, or 0 when its body names none.
int upstream_conn_of(const std::string& response) {
  const std::string body = morv_testing::body_of(response);
  int conn = 0;
  int request = 0;
  if (std::sscanf(body.c_str(), "conn %d request %d", &conn, &request) != 2) return 0;
  return conn;
}

// Two requests leave an upstream connection in the pool that has served before and was found
// clean, the upstream may then act on it, and the next request shows whether the proxy took it
// again.
TEST(PooledUpstreamTsan, IdleConnectionsTheUpstreamTouchedAreNeverUsedAgain) {
  struct Row {
    const char* name;
    // The first request's path below "/pool/".
    const char* first;
    // What the upstream does with the idle connection before the second request, if anything.
    const char* action;
    bool reused;
  };
  const Row rows[] = {
      {"left alone", "a", nullptr, true},
      {"unasked response while idle", "a", "stray", false},
      {"sending side ended while idle", "a", "close", false},
      {"sending side ended right after the answer", "close-after", nullptr, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PoolRig rig;
    ASSERT_TRUE(rig.front);
    Child& upstream = rig.upstream;
    const int conn = upstream_conn_of(rig.get("/pool/warm"));
    ASSERT_NE(conn, 0);
    const std::string first = rig.get(std::string("/pool/") + row.first);
    ASSERT_EQ(morv_testing::status_of(first), 200) << first;
    ASSERT_EQ(upstream_conn_of(first), conn) << first;
    const std::string id = std::to_string(conn);
    if (row.action != nullptr) {
      upstream.write_stdin(std::string(row.action) + " " + id + "\n");
      ASSERT_TRUE(upstream.wait_output(std::string("done ") + row.action + " " + id + "\n"));
    } else if (!row.reused) {
      ASSERT_TRUE(upstream.wait_output("closed " + id + "\n"));
    }

    const std::string second = rig.get("/pool/b");
    EXPECT_EQ(morv_testing::status_of(second), 200) << second;
    EXPECT_EQ(second.find("STALE"), std::string::npos) << second;
    EXPECT_EQ(upstream_conn_of(second) == conn, row.reused) << second;
    EXPECT_EQ(upstream.output().find("late " + id + "\n"), std::string::npos) << upstream.output();
  }
}

// Sequential requests share one upstream connection, each answered by its own response.
TEST(PooledUpstreamTsan, SequentialRequestsShareOneConnection) {
  PoolRig rig;
  ASSERT_TRUE(rig.front);
  const int conn = upstream_conn_of(rig.get("/pool/0"));
  ASSERT_NE(conn, 0);
  for (int i = 2; i <= 20; ++i) {
    const std::string r = rig.get("/pool/" + std::to_string(i));
    EXPECT_EQ(morv_testing::body_of(r),
              "conn " + std::to_string(conn) + " request " + std::to_string(i))
        << r;
  }
}

}  // namespace
}  // namespace morv_proxy::upstream
