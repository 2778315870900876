// The data plane between clients that misbehave or give up and scripted upstreams: what a HEAD
// answer announces, which configuration routes a kept-alive connection, what the access log
// records, which Host values are taken, which fields reach an upstream, when a request is sent
// twice, whose fault a broken upload is, and what a vanished client still holds.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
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
using morv_ir::phase::ContentHandler;
using morv_ir::phase::HeaderOp;
using morv_ir::var::Intrinsic;
using morv_ir::var::Template;
using morv_testing::Child;
using morv_testing::TempDir;
using namespace std::chrono_literals;

// A backend that answers by the path's first segment; it prints "port N" once listening and a
// line for each event a test waits on. Its name (argv[1]) is the body of the plain answers.
constexpr std::string_view kBackendScript = R"PY(
import socket, sys, threading, time
name = sys.argv[1]
lock = threading.Lock()
counts = {}

def count(key):
    with lock:
        counts[key] = counts.get(key, 0) + 1
        n = counts[key]
    print(key, n, flush=True)

def read_head(conn, buf):
    while b"\r\n\r\n" not in buf:
        d = conn.recv(65536)
        if not d:
            return None, buf
        buf += d
    head, _, rest = buf.partition(b"\r\n\r\n")
    return head.decode("latin-1"), rest

def length_of(head):
    for line in head.split("\r\n")[1:]:
        k, _, v = line.partition(":")
        if k.strip().lower() == "content-length":
            return int(v)
    return 0

def answer(body, extra=""):
    return ("HTTP/1.1 200 OK\r\n%sContent-Length: %d\r\n\r\n" % (extra, len(body))).encode() + body

def serve(conn):
    buf = b""
    while True:
        head, buf = read_head(conn, buf)
        if head is None:
            return
        method, path, _ = head.split("\r\n")[0].split(" ")
        kind = path.split("/")[1]
        if kind == "up":
            print("started", path, flush=True)
        n = length_of(head)
        while len(buf) < n:
            d = conn.recv(65536)
            if not d:
                print("cut", path, len(buf), flush=True)
                return
            buf += d
        body, buf = buf[:n], buf[n:]
        if kind == "len":
            if method == "HEAD":
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n")
            else:
                conn.sendall(answer(b"x" * 1234))
        elif kind == "chunked":
            conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
            if method != "HEAD":
                conn.sendall(b"5\r\nhello\r\n0\r\n\r\n")
        elif kind == "echo":
            conn.sendall(answer(head.encode("latin-1")))
        elif kind == "hold" and method == "POST":
            # Works on the request for a while, then drops the connection without a byte.
            count("post " + path)
            time.sleep(0.5)
            return
        elif kind == "slow":
            print("waiting", path, flush=True)
            while conn.recv(65536):
                pass
            print("freed", path, flush=True)
            return
        else:
            conn.sendall(answer(name.encode()))

def handle(conn):
    try:
        serve(conn)
    except OSError:
        pass
    finally:
        conn.close()

srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", 0))
srv.listen(128)
print("port", srv.getsockname()[1], flush=True)
while True:
    c, _ = srv.accept()
    threading.Thread(target=handle, args=(c,), daemon=True).start()
)PY";

// Runs kBackendScript in a child process and learns the port the kernel gave it. The constructor
// returns once the script has printed its port line, so a test can build its configuration from
// `port` straight away. Two backends in one directory write the same script text to the same path,
// so the second write changes nothing for the first; they differ only in the name passed as
// argument.
struct Backend {
  Backend(const TempDir& dir, std::string name) {
    const auto script = dir.write("backend.py", kBackendScript);
    child.emplace(
        Child::spawn({std::string(morv_testing::kPython), script.string(), std::move(name)}));
    // std::stoi reads the text handed back for the "port " line, so that text has to begin with
    // the number. Without such a line `port` keeps its 0.
    if (const auto line = child->wait_line("port ")) {
      port = static_cast<std::uint16_t>(std::stoi(*line));
    }
  }
  std::optional<Child> child;
  // Stays 0 when the script did not come up. The tests assert on that before they build a Gate,
  // since an endpoint on port 0 would only show up later as a puzzling 502.
  std::uint16_t port = 0;
};

