// The morv-gateway process against the API server double, with a scripted backend and raw client
// sockets on 127.0.0.1: what a backend's answer may and may not make the gateway do, which
// requests may switch protocols, half-closed tunnels, and a request timeout that bounds a body
// sent slowly.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/kube_api/server.hpp"
#include "testing/process.hpp"
#include "testing/raw_client.hpp"
#include "testing/support/gateway_process_test_support.hpp"
#include "testing/support/reserved_port.hpp"

namespace morv_gateway::gateway_wire_test {
namespace {

// Answers by path, on raw sockets so that it can send what an HTTP server library would not:
//   /accel       200 with an X-Accel-Redirect field naming /moved;
//   /switch...   101 to any request, then echoes;
//   /late        101, reads to the end of the client's stream, then sends "late:<what it read>"
//                and closes;
//   /first       101, sends "bye" and ends its own stream, then prints "read <what it read>" once
//                the client's stream ends;
//   /echo...     200 with the request's head, as the backend received it, for a body;
//   anything else: reads the declared body and answers 200 "got <length>".
constexpr std::string_view kWireBackend = R"PY(
import socket, sys, threading
def head_of(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None, b""
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    return head.decode("latin-1"), rest
def to_end(conn, got):
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            return got
        got += chunk
SWITCH = b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"
def serve(conn):
    with conn:
        head, rest = head_of(conn)
        if head is None:
            return
        path = head.split(" ")[1]
        if path == "/accel":
            conn.sendall(b"HTTP/1.1 200 OK\r\nX-Accel-Redirect: /moved\r\nContent-Length: 12\r\n"
                         b"\r\nfrom backend")
            to_end(conn, b"")
        elif path.startswith("/switch"):
            conn.sendall(SWITCH)
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                conn.sendall(chunk)
        elif path == "/late":
            conn.sendall(SWITCH)
            got = to_end(conn, rest)
            conn.sendall(b"late:" + got)
        elif path.startswith("/echo"):
            body = (head + "\r\n\r\n").encode("latin-1")
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
            to_end(conn, b"")
        elif path == "/first":
            conn.sendall(SWITCH + b"bye")
            conn.shutdown(socket.SHUT_WR)
            got = to_end(conn, rest)
            print("read", got.decode("latin-1"), flush=True)
        else:
            length = 0
            for line in head.split("\r\n")[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value)
            while len(rest) < length:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                rest += chunk
            body = ("got %d" % len(rest)).encode()
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
            to_end(conn, b"")
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(64)
print("port", s.getsockname()[1], flush=True)
while True:
    conn, _ = s.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
)PY";

// The gateway with one HTTP listener whose HTTPRoute sends everything to the scripted backend,
// but /moved, which redirects, and /upload, which has a request timeout of 2 s.
class GatewayWire : public ::testing::Test {
 protected:
  void SetUp() override {
    backend.emplace(Child::spawn(
        {std::string(morv_testing::kPython), "-u", dir.write("wire.py", kWireBackend).string()}));
    const auto listed = backend->wait_line("port ");
    ASSERT_TRUE(listed) << backend->output();
    add_gateway(api, gateway_object("default", "gw", {{"http", port, "HTTP", ""}}));
    add_service(api, "wire", {std::stoi(*listed)});
    json::array rules;
    rules.push_back(json::parse(R"({"matches":[{"path":{"value":"/moved"}}],
        "filters":[{"type":"RequestRedirect","requestRedirect":{"statusCode":302}}]})"));
    rules.push_back(json::parse(R"({"matches":[{"path":{"value":"/upload"}}],
        "timeouts":{"request":"2s"},"backendRefs":[{"name":"wire","port":80}]})"));
    rules.push_back(json::parse(R"({"backendRefs":[{"name":"wire","port":80}]})"));
    api.upsert("httproutes",
               json::object{{"metadata", meta("default", "wire")},
                            {"spec",
                             {{"parentRefs", json::array{json::object{{"name", "gw"}}}},
                              {"rules", std::move(rules)}}}});
    gateway.emplace(spawn_gateway(dir, api, dir.path() / "certs"));
    ASSERT_TRUE(wait_gateway_patch(api, "default", "gw", kProgrammedTrue)) << gateway->output();
    ASSERT_TRUE(morv_testing::wait_port(port, 60s)) << gateway->output();
  }

  void TearDown() override {
    if (gateway) {
      EXPECT_FALSE(gateway->exited()) << gateway->output();
    }
  }

  // The connection after the gateway switched it for `path` (asked for as HTTP/1.1 should).
  std::unique_ptr<morv_testing::RawClient> switched(std::string_view path) {
    auto client = std::make_unique<morv_testing::RawClient>(port);
    client->send("GET " + std::string(path) +
                 " HTTP/1.1\r\nHost: wire.test\r\nConnection: Upgrade\r\n"
                 "Upgrade: websocket\r\n\r\n");
    const auto heads = client->read_responses(1);
    EXPECT_EQ(heads.size(), 1u);
    if (!heads.empty()) {
      EXPECT_EQ(morv_testing::status_of(heads[0]), 101) << heads[0];
    }
    return client;
  }

