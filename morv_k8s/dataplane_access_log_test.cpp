// The access-log lines of a Gateway translated as the controller translates it, written by the
// data plane for the answers that do not end when their head leaves: requests refused while their
// head is read, which follow the access-log setting of the listener the connection came in on
// (its format, or nothing at all), and streamed answers, whose line is written once the body has
// gone, with the time it took, the bytes that went and how a gRPC call ended.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "morv_core/event.hpp"
#include "morv_k8s/controller/program.hpp"
#include "morv_k8s/dataplane.hpp"
#include "morv_k8s/lower/lower.hpp"
#include "morv_proxy/metrics.hpp"
#include "testing/grpc_peer.hpp"
#include "testing/process.hpp"
#include "testing/raw_client.hpp"
#include "testing/support/reserved_port.hpp"
#include "testing/support/testing_lower.hpp"

// The names of this file stay in a namespace of their own: the test binary's batches put the
// files of this folder into one translation unit.
namespace morv_k8s::dataplane::access_log {
namespace {

using morv_core::event::Capture;
using morv_core::event::Record;
using namespace std::chrono_literals;
using namespace lower::testing;
using morv_testing::Child;

// Answers each request with a chunked body in two pieces: the first at once, the second (and the
// end) once the test writes a line to its standard input. Prints "port N" once it listens and
// "asked PATH" for each request.
constexpr std::string_view kTwoPieces = R"PY(
import socket, sys
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(8)
print("port", s.getsockname()[1], flush=True)
def chunk(b):
    return b"%x\r\n" % len(b) + b + b"\r\n"
while True:
    c, _ = s.accept()
    buf = b""
    while b"\r\n\r\n" not in buf:
        buf += c.recv(65536)
    print("asked", buf.split(b" ")[1].decode(), flush=True)
    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
              + chunk(b"a" * 1000))
    sys.stdin.readline()
    c.sendall(chunk(b"b" * 2345) + b"0\r\n\r\n")
    c.close()
)PY";
constexpr std::size_t kTwoPiecesBytes = 1000 + 2345;

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// A Gateway whose access logs are Off at the Gateway, with three listeners: "text" (HTTP) and
// "secure" (HTTPS, h2 offered) log Text by policies of their own, "quiet" (HTTP) has none and so
// the Gateway's Off. The process's own format is JSON, which no line may take. An HTTPRoute sends
// /stream of stream.test to the two-piece backend, a GRPCRoute the calls of pkg.Svc of lower.test
// to a gRPC server.
class DataplaneAccessLog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fixture = new Fixture(); }
  static void TearDownTestSuite() {
    delete fixture;
    fixture = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(fixture->serving) << fixture->backend->output(); }

  struct Fixture {
    Fixture() {
      backend.emplace(Child::spawn({std::string(morv_testing::kPython), "-c",
                                    std::string(kTwoPieces)},
                                   {.stdin_pipe = true}));
      const auto listed = backend->wait_line("port ");
      if (!listed || rpc.port() == 0) return;
      lower::World world;
      world.gateway_classes.push_back(claimed_class());
      world.gateways.push_back(gateway(
          "default", "gw",
          R"([{"name":"text","port":)" + std::to_string(text) +
              R"(,"protocol":"HTTP"},{"name":"quiet","port":)" + std::to_string(quiet) +
              R"(,"protocol":"HTTP"},{"name":"secure","port":)" + std::to_string(secure) +
              R"(,"protocol":"HTTPS","tls":{"certificateRefs":[{"name":"cert"}]}}])"));
      world.secrets[{"default", "cert"}] = good_pem();
      const auto service = [&](std::string_view name, std::uint16_t port,
                               std::optional<std::string> app_protocol) {
        world.services[{"default", std::string(name)}] = {
            {{std::nullopt, 80, std::move(app_protocol)}}, "ClusterIP", ""};
        world.endpoints[{"default", std::string(name)}] = {
            {std::nullopt, port, morv_ir::IpAddr::v4(127, 0, 0, 1)}};
      };
      service("pieces", static_cast<std::uint16_t>(std::stoi(*listed)), std::nullopt);
      service("rpc", rpc.port(), "kubernetes.io/h2c");
      world.http_routes.push_back(route(
          "default", "pieces",
          R"({"parentRefs":[{"name":"gw"}],"hostnames":["stream.test"],)"
          R"("rules":[{"matches":[{"path":{"type":"PathPrefix",)"
          R"("value":"/stream"}}],"backendRefs":[{"name":"pieces","port":80}]}]})"));
      world.grpc_routes.emplace_back(
          lower::ObjectKey{"default", "rpc"},
          parse<api::GrpcRoute>(
              R"({"metadata":{"namespace":"default","name":"rpc","generation":1},"spec":{)"
              R"("parentRefs":[{"name":"gw"}],"hostnames":["lower.test"],)"
              R"("rules":[{"matches":[{"method":{"service":)"
              R"("pkg.Svc"}}],"backendRefs":[{"name":"rpc","port":80}]}]}})"));
      const auto policy = [&](std::string_view name, std::string_view section,
                              std::string_view format) {
        std::string target = R"({"group":"gateway.networking.k8s.io","kind":"Gateway","name":"gw")";
        if (!section.empty()) target += R"(,"sectionName":")" + std::string(section) + "\"";
        world.traffic_policies.emplace_back(
            lower::ObjectKey{"default", std::string(name)},
            parse<api::TrafficPolicy>(
                R"({"metadata":{"namespace":"default","name":")" + std::string(name) +
                R"(","generation":1,"creationTimestamp":"2024-05-01T12:00:00Z"},"spec":{)"
                R"("targetRefs":[)" +
                target + R"(}],"accessLog":{"format":")" + std::string(format) + R"("}}})"));
      };
      policy("off", "", "Off");
      policy("text", "text", "Text");
      policy("secure", "secure", "Text");
      lower::Options options;
      options.addresses[lower::ObjectKey{"default", "gw"}] = "127.0.0.1";
      options.cert_dir = (dir.path() / "certs").string();
      options.access_log_format = "JSON";
      PinnedClock pinned;
      lower::Lowered lowered = lower::lower(world, options, pinned.clock());
      if (!controller::write_certificates(lowered).empty()) return;
      // The lines go to a file of the test's rather than to standard output, which the test
      // runner shares; their format and whether there are any are the translation's.
      const auto to_file = [&](std::vector<morv_ir::AccessLog>& logs) {
        for (morv_ir::AccessLog& log : logs) log.path = lines.string();
      };
      to_file(lowered.config.globals.access_logs);
      for (morv_ir::Server& server : lowered.config.servers) {
        to_file(server.access_logs);
        for (morv_ir::Location& location : server.locations) to_file(location.access_logs);
      }
      std::shared_ptr<const morv_ir::IrConfig> last;
      if (!controller::program(dp, last, lowered).has_value()) return;
      for (const std::uint16_t port : {text, quiet, secure}) {
        const std::string addr = "127.0.0.1:" + std::to_string(port);
        const auto listening = [&](const Record& r) {
          return r.message == "listening" && r.field("addr") == addr;
        };
        if (!capture.wait_for(listening, 20s)) return;
      }
      cert = dir.write("cert.pem", kCertPem).string();
      serving = true;
    }

    Capture capture;
    morv_testing::TempDir dir;
    const std::filesystem::path lines = dir.path() / "access.log";
    std::optional<Child> backend;
    morv_testing::GrpcServer rpc{"rpc"};
    std::uint16_t text = morv_testing::reserved_port();
    std::uint16_t quiet = morv_testing::reserved_port();
    std::uint16_t secure = morv_testing::reserved_port();
    std::string cert;
    Dataplane dp;
    bool serving = false;
  };
  static inline Fixture* fixture = nullptr;

  // The first line from byte `from` of the log that holds `marker`, once it is written (lines go
  // out every half second); empty when none comes.
  static std::string line_with(std::string_view marker, std::size_t from = 0) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string all = file_text(fixture->lines);
      if (const std::size_t at = all.find(marker, from); at != std::string::npos) {
        const std::size_t begin = all.rfind('\n', at) + 1;
        const std::size_t end = all.find('\n', at);
        if (end != std::string::npos) return all.substr(begin, end - begin);
      }
      std::this_thread::sleep_for(20ms);
    }
    return {};
  }

  // The value of `field=` in a Text line; none when the line has no such field.
  static std::optional<std::string> field(std::string_view line, std::string_view name) {
    const std::string key = " " + std::string(name) + "=";
    const std::size_t at = (" " + std::string(line)).find(key);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t from = at + key.size() - 1;
    return std::string(line.substr(from, line.find(' ', from) - from));
  }
};