// With max_fails at 1 and a 30 s fail timeout, one failure counted against an endpoint is enough
// to take it out for the rest of a short test. The test of clients that give up relies on this: a
// single wrong count upsets its even split.
morv_ir::Endpoint endpoint_on(std::uint16_t port) {
  return {.addr = morv_ir::SocketAddr(morv_ir::IpAddr::v4(127, 0, 0, 1), port),
          .weight = 1,
          .max_fails = 1,
          .fail_timeout_secs = 30};
}

// Upstream `id` over the backends' ports, keeping idle connections.
void backends_upstream(morv_testing::IrBuilder& b, std::uint32_t id,
                       std::vector<std::uint16_t> ports) {
  // The id is what proxied() and the FastCGI location put into their UpstreamRef. The tests here
  // add one upstream per configuration, with id 0, so id and position in the list agree; a test
  // with several upstreams should keep them in step.
  morv_ir::Upstream u;
  u.id = id;
  u.name = "backends" + std::to_string(id);
  // Leaves room for idle connections to be reused. The test with the held POST depends on it: its
  // warm-up GET has to leave a connection behind for the POST to travel on.
  u.keepalive_idle = 8;
  for (const std::uint16_t p : ports) u.endpoints.push_back(endpoint_on(p));
  b.config().upstreams.push_back(std::move(u));
}

using ProxyHandler = ContentHandler::Proxy;
// Adds a location that proxies `path` to upstream `id` and hands back the stored location for
// further changes. `tune` runs after the defaults are set and before the handler is moved into the
// location, so it can override them or append to set_headers.
morv_ir::Location& proxied(morv_testing::IrBuilder& b, std::size_t server, std::string path,
                           std::uint32_t id, const std::function<void(ProxyHandler&)>& tune = {}) {
  ProxyHandler p;
  p.target = morv_ir::phase::ProxyTarget::Upstream{morv_ir::UpstreamRef{id}};
  p.pass_request_body = true;
  p.http_version_11 = true;
  p.set_headers.push_back(HeaderOp::Set{"connection", Template::literal("")});
  if (tune) tune(p);
  morv_ir::Location& loc = b.location(server, std::move(path), ContentHandler{std::move(p)});
  // These 30 s limits lie well above the time the tests wait for an event (5 s or 20 s). When a
  // test sees an upstream connection end in time, a proxy timeout cannot have been the reason.
  loc.limits.proxy_connect_timeout_secs = 30;
  loc.limits.proxy_send_timeout_secs = 30;
  loc.limits.proxy_read_timeout_secs = 30;
  return loc;
}

// A template of one built-in variable. The slot comes from the variable table of `b`, so the
// template belongs in the configuration that this same builder makes.
Template intrinsic(morv_testing::IrBuilder& b, std::string_view name, Intrinsic which) {
  Template t;
  t.push_var(*b.config().vars.intern(name, morv_ir::var::VarKind{which}));
  return t;
}

// A data plane serving server "a" on a plain listener and on a TLS listener that offers h2 and
// http/1.1, on `threads` worker threads (0: as many as there are CPUs).
struct Gate {
  using Setup = std::function<void(morv_testing::IrBuilder&, std::size_t)>;

  // Returns after both listeners have reported that they listen, so a test can connect at once
  // without retrying. The body may use the certificate and the ports because their default
  // initializers have run by then.
  explicit Gate(const Setup& setup, std::size_t threads = 0) : dp(threads) {
    EXPECT_TRUE(dp.apply(config(setup)));
    EXPECT_TRUE(listening(port));
    EXPECT_TRUE(listening(tls_port));
  }

