/*
 * Performs real handshakes against `openssl s_server` processes, with certificates issued by a
 * small PKI made for the test. Each test starts servers, varies the client settings or the host,
 * and compares the error text, where an empty string means success. The fixture's helper goes
 * through UpStream::connect, TlsIdentity::of and tls_handshake in that order, on a new connection
 * each time. The connector cache is shared by the handshakes of one test, while each test has its
 * own fixture.
 */
#include "morv_proxy/upstream/tls_connect.hpp"

#include <gtest/gtest.h>

#include "testing/pki.hpp"
#include "testing/process.hpp"
#include "testing/support/peer_test_support.hpp"

namespace morv_proxy::upstream {

using namespace morv_proxy::http;
using namespace morv_proxy::server;
namespace {

using namespace std::chrono_literals;
using morv_testing::Child;
using morv_testing::pki::Issuer;
using morv_testing::pki::LeafSpec;
using morv_testing::pki::Material;
using morv_testing::pki::Pki;
using morv_testing::pki::Usage;

// `openssl s_server` on 127.0.0.1 with a port of its own choosing.
struct TlsServer {
  Child child;
  std::uint16_t port = 0;

  static TlsServer start(const Material& m, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"openssl", "s_server",      "-accept", "127.0.0.1:0",
                                     "-cert",   m.cert.string(), "-key",    m.key.string()};
    // With an empty chain file the option is left out and the server is given its own certificate
    // alone.
    if (std::filesystem::file_size(m.chain) > 0) {
      argv.insert(argv.end(), {"-cert_chain", m.chain.string()});
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    // An open standard input: at its end the server would quit.
    TlsServer s{Child::spawn(argv, {.stdin_pipe = true})};
    const auto line = s.child.wait_line("ACCEPT ");
    // A server that does not come up fails the test with its output but does not stop it; port
    // then stays 0 and later handshakes fail too.
    EXPECT_TRUE(line) << s.child.output();
    if (line) s.port = static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
    return s;
  }
};

class TlsConnectTest : public ::testing::Test {
 protected:
  // One connection and handshake; the error text, or "" on success. With
  // `request`, a request is sent and the server's answer read as well, since a
  // TLS 1.3 server judges the client's certificate after the client's handshake.
  std::string handshake(const TlsServer& server, const morv_ir::UpstreamTls& settings,
                        std::string_view host = "backend.test", bool request = false) {
    // The connection goes to the loopback address whatever the host; host only enters the TLS
    // identity, so names that do not resolve can be tested.
    const morv_ir::SocketAddr addr(morv_ir::IpAddr::v4(127, 0, 0, 1), server.port);
    // The coroutine refers to the lambda's captures, so the lambda must outlive it; as a temporary
    // it lives until run has returned.
    return testing::run(io, [&]() -> boost::asio::awaitable<std::string> {
      auto conn = co_await UpStream::connect(addr, 10s);
      // The prefix keeps a refused connection from being mistaken for a TLS error.
      if (!conn) co_return "connect: " + conn.error().message();
      const TlsIdentity id = TlsIdentity::of(settings, host);
      auto done = co_await tls_handshake(*conn, id, settings, 10s);
      if (!done) co_return done.error().message();
      if (!request) co_return std::string();
      auto sent = co_await conn->write(
          boost::asio::buffer(std::string_view("GET / HTTP/1.0\r\n\r\n")), 10s);
      if (!sent) co_return sent.error().message();
      auto n = co_await conn->read_more(4096, 10s);
      if (!n) co_return n.error().message();
      // This status line is what s_server's -www page answers with, so `request` needs a server
      // started with that option.
      if (!conn->buffer().data().starts_with("HTTP/1.0 200")) co_return "no answer";
      co_return std::string();
    }());
  }

  // Settings that verify against one trusted file and send the server name. The default depth of 1
  // leaves room for the PKI's one intermediate.
  morv_ir::UpstreamTls verified(const std::filesystem::path& ca, std::uint32_t depth = 1) {
    morv_ir::UpstreamTls s;
    s.verify = true;
    s.trusted_ca = ca.string();
    s.verify_depth = depth;
    s.server_name = true;
    return s;
  }

