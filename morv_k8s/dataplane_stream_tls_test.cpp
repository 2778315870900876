// Terminated TLS streams whose route asks for backend TLS: the listener ends the client's
// session, and the plain stream goes on to the backend in a session of the gateway's own,
// verified as the route's settings say. A real TLS client in front, real TLS backends behind
// (one of the test PKI, one of a PKI the route does not trust), all on 127.0.0.1.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "morv_core/event.hpp"
#include "morv_k8s/dataplane.hpp"
#include "morv_proxy/metrics.hpp"
#include "testing/ir_builder.hpp"
#include "testing/pki.hpp"
#include "testing/raw_client.hpp"
#include "testing/support/reserved_port.hpp"

namespace morv_k8s::dataplane {
namespace {

using morv_core::event::Capture;
using morv_core::event::Record;
using namespace std::chrono_literals;

// Apart, so that the names of these fixtures meet none of the other data-plane tests' when the
// test files are compiled together.
namespace stream_tls {

// Reads and writes on `fd` give up after 20 s, so that a fault fails the test instead of
// hanging it.
void bound_waits(int fd) {
  const timeval limit{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// A TLS backend on 127.0.0.1, one connection at a time: greets each session with its name and
// the server name the client sent, echoes what it reads, and at the end of the client's stream
// says "bye" and closes its session.
class TlsEchoBackend {
 public:
  TlsEchoBackend(std::string name, const morv_testing::pki::Material& cert)
      : name_(std::move(name)) {
    SSL_CTX_use_certificate_chain_file(ctx_.get(), cert.cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_.get(), cert.key.c_str(), SSL_FILETYPE_PEM);
    // The end of the client's stream arrives as the end of the TCP stream beneath the session,
    // which this backend takes as a clean end, answering on after it.
    SSL_CTX_set_options(ctx_.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsEchoBackend() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  TlsEchoBackend(const TlsEchoBackend&) = delete;
  TlsEchoBackend& operator=(const TlsEchoBackend&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  // Sessions whose handshake completed.
  std::size_t sessions() const noexcept { return sessions_.load(); }

 private:
  void serve() {
    while (true) {
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      bound_waits(conn);
      const std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx_.get()), SSL_free);
      SSL_set_fd(ssl.get(), conn);
      if (SSL_accept(ssl.get()) == 1) {
        ++sessions_;
        const char* sni = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
        const std::string hello = name_ + " sni=" + (sni != nullptr ? sni : "-") + "\n";
        SSL_write(ssl.get(), hello.data(), static_cast<int>(hello.size()));
        char buf[16384];
        while (true) {
          const int n = SSL_read(ssl.get(), buf, sizeof buf);
          if (n <= 0) break;
          SSL_write(ssl.get(), buf, n);
        }
        SSL_write(ssl.get(), "bye", 3);
        SSL_shutdown(ssl.get());
      }
      ::close(conn);
    }
  }

  std::string name_;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_{SSL_CTX_new(TLS_server_method()),
                                                         SSL_CTX_free};
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> sessions_{0};
  std::thread thread_;
};

// A blocking TLS client of the gateway's listener that verifies the listener's certificate.
class FrontClient {
 public:
  FrontClient(std::uint16_t port, const std::string& server_name,
              const std::filesystem::path& ca)
      : socket_(port) {
    bound_waits(socket_.fd());
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_load_verify_locations(ctx_.get(), ca.c_str(), nullptr);
    ssl_.reset(SSL_new(ctx_.get()));
    SSL_set_fd(ssl_.get(), socket_.fd());
    SSL_set_tlsext_host_name(ssl_.get(), server_name.c_str());
    SSL_set1_host(ssl_.get(), server_name.c_str());
  }
  bool handshake() {
    return SSL_connect(ssl_.get()) == 1 && SSL_get_verify_result(ssl_.get()) == X509_V_OK;
  }
  bool write(std::string_view bytes) {
    return SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size())) ==
           static_cast<int>(bytes.size());
  }
  // Reads until `want` bytes came or the session or connection ended.
  std::string read(std::size_t want) {
    std::string got;
    char buf[16384];
    while (got.size() < want) {
      const std::size_t room = std::min(sizeof buf, want - got.size());
      const int n = SSL_read(ssl_.get(), buf, static_cast<int>(room));
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  // Reads a line, with its "\n".
  std::string line() {
    std::string got;
    while (!got.ends_with('\n')) {
      const std::string one = read(1);
      if (one.empty()) break;
      got += one;
    }
    return got;
  }
  // Sends close_notify: the end of the client's stream.
  void close() { SSL_shutdown(ssl_.get()); }

 private:
  morv_testing::RawClient socket_;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_{SSL_CTX_new(TLS_client_method()),
                                                         SSL_CTX_free};
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, SSL_free};
};

bool wait_listening(const Capture& capture, std::uint16_t port) {
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  return capture.wait_for(
      [&](const Record& r) { return r.message == "listening" && r.field("addr") == addr; }, 20s);
}

// One route of the terminating listener: the client's server name (under front.test), the
// backend, the TLS settings towards it, and what the client is told.
struct Row {
  const char* name;
  bool stranger_backend;
  morv_ir::UpstreamTls tls;
  // The backend's greeting; empty when the backend is refused and the client closed.
  std::string greeting;
};

morv_ir::UpstreamTls verified(std::string name, const std::filesystem::path& ca) {
  return morv_ir::UpstreamTls{.verify = true,
                              .trusted_ca = ca.string(),
                              .verify_depth = 4,
                              .server_name = true,
                              .name = std::move(name)};
}

}  // namespace stream_tls

TEST(DataplaneStreamTls, TerminatedStreamsAreReencryptedAndVerifiedTowardsTheirBackend) {
  using namespace stream_tls;
  Capture capture;
  const morv_testing::pki::Pki pki;
  const morv_testing::pki::Pki stranger;
  const auto front_cert = pki.server("front", {"*.front.test"});
  const auto ca = pki.root().cert;
  TlsEchoBackend good("good", pki.server("good", {"backend.test"}));
  TlsEchoBackend alien("alien", stranger.server("alien", {"backend.test"}));

  morv_ir::UpstreamTls by_san = verified("sni.test", ca);
  by_san.verify_dns_names = {"backend.test"};
  const std::vector<Row> rows = {
      {"verified", false, verified("backend.test", ca), "good sni=backend.test\n"},
      // The listed names stand for the hostname, which is only sent.
      {"san", false, by_san, "good sni=sni.test\n"},
      {"wrong-ca", true, verified("backend.test", ca), ""},
      {"wrong-name", false, verified("other.test", ca), ""},
  };

  const std::uint16_t port = morv_testing::reserved_port();
  morv_testing::IrBuilder b;
  morv_ir::TlsConfig tls;
  tls.certificates = {{front_cert.cert.string(), front_cert.key.string()}};
  const std::uint64_t listener = b.listener(port, tls);
  b.config().listeners[listener].protocols = {.tls_stream = true};
  const auto server = b.server({listener});
  // An upstream for each row: a refused handshake marks its endpoint down, and must not keep
  // the other rows from theirs.
  for (const Row& row : rows) {
    morv_ir::Upstream up;
    up.id = static_cast<std::uint32_t>(b.config().upstreams.size());
    up.name = std::string("stream-tls-") + row.name;
    up.endpoints.push_back(
        {.addr = morv_ir::SocketAddr(morv_ir::IpAddr::v4(127, 0, 0, 1),
                                     row.stranger_backend ? alien.port() : good.port()),
         .weight = 1,
         .max_fails = 1,
         .fail_timeout_secs = 10});
    b.config().servers[server].stream_routes.push_back(
        {.names = {morv_ir::ServerName::Exact{std::string(row.name) + ".front.test"}},
         .upstream = morv_ir::UpstreamRef{up.id},
         .tls = row.tls});
    b.config().upstreams.push_back(std::move(up));
  }
  Dataplane dp(1);
  ASSERT_TRUE(dp.apply(b.build()));
  ASSERT_TRUE(wait_listening(capture, port));

  const auto counts = [](const Row& row) {
    const auto totals = morv_proxy::metrics::collect();
    const auto it = totals.upstreams.find(std::string("stream-tls-") + row.name);
    return it == totals.upstreams.end() ? std::array<std::uint64_t, 2>{} : it->second;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t alien_sessions = alien.sessions();
    FrontClient client(port, std::string(row.name) + ".front.test", ca);
    ASSERT_TRUE(client.handshake());
    if (row.greeting.empty()) {
      // Nothing reaches the backend unverified: the client's session is closed without a byte.
      EXPECT_EQ(client.read(1), "");
      EXPECT_EQ(alien.sessions(), alien_sessions);
      EXPECT_EQ(counts(row), (std::array<std::uint64_t, 2>{1, 1}));
      continue;
    }
    EXPECT_EQ(client.line(), row.greeting);
    // Larger than a TLS record both ways, a piece at a time so that no buffer has to hold it.
    for (int i = 0; i < 8; ++i) {
      const std::string piece(20000, static_cast<char>('a' + i));
      ASSERT_TRUE(client.write(piece));
      EXPECT_EQ(client.read(piece.size()), piece);
    }
    // The end of the client's stream reaches the backend, whose answer still comes back.
    client.close();
    EXPECT_EQ(client.read(100), "bye");
    EXPECT_EQ(counts(row), (std::array<std::uint64_t, 2>{1, 0}));
  }
  // A refused handshake is logged with its reason, as an HTTP backend's is.
  for (const std::string reason : {"invalid peer certificate: unknown issuer",
                                   "invalid peer certificate: certificate not valid for name"}) {
    EXPECT_TRUE(capture.wait_for(
        [&](const Record& r) {
          return r.message == "upstream TLS handshake failed for a relayed stream" &&
                 r.field("err") == reason;
        },
        20s))
        << reason;
  }
}

}  // namespace
}  // namespace morv_k8s::dataplane