  // Builds a configuration from a fresh builder on the ports and certificate of this Gate. Calling
  // it again with another setup gives one that differs only in what the setup adds, which is how a
  // test reloads a running data plane. The plain listener is added first and the TLS one second;
  // setups that name listeners by the numbers 0 and 1 depend on that order.
  std::shared_ptr<const morv_ir::IrConfig> config(const Setup& setup) const {
    morv_testing::IrBuilder b;
    morv_ir::TlsConfig tls;
    tls.certificates = {{cert.cert.string(), cert.key.string()}};
    tls.alpn = {"h2", "http/1.1"};
    const auto plain = b.listener(port);
    const auto secure = b.listener(tls_port, tls);
    b.config().listeners[secure].protocols.h2 = true;
    setup(b, b.server({plain, secure}, {"a"}));
    return b.build();
  }

  bool listening(std::uint16_t p) const {
    const std::string addr = "127.0.0.1:" + std::to_string(p);
    // The address has to match as well as the message: both listeners report with the same
    // message, and the event of one must not pass for the other.
    return capture.wait_for(
        [&](const Record& r) { return r.message == "listening" && r.field("addr") == addr; }, 20s);
  }

  // One request on a connection of its own; the response as read.
  std::string ask(std::string_view request) const {
    // A new connection per call keeps calls independent of each other. The request is sent as
    // given, so it must carry its own blank line after the head. If nothing comes back the result
    // is an empty string, and the checks on status or body then fail with that shown.
    morv_testing::RawClient client(port);
    client.send(request);
    const auto responses = client.read_responses(1);
    return responses.empty() ? std::string() : responses[0];
  }