TEST_F(DataplaneAccessLog, ARefusedHeadTakesTheLogOfItsListener) {
  struct Case {
    std::string_view name;
    std::uint16_t port;
    std::string request;
    int status;
    // What the line shows; empty: there is no line.
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Text listener, field line without a colon", fixture->text,
       "GET /refused-one HTTP/1.1\r\nHost: a\r\nno colon\r\n\r\n", 400,
       "method=GET host=- path=/refused-one status=400 bytes=0"},
      {"Text listener, header fields too large", fixture->text,
       "GET /refused-two HTTP/1.1\r\nHost: a\r\nx: " + std::string(420'000, 'b') + "\r\n\r\n",
       431, "method=GET host=- path=/refused-two status=431 bytes=0"},
      {"listener under the Gateway's Off", fixture->quiet,
       "GET /refused-three HTTP/1.1\r\nHost: a\r\nno colon\r\n\r\n", 400, ""},
  };
  for (const Case& c : cases) {
    morv_testing::RawClient client(c.port);
    client.send(c.request);
    const std::string answer = client.read_to_close(30s);
    EXPECT_EQ(morv_testing::status_of(answer), c.status) << c.name << "\n" << answer;
  }
  // Every line goes to the one file as its exchange ends: once the line of a request sent after
  // the others were answered is there, a line of theirs would be too.
  morv_testing::RawClient marker(fixture->text);
  marker.send("GET /refused-marker HTTP/1.1\r\nHost: a\r\nno colon\r\n\r\n");
  marker.read_to_close(30s);
  ASSERT_FALSE(line_with("path=/refused-marker").empty()) << file_text(fixture->lines);
  const std::string all = file_text(fixture->lines);
  for (const Case& c : cases) {
    const std::string path = c.request.substr(4, c.request.find(' ', 4) - 4);
    if (c.want.empty()) {
      EXPECT_EQ(all.find(path), std::string::npos) << c.name << "\n" << all;
      continue;
    }
    const std::string line = line_with("path=" + path + " ");
    EXPECT_NE(line.find(c.want), std::string::npos) << c.name << "\n" << line;
    EXPECT_NE(line.find(" route=- rule=- grpc_status=-"), std::string::npos) << c.name << line;
  }
  EXPECT_EQ(all.find('{'), std::string::npos) << "a line took the process's JSON\n" << all;
}