  boost::asio::io_context io;
  // Declared before the scope that refers to it, and so destroyed after it. Each test gets new
  // locals and starts with no cached connectors.
  GenerationLocals locals;
  LocalsScope scope{locals};
  Pki pki;
};

// Host names are checked against the certificate's DNS names and an address against its IP
// entries; the certificate here has one of each.
TEST_F(TlsConnectTest, NamesAndAddressesWithoutCommonNameFallback) {
  const Material server = pki.server("srv", {"backend.test"}, {"127.0.0.1"});
  const TlsServer s = TlsServer::start(server);
  auto settings = verified(pki.root().cert);
  EXPECT_EQ(handshake(s, settings), "");
  EXPECT_EQ(handshake(s, settings, "127.0.0.1"), "");
  EXPECT_EQ(handshake(s, settings, "other.test"),
            "invalid peer certificate: certificate not valid for name");
  settings.name = "backend.test";  // the settings' name wins over the upstream's host
  EXPECT_EQ(handshake(s, settings, "other.test"), "");
  // A name that is not a valid DNS name is refused while the stream is prepared, before the
  // handshake is sent.
  settings.name = "bad name!";
  EXPECT_EQ(handshake(s, settings), "invalid dns name");

  // A certificate whose only name is its common name matches nothing.
  const Material cn_only = pki.issue("cn", {.common_name = "backend.test"});
  const TlsServer s2 = TlsServer::start(cn_only);
  EXPECT_EQ(handshake(s2, verified(pki.root().cert)),
            "invalid peer certificate: certificate not valid for name");
}

TEST_F(TlsConnectTest, VerifyDepthCountsIntermediatesSent) {
  // A second intermediate under the PKI's own, and a leaf under it.
  const Material sub = pki.issue(
      "sub",
      {.common_name = "sub CA", .usage = Usage::Any, .issuer = Issuer::Intermediate, .ca = true});
  const auto dir = pki.dir();
  morv_testing::TempDir work;
  // Signing needs the sub CA's certificate alone, while sub.cert_pem, used for the chain below,
  // also holds the intermediate above it.
  const auto sub_leaf = work.write("sub-leaf.pem", sub.leaf_pem);
  const auto ext =
      work.write("ext.cnf", "subjectAltName=DNS:backend.test\nextendedKeyUsage=serverAuth\n");
  const auto key = work.path() / "deep.key";
  const auto csr = work.path() / "deep.csr";
  const auto crt = work.path() / "deep.crt";
  // Makes the leaf's key and certificate request with the openssl program. -nodes leaves the key
  // unencrypted, so the server can load it without asking for a password.
  ASSERT_EQ(morv_testing::run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt",
                               "ec_paramgen_curve:P-256", "-nodes", "-keyout", key.string(),
                               "-subj", "/CN=deep", "-out", csr.string()})
                .status,
            0);
  // Signs the request with the sub CA. The extension file supplies backend.test as a DNS name; the
  // request itself has only the common name "deep", which would match nothing.
  ASSERT_EQ(morv_testing::run({"openssl", "x509", "-req", "-in", csr.string(), "-CA",
                               sub_leaf.string(), "-CAkey", sub.key.string(), "-set_serial", "7",
                               "-days", "2", "-extfile", ext.string(), "-out", crt.string()})
                .status,
            0);
  Material deep;
  deep.cert = crt;
  deep.key = key;
  deep.chain = work.write("deep.chain", sub.cert_pem);  // sub CA, then the PKI's intermediate
  const TlsServer two = TlsServer::start(deep);
  // The path is leaf, sub CA, intermediate, root. The two certificates between leaf and root are
  // more than depth 1 allows, so it counts as having no known issuer; depth 2 is just enough.
  EXPECT_EQ(handshake(two, verified(pki.root().cert, 1)),
            "invalid peer certificate: unknown issuer");
  EXPECT_EQ(handshake(two, verified(pki.root().cert, 2)), "");

  const TlsServer one = TlsServer::start(pki.server("srv", {"backend.test"}));
  EXPECT_EQ(handshake(one, verified(pki.root().cert, 1)), "");
  // The same server passes with depth 1: one intermediate lies below the root, which depth 0 does
  // not permit.
  EXPECT_EQ(handshake(one, verified(pki.root().cert, 0)),
            "invalid peer certificate: unknown issuer");
  // With the intermediate itself trusted, depth 0 suffices for a leaf it issued
  // directly, once the server stops sending the intermediate.
  Material bare = pki.server("bare", {"backend.test"});
  // An empty file makes TlsServer::start leave out the chain option.
  bare.chain = work.write("empty.chain", "");
  const TlsServer direct = TlsServer::start(bare);
  EXPECT_EQ(handshake(direct, verified(pki.intermediate().cert, 0)), "");
}