  // curl over TLS with h2: head and body as curl prints them with -i.
  std::string curl_h2(std::string_view path, std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {
        "curl", "-s", "-i", "--max-time", "20", "--cacert", pki.root().cert.string(), "--http2"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("https://127.0.0.1:" + std::to_string(tls_port) + std::string(path));
    // The exit status is dropped. A curl run that failed shows as output without the expected
    // "HTTP/2 ..." start, so callers should check for something that must be present before they
    // check for absent fields.
    return morv_testing::run(args).output;
  }

  // Looks at the records captured so far and does not wait. For a check that something was not
  // logged, first wait for a sign that the exchange is over, or the record may simply not be there
  // yet.
  bool logged(std::string_view start) const {
    for (const Record& r : capture.records()) {
      if (r.message.starts_with(start)) return true;
    }
    return false;
  }

  // The order of these members matters. `cert` is issued by `pki` in its initializer, so `pki`
  // comes first. `dp` comes last: it is built after the capture that listens for its events, and
  // destroyed before the things it was configured with.
  morv_testing::pki::Pki pki;
  morv_testing::pki::Material cert = pki.server("server", {"localhost"}, {"127.0.0.1"});
  Capture capture;
  std::uint16_t port = morv_testing::reserved_port();
  std::uint16_t tls_port = morv_testing::reserved_port();
  Dataplane dp;
};

// The value of `name` in a response head as curl or a raw read shows it; lower-cased names.
std::optional<std::string> field_of(std::string_view response, std::string_view name) {
  // nullopt means that the field is absent, which the tests keep apart from a field with an empty
  // value.
  return morv_testing::header_of(response, name);
}

// The backend answers HEAD /len/ with a length of 1234 and no body, and HEAD /chunked/ with no
// length at all. The first must pass through unchanged; for the second no length may be made up,
// such as a 0 taken from the missing body.
TEST(DataplaneClientsTsan, AHeadAnswerAnnouncesTheUpstreamsLengthOrNone) {
  TempDir dir;
  Backend backend(dir, "one");
  ASSERT_NE(backend.port, 0);
  const Gate gate([&](morv_testing::IrBuilder& b, std::size_t s) {
    backends_upstream(b, 0, {backend.port});
    proxied(b, s, "/", 0);
  });
  const std::string get = gate.ask("GET /len/x HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(field_of(get, "content-length"), "1234") << get;

  struct Row {
    const char* path;
    std::optional<std::string> length;
  };
  for (const Row& row : {Row{"/len/x", "1234"}, Row{"/chunked/x", std::nullopt}}) {
    SCOPED_TRACE(row.path);
    morv_testing::RawClient client(gate.port);
    // Connection: close lets the test read until the end of the connection. Body bytes sent after
    // the head by mistake would then be in the text, and the check that it ends with the blank
    // line would fail.
    client.send(fmt::format("HEAD {} HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", row.path));
    const std::string head = client.read_to_close();
    EXPECT_EQ(morv_testing::status_of(head), 200) << head;
    EXPECT_EQ(field_of(head, "content-length"), row.length) << head;
    EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;

    // -I makes curl send a HEAD request, so the same rows are checked over HTTP/2.
    const std::string h2 = gate.curl_h2(row.path, {"-I"});
    EXPECT_TRUE(h2.starts_with("HTTP/2 200")) << h2;
    EXPECT_EQ(field_of(h2, "content-length"), row.length) << h2;
  }
}

TEST(DataplaneClientsTsan, AKeptAliveConnectionIsRoutedByTheConfigurationInForce) {
  // With the route, /route/x matches the longer prefix and gives 200; without it the same path
  // falls to "/" and gives 404. The status alone tells which configuration answered.
  const auto setup = [](bool with_route) {
    return [with_route](morv_testing::IrBuilder& b, std::size_t s) {
      b.returns(s, "/", 404, "no route");
      if (with_route) b.returns(s, "/route/", 200, "routed");
    };
  };
  Gate gate(setup(true));
  morv_testing::RawClient client(gate.port);
  client.send("GET /route/x HTTP/1.1\r\nHost: a\r\n\r\n");
  auto first = client.read_responses(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(morv_testing::status_of(first[0]), 200) << first[0];

  // The route goes away while the connection stays open.
  ASSERT_TRUE(gate.dp.apply(gate.config(setup(false))));
  // The connection was opened under the first configuration. A connection that kept the
  // configuration it was accepted with would go on answering 200 here; repeating the request also
  // shows that the new one stays in force.
  for (int i = 0; i < 3; ++i) {
    client.send("GET /route/x HTTP/1.1\r\nHost: a\r\n\r\n");
    const auto next = client.read_responses(1);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(morv_testing::status_of(next[0]), 404) << next[0];
  }
}

TEST(DataplaneClientsTsan, TheAccessLogRecordsTheStatusSentForAnInterimReturn) {
  TempDir dir;
  const auto log = dir.path() / "access.log";
  const Gate gate([&](morv_testing::IrBuilder& b, std::size_t s) {
    Template format = intrinsic(b, "request_uri", Intrinsic::RequestUri);
    format.push_literal(" ");
    format.push_var(*b.config().vars.intern("status", morv_ir::var::VarKind{Intrinsic::Status}));
    const morv_ir::AccessLog line{.path = log.string(), .format = std::move(format)};
    // The same entry is set globally, on the server and on the location. The text expected at the
    // end has one line per request, so the levels must not add up to several lines.
    b.globals().access_logs.push_back(line);
    b.config().servers[s].access_logs.push_back(line);
    b.returns(s, "/early", 103, std::nullopt).access_logs.push_back(line);
  });
  const std::string answer = gate.ask("GET /early HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(morv_testing::status_of(answer), 502) << answer;
  EXPECT_TRUE(gate.curl_h2("/early").starts_with("HTTP/2 502"));

  // The lines are written out in batches: read until both are there.
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(log);
    std::stringstream all;
    all << in.rdbuf();
    text = all.str();
    // "/early 502\n" is 11 bytes, so reading stops at 22. A line with 103 would be just as long,
    // so a wrong status ends the loop as quickly and shows in the comparison below. If the
    // deadline passes, the comparison reports whatever was written.
    if (text.size() >= 2 * std::string_view("/early 502\n").size()) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(text, "/early 502\n/early 502\n");
}

TEST(DataplaneClientsTsan, UserinfoInHostOrAuthorityIsRefused) {
  const Gate gate([](morv_testing::IrBuilder& b, std::size_t s) {
    b.returns(s, "/", 200, "server a");
    // Listeners 0 and 1 are the plain and the TLS one, so other.test is reached over both. The
    // bare 302 only creates the location; its content is replaced below by a redirect built from
    // the host variable, where userinfo let through would end up in the Location field.
    auto& other = b.returns(b.server({0, 1}, {"other.test"}), "/", 302, std::nullopt);
    Template target = intrinsic(b, "scheme", Intrinsic::Scheme);
    target.push_literal("://");
    target.push_var(*b.config().vars.intern("host", morv_ir::var::VarKind{Intrinsic::Host}));
    target.push_literal("/moved");
    other.content = ContentHandler{ContentHandler::Return{302, std::nullopt, std::move(target)}};
  });
  const std::string plain = gate.ask("GET / HTTP/1.1\r\nHost: other.test\r\n\r\n");
  EXPECT_EQ(morv_testing::status_of(plain), 302) << plain;
  EXPECT_EQ(field_of(plain, "location"), "http://other.test/moved") << plain;

  for (const char* host : {"user@other.test", "user:pw@other.test:8080", "@other.test"}) {
    SCOPED_TRACE(host);
    const std::string h1 = gate.ask(fmt::format("GET / HTTP/1.1\r\nHost: {}\r\n\r\n", host));
    EXPECT_EQ(morv_testing::status_of(h1), 400) << h1;
    // curl sends a Host it is given as the request's :authority.
    const std::string h2 = gate.curl_h2("/", {"-H", std::string("Host: ") + host});
    EXPECT_TRUE(h2.starts_with("HTTP/2 400")) << h2;
  }
}

TEST(DataplaneClientsTsan, RemovedResponseFieldsAreGoneFromGeneratedAnswers) {
  const Gate gate([](morv_testing::IrBuilder& b, std::size_t s) {
    for (const auto& [path, status] :
         {std::pair<std::string, std::uint16_t>{"/missing/", 404}, {"/broken/", 500}}) {
      auto& loc = b.returns(s, path, status, std::nullopt);
      loc.response_headers = {HeaderOp::Remove{"content-type"}, HeaderOp::Remove{"server"},
                              HeaderOp::Set{"x-kept", Template::literal("yes")}};
      // Both statuses are errors, and the flag asks for the header operations on those too.
      loc.response_headers_always = true;
    }
  });
  for (const char* path : {"/missing/x", "/broken/x"}) {
    SCOPED_TRACE(path);
    const std::string h1 = gate.ask(fmt::format("GET {} HTTP/1.1\r\nHost: a\r\n\r\n", path));
    // The field that was set is checked first because it proves that an answer arrived and that
    // the operations ran. On an empty response the two checks for absent fields would pass by
    // themselves.
    EXPECT_EQ(field_of(h1, "x-kept"), "yes") << h1;
    EXPECT_EQ(field_of(h1, "content-type"), std::nullopt) << h1;
    EXPECT_EQ(field_of(h1, "server"), std::nullopt) << h1;
    const std::string h2 = gate.curl_h2(path);
    EXPECT_EQ(field_of(h2, "x-kept"), "yes") << h2;
    EXPECT_EQ(field_of(h2, "content-type"), std::nullopt) << h2;
    EXPECT_EQ(field_of(h2, "server"), std::nullopt) << h2;
  }
}

TEST(DataplaneClientsTsan, OnlyFieldsThatAreSafeToReadReachTheUpstream) {
  TempDir dir;
  Backend backend(dir, "one");
  ASSERT_NE(backend.port, 0);
  const Gate gate([&](morv_testing::IrBuilder& b, std::size_t s) {
    backends_upstream(b, 0, {backend.port});
    proxied(b, s, "/echo/", 0, [&](ProxyHandler& p) {
      // The uri variable holds the decoded path, so %01 in a request target becomes the raw byte
      // 0x01 in this header value.
      p.set_headers.push_back(HeaderOp::Set{"x-req", intrinsic(b, "uri", Intrinsic::Uri)});
    });
  });
  // The upstream's answer is the request head it received.
  const std::string clean = gate.ask("GET /echo/ab HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_NE(clean.find("x-req: /echo/ab\r\n"), std::string::npos) << clean;

  const std::string control = gate.ask("GET /echo/a%01b HTTP/1.1\r\nHost: a\r\n\r\n");
  // Only the absence of the byte is checked; the test leaves open whether the field is dropped or
  // the request refused.
  EXPECT_EQ(control.find('\x01'), std::string::npos) << control;

  const std::string underscore = gate.ask(
      "POST /echo/u HTTP/1.1\r\nHost: a\r\nTransfer_Encoding: chunked\r\nX_Other: 1\r\n"
      "X-Fine: 2\r\nContent-Length: 4\r\n\r\nbody");
  EXPECT_EQ(morv_testing::status_of(underscore), 200) << underscore;
  // Left without its first letter, the pattern finds the name with either a capital or a small t.
  // The 200 above also shows that the four body bytes were framed by Content-Length.
  EXPECT_EQ(underscore.find("ransfer_"), std::string::npos) << underscore;
  EXPECT_EQ(underscore.find("X_Other"), std::string::npos) << underscore;
  EXPECT_NE(underscore.find("X-Fine: 2\r\n"), std::string::npos) << underscore;
}

TEST(DataplaneClientsTsan, APostTheUpstreamHeldBeforeDroppingItIsNotSentAgain) {
  TempDir dir;
  Backend backend(dir, "one");
  ASSERT_NE(backend.port, 0);
  const Gate gate([&](morv_testing::IrBuilder& b, std::size_t s) {
    backends_upstream(b, 0, {backend.port});
    proxied(b, s, "/", 0);
  });
  morv_testing::RawClient client(gate.port);
  // The first request leaves its upstream connection in the pool for the POST.
  client.send("GET /hold/warm HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_EQ(client.read_responses(1).size(), 1u);
  // The backend drops only a POST under /hold/, so the GET before it got a normal answer. A reused
  // connection that closes without a byte can look like a stale one that is fair to retry, but
  // here the backend has already read the request. It counts per path, so a second delivery would
  // print "post /hold/x 2".
  client.send("POST /hold/x HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\ndata");
  const auto answers = client.read_responses(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(morv_testing::status_of(answers[0]), 502) << answers[0];
  // The backend's lines come in order: once the next answer is out, every POST line is too.
  client.send("GET /mark HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_EQ(client.read_responses(1).size(), 1u);
  const std::string output = backend.child->output();
  EXPECT_NE(output.find("post /hold/x 1\n"), std::string::npos) << output;
  EXPECT_EQ(output.find("post /hold/x 2\n"), std::string::npos) << output;
}

// An HTTP/2 client over TLS that starts a POST of 200000 bytes, sends part of its body and, once
// told on its standard input, resets the stream as a browser does when its user cancels
// (RST_STREAM CANCEL).
constexpr std::string_view kCancellingClient = R"PY(
import socket, ssl, struct, sys
port = int(sys.argv[1])
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
ctx.set_alpn_protocols(["h2"])
s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=30))
def frame(kind, flags, stream, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload
def field(name, value):
    return bytes([0, len(name)]) + name + bytes([len(value)]) + value
head = (field(b":method", b"POST") + field(b":scheme", b"https") + field(b":path", b"/up/h2") +
        field(b":authority", b"a") + field(b"content-length", b"200000"))
s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, b"") + frame(1, 4, 1, head))
for _ in range(3):
    s.sendall(frame(0, 0, 1, b"x" * 16384))
print("sent", flush=True)
sys.stdin.readline()
s.sendall(frame(3, 0, 1, struct.pack(">I", 8)))
print("reset", flush=True)
s.recv(65536)
)PY";

// After each way of breaking off an upload, four plain requests must split evenly between the two
// backends. One failure blamed on an endpoint would take it out of rotation, and the other would
// answer more than its two.
TEST(DataplaneClientsTsan, AClientThatGivesUpIsNotCountedAgainstTheEndpoint) {
  TempDir dir;
  Backend one(dir, "one");
  Backend two(dir, "two");
  ASSERT_NE(one.port, 0);
  ASSERT_NE(two.port, 0);
  // One worker thread: its round robin alone picks the endpoints, so that both in rotation show
  // as an even split.
  const Gate gate(
      [&](morv_testing::IrBuilder& b, std::size_t s) {
        backends_upstream(b, 0, {one.port, two.port});
        proxied(b, s, "/", 0);
      },
      1);
  struct Row {
    const char* name;
    // Empty: the HTTP/2 client.
    std::string request;
    // The answer when the client is still there to read it; 0: it closed.
    int status;
    // The path whose upload the client breaks off.
    const char* cut = nullptr;
  };
  // Sent against a Content-Length of 200000 it leaves the upload 130000 bytes short. Sent as a
  // chunk its size line reads 11170, and the "zz" that follows is no hexadecimal size, hence the
  // 400.
  const std::string big(70000, 'x');
  const std::vector<Row> rows = {
      {"HTTP/2 upload reset by the client", "", 0, "/up/h2"},
      {"upload cut off", "POST /up/cut HTTP/1.1\r\nHost: a\r\nContent-Length: 200000\r\n\r\n" + big,
       0, "/up/cut"},
      {"malformed chunked upload",
       "POST /up/bad HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" +
           fmt::format("{:x}\r\n{}\r\nzz\r\n", big.size(), big),
       400},
  };
  // This client sends 3 x 16384 = 49152 body bytes, which fits the initial HTTP/2 window of 65535,
  // so it need not wait for a window update.
  const auto h2_client = dir.write("cancel.py", kCancellingClient);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.request.empty()) {
      // The pipe orders the two sides: the client blocks on its standard input after sending part
      // of the body, and the test writes a line once a backend has printed that the upload
      // started. A reset sent earlier might cancel the request before any endpoint was involved.
      Child client = Child::spawn(
          {std::string(morv_testing::kPython), h2_client.string(), std::to_string(gate.tls_port)},
          {.stdin_pipe = true});
      // The upload has reached an endpoint before the client cancels it.
      const auto started = [&](const Backend& b) {
        return b.child->output().find("started /up/h2") != std::string::npos;
      };
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (!started(one) && !started(two)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << client.output();
        std::this_thread::sleep_for(10ms);
      }
      client.write_stdin("go\n");
      ASSERT_TRUE(client.wait_output("reset"));
      client.close_stdin();
      EXPECT_TRUE(client.wait(20s).has_value());
    } else {
      morv_testing::RawClient client(gate.port);
      client.send(row.request);
      if (row.status == 0) {
        // Ends the sending side while body bytes are still owed, so the data plane can tell that
        // the upload will not be completed.
        client.shutdown_send();
      } else {
        const auto answer = client.read_responses(1);
        ASSERT_EQ(answer.size(), 1u);
        EXPECT_EQ(morv_testing::status_of(answer[0]), row.status) << answer[0];
      }
    }
    if (row.cut != nullptr) {
      // The upload reached one endpoint before it broke off; the data plane has given up on it
      // once that endpoint saw its connection end.
      const std::string cut = std::string("cut ") + row.cut;
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      // Output from earlier rows is still in these texts. The paths differ from row to row, so an
      // old line cannot satisfy a later wait.
      while (one.child->output().find(cut) == std::string::npos &&
             two.child->output().find(cut) == std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(10ms);
      }
    }
    // Both endpoints stay in rotation.
    std::vector<std::string> served;
    // The uploads used up turns of the round robin too, so either backend may come first. Four
    // turns in a row still give two each, as one two one two or two one two one.
    for (int i = 0; i < 4; ++i) {
      served.push_back(morv_testing::body_of(gate.ask("GET /who HTTP/1.1\r\nHost: a\r\n\r\n")));
    }
    EXPECT_EQ(std::ranges::count(served, "one"), 2) << fmt::format("{}", fmt::join(served, " "));
    EXPECT_EQ(std::ranges::count(served, "two"), 2) << fmt::format("{}", fmt::join(served, " "));
    // The capture covers the whole test, so a record caused by one row also fails the rows after
    // it; look at the first failing row.
    EXPECT_FALSE(gate.logged("upstream exchange failed"));
    EXPECT_FALSE(gate.logged("upstream timed out"));
  }
}

TEST(DataplaneClientsTsan, AClientThatLeavesWhileWaitingFreesItsUpstreamConnection) {
  TempDir dir;
  Backend backend(dir, "one");
  ASSERT_NE(backend.port, 0);
  const Gate gate([&](morv_testing::IrBuilder& b, std::size_t s) {
    backends_upstream(b, 0, {backend.port});
    proxied(b, s, "/", 0);
  });
  for (const char* path : {"/slow/a", "/slow/b"}) {
    SCOPED_TRACE(path);
    {
      // The inner block sets the moment of leaving: the client goes away at its end, after the
      // backend has said that it holds the request. The backend then prints "freed" when its recv
      // reports the end of the connection.
      morv_testing::RawClient client(gate.port);
      client.send(fmt::format("GET {} HTTP/1.1\r\nHost: a\r\n\r\n", path));
      ASSERT_TRUE(backend.child->wait_output(std::string("waiting ") + path));
    }
    // The upstream waits 30 s for an answer; the client's leaving ends the wait at once.
    EXPECT_TRUE(backend.child->wait_output(std::string("freed ") + path, 5s));
  }
  EXPECT_FALSE(gate.logged("upstream exchange failed"));
  // The connection serves on.
  EXPECT_EQ(morv_testing::body_of(gate.ask("GET /who HTTP/1.1\r\nHost: a\r\n\r\n")), "one");
}

TEST(DataplaneClientsTsan, AFastCgiBodyWithoutALimitIsHeldOnlyUpToABound) {
  // Nothing listens behind the FastCGI location: a body within the bound is read whole and then
  // meets the missing application (502); one past it is refused before that (413).
  const std::uint16_t nowhere = morv_testing::reserved_port();
  const Gate gate([&](morv_testing::IrBuilder& b, std::size_t s) {
    backends_upstream(b, 0, {nowhere});
    ContentHandler::FastCgi fcgi;
    fcgi.target = morv_ir::phase::FastCgiTarget::Upstream{morv_ir::UpstreamRef{0}};
    fcgi.pass_request_body = true;
    // The location sets 0 to have no limit of its own, so the 413 below has to come from the bound
    // on what is held in memory for FastCGI.
    b.location(s, "/app/", ContentHandler{std::move(fcgi)}).limits.client_max_body_size = 0;
  });
  struct Row {
    std::size_t size;
    bool declared;
    int status;
  };
  // The sizes 1000 and 2097152 lie on either side of the bound without fixing its value. The large
  // body comes once with a Content-Length and once chunked, where no length is announced in the
  // head and the excess has to be noticed while reading the body.
  for (const Row& row : {Row{1000, true, 502}, Row{2 << 20, true, 413}, Row{2 << 20, false, 413}}) {
    SCOPED_TRACE(row.size);
    SCOPED_TRACE(row.declared);
    const std::string body(row.size, 'b');
    const std::string framed =
        row.declared ? body : fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", body.size(), body);
    const std::string head = row.declared ? fmt::format("Content-Length: {}\r\n", row.size)
                                          : "Transfer-Encoding: chunked\r\n";
    morv_testing::RawClient client(gate.port);
    client.send(
        fmt::format("POST /app/x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n{}\r\n", head) +
        framed);
    const std::string answer = client.read_to_close();
    EXPECT_EQ(morv_testing::status_of(answer), row.status) << answer.substr(0, 200);
  }
}

}  // namespace
}  // namespace morv_k8s::dataplane