  TempDir dir;
  ApiServer api;
  const std::uint16_t port = morv_testing::reserved_port();
  std::optional<Child> backend;
  std::optional<Child> gateway;
};

// The answer-driven internal redirect of the data plane is not a backend's to use on routes: the
// answer is relayed as the backend sent it, its field included, instead of serving /moved.
TEST_F(GatewayWire, BackendAnswersAreRelayedAsTheyAre) {
  const auto r = morv_testing::run({"curl", "-sS", "--max-time", "20", "-i",
                                    "http://127.0.0.1:" + std::to_string(port) + "/accel"});
  EXPECT_TRUE(r.output.starts_with("HTTP/1.1 200")) << r.output;
  EXPECT_EQ(morv_testing::header_of(r.output, "x-accel-redirect"), "/moved") << r.output;
  EXPECT_EQ(morv_testing::body_of(r.output), "from backend") << r.output;
}

// A backend that answers 101 to a request that did not ask to switch as HTTP/1.1 defines it does
// not get the connection: the client is told the backend failed, and nothing is tunnelled.
TEST_F(GatewayWire, OnlyHttp11UpgradeRequestsAreSwitched) {
  struct Row {
    std::string head;
    int status;
  };
  const std::vector<Row> rows = {
      {"GET /switch/1.0 HTTP/1.0\r\nHost: wire.test\r\nConnection: Upgrade\r\n"
       "Upgrade: websocket\r\n\r\n",
       502},
      {"GET /switch/unnamed HTTP/1.1\r\nHost: wire.test\r\nUpgrade: websocket\r\n"
       "Connection: close\r\n\r\n",
       502},
      {"GET /switch/1.1 HTTP/1.1\r\nHost: wire.test\r\nConnection: Upgrade\r\n"
       "Upgrade: websocket\r\n\r\n",
       101},
  };
  for (const Row& row : rows) {
    morv_testing::RawClient client(port);
    client.send(row.head);
    const auto answers = client.read_responses(1);
    ASSERT_EQ(answers.size(), 1u) << row.head;
    EXPECT_EQ(morv_testing::status_of(answers[0]), row.status) << row.head << answers[0];
    client.send("echo-me");
    client.shutdown_send();
    const std::string after = client.read_to_close();
    if (row.status == 101) {
      EXPECT_EQ(after, "echo-me") << row.head;
    } else {
      EXPECT_EQ(after.find("echo-me"), std::string::npos) << row.head << after;
    }
  }
}

// The end of one side's stream is passed on as a half close; what the other side sends after it
// still arrives.
TEST_F(GatewayWire, HalfClosedTunnelsRelayTheOtherDirection) {
  {
    // The client ends first; the backend answers after reading the end.
    auto client = switched("/late");
    client->send("abc");
    client->shutdown_send();
    EXPECT_EQ(client->read_to_close(), "late:abc");
  }
  {
    // The backend ends first; the client's bytes sent after that end reached it still arrive.
    auto client = switched("/first");
    EXPECT_EQ(client->read_to_close(), "bye");
    client->send("after-fin");
    client->shutdown_send();
    EXPECT_TRUE(backend->wait_output("read after-fin\n")) << backend->output();
  }
}

// With `timeouts.request` of 2 s, a client that sends its body one byte at a time, each well
// within the wait for a body frame, is answered 504 once the 2 s have passed, long before its
// body would be complete; whether the body is held for the backend or streamed to it.
TEST_F(GatewayWire, RequestTimeoutBoundsASlowBody) {
  for (const std::size_t declared : {std::size_t{300}, std::size_t{100000}}) {
    morv_testing::RawClient client(port);
    ASSERT_TRUE(client.send("PUT /upload HTTP/1.1\r\nHost: wire.test\r\nContent-Length: " +
                            std::to_string(declared) + "\r\n\r\n"));
    // Each wait for the answer is the pause between two bytes.
    std::vector<std::string> answers;
    std::size_t sent = 0;
    while (answers.empty() && sent < 300 && client.send("b")) {
      ++sent;
      answers = client.read_responses(1, 100ms);
    }
    if (answers.empty()) answers = client.read_responses(1);
    ASSERT_EQ(answers.size(), 1u) << declared << " sent " << sent;
    EXPECT_EQ(morv_testing::status_of(answers[0]), 504) << declared << answers[0];
    EXPECT_LT(sent, 300u) << declared;
  }
}

// curl with a long User-Agent and a session cookie, a head past the first buffer the backend
// request is written into: the backend gets the head the client sent, the proxy's edits aside
// (Host first, the framing field its own), and nothing after it; the answer comes at once.
TEST_F(GatewayWire, ACurlRequestWithALongAgentAndCookieReachesTheBackendExactly) {
  const std::string agent(200, 'u');
  const std::string cookie = "sid=" + std::string(300, 'c');
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const auto r = morv_testing::run({"curl", "-sS", "--max-time", "30", "-i", "-A", agent, "-H",
                                    "Cookie: " + cookie, "http://" + host + "/echo/any"});
  ASSERT_TRUE(r.output.starts_with("HTTP/1.1 200")) << r.output;
  EXPECT_EQ(morv_testing::body_of(r.output),
            "GET /echo/any HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: " + agent +
                "\r\nAccept: */*\r\nCookie: " + cookie + "\r\ncontent-length: 0\r\n\r\n")
      << r.output;
}

}  // namespace
}  // namespace morv_gateway::gateway_wire_test