// The time the listener on `port` counted for its 2xx answers so far, in microseconds (the sum of
// morv_gateway_request_duration_seconds).
std::uint64_t counted_2xx_us(std::uint16_t port) {
  const auto totals = morv_proxy::metrics::collect();
  const auto found = totals.durations.find("127.0.0.1:" + std::to_string(port));
  return found == totals.durations.end() ? 0 : found->second[1].sum_us;
}

// The line, and the request's duration in the metrics, cover the whole streamed body.
TEST_F(DataplaneAccessLog, AStreamedAnswerIsLoggedWhenItsBodyHasGone) {
  struct Case {
    std::string_view name;
    std::uint16_t port;
    std::vector<std::string> curl;
  };
  const std::string plain = std::to_string(fixture->text);
  const std::string secure = std::to_string(fixture->secure);
  // The certificate names lower.test, which the GRPCRoute takes.
  const std::vector<Case> cases = {
      {"HTTP/1.1, chunked",
       fixture->text,
       {"--http1.1", "--resolve", "stream.test:" + plain + ":127.0.0.1",
        "http://stream.test:" + plain + "/stream/one"}},
      {"HTTP/2",
       fixture->secure,
       {"--http2", "-k", "--resolve", "stream.test:" + secure + ":127.0.0.1",
        "https://stream.test:" + secure + "/stream/two"}},
  };
  // The pause between the two pieces: the line's duration is at least that.
  constexpr auto kPause = 30ms;
  for (const Case& c : cases) {
    const std::string path = c.curl.back().substr(c.curl.back().find("/stream/"));
    const std::uint64_t counted_before = counted_2xx_us(c.port);
    std::vector<std::string> argv = {"curl", "-sSN", "--max-time", "30"};
    argv.insert(argv.end(), c.curl.begin(), c.curl.end());
    Child client = Child::spawn(argv);
    ASSERT_TRUE(fixture->backend->wait_output("asked " + path)) << c.name << client.output();
    ASSERT_TRUE(client.wait_output(std::string(1000, 'a'))) << c.name << client.output();
    const auto released = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kPause);
    fixture->backend->write_stdin("go\n");
    ASSERT_EQ(client.wait(30s), 0) << c.name;
    const auto took = std::chrono::steady_clock::now() - released;
    EXPECT_EQ(client.output(), std::string(1000, 'a') + std::string(2345, 'b')) << c.name;

    const std::string line = line_with("path=" + path + " ");
    ASSERT_FALSE(line.empty()) << c.name << "\n" << file_text(fixture->lines);
    EXPECT_EQ(field(line, "status"), "200") << c.name << "\n" << line;
    EXPECT_EQ(field(line, "bytes"), std::to_string(kTwoPiecesBytes)) << c.name << "\n" << line;
    const double duration = std::strtod(field(line, "duration").value_or("0").c_str(), nullptr);
    EXPECT_GE(duration, std::chrono::duration<double>(kPause).count()) << c.name << "\n" << line;
    // The line was written after the client had it all, not a while before the pause.
    EXPECT_LE(duration, std::chrono::duration<double>(took).count() + 1) << c.name << line;
    EXPECT_EQ(field(line, "route"), "default/pieces") << c.name << "\n" << line;
    // Counted as the line is written, when the body has gone.
    EXPECT_GE(counted_2xx_us(c.port) - counted_before,
              static_cast<std::uint64_t>(
                  std::chrono::duration_cast<std::chrono::microseconds>(kPause).count()))
        << c.name;
  }
}