// The pinned certificate is both the server's own and the trusted one, so it needs no intermediate
// and passes at depth 0. Pinning does not switch off the name check.
TEST_F(TlsConnectTest, PinnedSelfSignedAndRefusedChains) {
  const Material pinned = pki.issue(
      "pinned",
      {.common_name = "pinned", .dns = {"backend.test"}, .issuer = Issuer::Self, .ca = true});
  const TlsServer p = TlsServer::start(pinned);
  EXPECT_EQ(handshake(p, verified(pinned.cert, 0)), "");
  EXPECT_EQ(handshake(p, verified(pinned.cert, 0), "other.test"),
            "invalid peer certificate: certificate not valid for name");
  // With the root trusted instead, the server's certificate is itself a CA, and that is reported
  // rather than an unknown issuer.
  EXPECT_EQ(handshake(p, verified(pki.root().cert)), "invalid peer certificate: CaUsedAsEndEntity");

  const Material expired =
      pki.issue("expired", {.common_name = "old", .dns = {"backend.test"}, .expired = true});
  const TlsServer e = TlsServer::start(expired);
  EXPECT_EQ(handshake(e, verified(pki.root().cert)),
            "invalid peer certificate: certificate expired");

  // The stranger's certificate is only trusted here, not served. The server's chain leads to the
  // PKI's root, which this client does not know.
  const Material stranger =
      pki.issue("stranger", {.common_name = "x", .dns = {"backend.test"}, .issuer = Issuer::Self});
  const TlsServer u = TlsServer::start(pki.server("srv", {"backend.test"}));
  EXPECT_EQ(handshake(u, verified(stranger.cert)), "invalid peer certificate: unknown issuer");

  // Without verification any chain and any name pass.
  morv_ir::UpstreamTls off;
  // The expired server and the one with a non-matching name are both accepted once verify is left
  // at its default.
  EXPECT_EQ(handshake(e, off, "anything.test"), "");
  EXPECT_EQ(handshake(u, off, "10.9.8.7"), "");
}

TEST_F(TlsConnectTest, ServerNameOnlyWhenAsked) {
  const Material fallback = pki.server("fallback", {"default.test"});
  const Material named = pki.server("named", {"backend.test"});
  // s_server switches to the second certificate when the client sends the name backend.test, and
  // otherwise serves the first. The intermediate is the trusted file below, so the named
  // certificate can be verified although it arrives without its issuer.
  const TlsServer s = TlsServer::start(
      fallback,
      {"-servername", "backend.test", "-cert2", named.cert.string(), "-key2", named.key.string()});
  // The default certificate comes with the intermediate, the named one without.
  auto settings = verified(pki.intermediate().cert, 1);
  EXPECT_EQ(handshake(s, settings), "");
  settings.server_name = false;  // no SNI: the server's default certificate comes back
  EXPECT_EQ(handshake(s, settings), "invalid peer certificate: certificate not valid for name");
  // The name is still checked when it is not sent: the default certificate is valid for
  // default.test, so this host passes.
  EXPECT_EQ(handshake(s, settings, "default.test"), "");
}

TEST_F(TlsConnectTest, ClientCertificatesVersionsAndBuildErrors) {
  const Material server = pki.server("srv", {"backend.test"});
  const Material client = pki.client("client");
  // -Verify demands a client certificate, -verify_return_error makes a bad one end the connection,
  // and -www answers the request that shows whether the client was accepted.
  const TlsServer s = TlsServer::start(server, {"-Verify", "1", "-CAfile", pki.root().cert.string(),
                                                "-verify_return_error", "-www"});
  auto settings = verified(pki.root().cert);
  // The server insists on a client certificate.
  EXPECT_NE(handshake(s, settings, "backend.test", true), "");
  settings.client_cert = morv_ir::CertPair{client.cert.string(), client.key.string()};
  EXPECT_EQ(handshake(s, settings, "backend.test", true), "");

  // Half a certificate pair is refused while the connector is built, before the stream is wrapped
  // in TLS.
  settings.client_cert = morv_ir::CertPair{client.cert.string(), ""};
  EXPECT_EQ(handshake(s, settings),
            "proxy_ssl_certificate and proxy_ssl_certificate_key must both be set");
  morv_ir::UpstreamTls no_ca;
  no_ca.verify = true;
  EXPECT_EQ(handshake(s, no_ca), "proxy_ssl_verify on requires proxy_ssl_trusted_certificate");
  // The two entries come from the settings without and with the complete client certificate. The
  // half pair and the missing CA file added nothing.
  EXPECT_TRUE(local<Connectors>().by_identity.size() == 2u);  // failed builds are not kept

  // This server speaks TLS 1.2 only, so a client that accepts it connects, and raising the minimum
  // to 1.3 leaves no version in common.
  const TlsServer old = TlsServer::start(server, {"-tls1_2"});
  auto modern = verified(pki.root().cert);
  EXPECT_EQ(handshake(old, modern), "");
  modern.min_version = morv_ir::TlsVersion::Tls13;
  EXPECT_NE(handshake(old, modern), "");
}

}  // namespace
}  // namespace morv_proxy::upstream