TEST_F(DataplaneAccessLog, AGrpcCallIsLoggedWithTheStatusItEndedWith) {
  morv_testing::GrpcClient client(fixture->secure);
  struct Case {
    std::string_view code;
    // What the client is told, and what the line says.
    std::string_view grpc_status;
  };
  const std::vector<Case> cases = {
      {"DEADLINE_EXCEEDED", "4"},
      {"PERMISSION_DENIED", "7"},
  };
  for (const Case& c : cases) {
    const std::size_t from = file_text(fixture->lines).size();
    const std::string result = client.call(
        R"({"kind":"server","method":"/pkg.Svc/Fail","authority":"lower.test","ca":")" +
        fixture->cert + R"(","messages":[")" + std::string(c.code) + R"("]})");
    EXPECT_NE(result.find(R"("code": ")" + std::string(c.code) + "\""), std::string::npos)
        << result;
    EXPECT_NE(result.find("rpc first"), std::string::npos) << result;

    // One reply went before the status: its message in gRPC's framing, five bytes and "rpc first".
    const std::string line = line_with("path=/pkg.Svc/Fail ", from);
    ASSERT_FALSE(line.empty()) << file_text(fixture->lines);
    EXPECT_EQ(field(line, "status"), "200") << line;
    EXPECT_EQ(field(line, "grpc_status"), c.grpc_status) << line;
    EXPECT_EQ(field(line, "bytes"), std::to_string(5 + std::string_view("rpc first").size()))
        << line;
    EXPECT_EQ(field(line, "route"), "default/rpc") << line;
  }
}

}  // namespace
}  // namespace morv_k8s::dataplane::access_log
