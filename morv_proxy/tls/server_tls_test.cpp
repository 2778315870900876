/*
 * Checks the acceptor from three sides: by looking into a built one (certificate choice, ALPN
 * list), by the errors a broken configuration gives, and by real handshakes. For the handshakes a
 * TlsServer runs in a thread of the test, and the openssl s_client tool connects to it as a
 * separate process. The server writes its view of the handshake as one text line, which comes back
 * in the tool's output next to the tool's own report, so that the tests can search one string for
 * both views. Sessions travel between two runs of the tool through files in the directory of the
 * test's Pki.
 */
#include "morv_proxy/tls/server_tls.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "morv_proxy/server/prepared.hpp"
#include "testing/pki.hpp"
#include "testing/process.hpp"
#include "testing/support/runtime_test_support.hpp"

namespace morv_proxy::tls {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using morv_ir::CertPair;
using morv_ir::ServerName;
using morv_ir::TlsConfig;
using morv_testing::pki::Material;
using morv_testing::pki::Pki;

// Hands over the two file paths, not their contents, so the files must still be in place when an
// acceptor is built from the configuration.
CertPair pair_of(const Material& m) { return {m.cert.string(), m.key.string()}; }

ServerName exact(std::string name) { return ServerName::Exact{std::move(name)}; }
ServerName suffix(std::string s) { return ServerName::SuffixWildcard{std::move(s)}; }

// Certificates for the SNI cases: a default, an exact name and two wildcards.
struct SniMaterial {
  // Declared first because members are initialised in declaration order and the initialisers below
  // call it.
  Pki pki;
  Material fallback = pki.server("default", {"default.test"});
  Material a = pki.server("a", {"a.site.test"});
  Material wild = pki.server("wild", {"*.site.test"});
  // Lies under the suffix of `wild` as well: x.b.site.test ends in both ".site.test" and
  // ".b.site.test", which makes the longest match observable.
  Material deep = pki.server("deep", {"*.b.site.test"});

  // A configuration that builds as it stands; the tests change single settings of a copy, so that
  // a different outcome comes from that change.
  TlsConfig config() const {
    TlsConfig c;
    c.certificates = {pair_of(fallback)};
    // The shorter suffix stands before the longer one, so taking the first match would give the
    // wrong key for x.b.site.test. The capital B shows that configured names are lower-cased too.
    c.sni = {
        {.names = {exact("a.site.test")}, .certificates = {pair_of(a)}},
        {.names = {suffix(".site.test")}, .certificates = {pair_of(wild)}},
        {.names = {suffix(".B.site.test")}, .certificates = {pair_of(deep)}},
    };
    c.alpn = {"h2", "http/1.1"};
    c.session_tickets = true;
    c.session_timeout_secs = 300;
    return c;
  }
};

// Installed before anything in the process allocated through the library: a static object or a
// dependency that does so first would silently bring back the cost of its error-queue clears.
TEST(TlsLibrary, AllocatesThroughTheProcesssOwnFunctions) {
  EXPECT_TRUE(library_memory_installed());
}

// Asks the resolver directly, without a handshake, and expects the very key object that was loaded
// for the matching entry.
TEST(TlsAcceptor, SniChoices) {
  SniMaterial m;
  const auto acc = acceptor(m.config());
  ASSERT_TRUE(acc.has_value()) << acc.error();
  const SniResolver& r = (*acc)->resolver();
  // Has to stop the test when it fails, because the next line indexes the vector without a bounds
  // check.
  ASSERT_EQ(r.suffix.size(), 2u);
  // Entry 1 was configured as ".B.site.test": it keeps its place in the list and loses its
  // capital.
  EXPECT_EQ(r.suffix[1].first, ".b.site.test");

  const auto& fallback = r.default_key;
  const auto& a = r.exact.at(0).second;
  const auto& wild = r.suffix.at(0).second;
  const auto& deep = r.suffix.at(1).second;
  struct Row {
    std::optional<std::string_view> name;
    // Points at the shared pointer in the resolver, so the comparison below is one of object
    // identity and not of certificate contents.
    const std::shared_ptr<const CertifiedKey>* key;
  };
  // The bare site.test gets the default key because the suffix begins with a dot, which that name
  // lacks. For x.b.site.test both suffixes match, and the one of 12 characters beats the one of
  // 10.
  const Row rows[] = {
      {"a.site.test", &a},       {"A.SITE.TEST", &a},      {"x.b.site.test", &deep},
      {"y.site.test", &wild},    {"site.test", &fallback}, {"other.test", &fallback},
      {std::nullopt, &fallback},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(r.choose(row.name), *row.key) << row.name.value_or("(no name)");
  }
}

TEST(TlsAcceptor, AlpnLists) {
  struct Row {
    std::vector<std::string> alpn, offered;
  };
  // The last two rows hold the same protocols in opposite order, so a list that was sorted or put
  // into a fixed order would fail one of them.
  const Row rows[] = {
      {{}, {}},
      {{"h2", "http/1.1"}, {"h2", "http/1.1"}},
      {{"http/1.1", "h2"}, {"http/1.1", "h2"}},
  };
  for (const Row& r : rows) EXPECT_EQ(alpn_protocols(r.alpn), r.offered);
}

// Each row spoils one part of a configuration that otherwise builds, then expects the exact
// message and error kind.
TEST(TlsAcceptor, BuildErrors) {
  SniMaterial m;
  const std::string missing = (m.pki.dir() / "missing.pem").string();
  struct Row {
    const char* name;
    std::function<void(TlsConfig&)> change;
    std::string error;
    morv_core::ErrorKind kind;
  };
  const std::vector<Row> rows = {
      {"bad cipher name", [](TlsConfig& c) { c.ciphers = "AES128-SHA"; },
       R"(ssl_ciphers: cannot map "AES128-SHA" to a cipher suite)", ErrorKind::InvalidInput},
      // Checked although TLS 1.3 alone offers no TLS 1.2 suite.
      {"ciphers under TLS 1.3",
       [](TlsConfig& c) {
         c.min_version = morv_ir::TlsVersion::Tls13;
         // A lone separator: the list is not empty, yet it holds no suite name.
         c.ciphers = ":";
       },
       "ssl_ciphers: names no usable cipher suite", ErrorKind::InvalidInput},
      {"no certificate", [](TlsConfig& c) { c.certificates.clear(); }, "no certificate configured",
       ErrorKind::InvalidInput},
      {"SNI entry without certificate", [](TlsConfig& c) { c.sni[1].certificates.clear(); },
       "no certificate configured", ErrorKind::InvalidInput},
      // An entry whose names are all ignored still loads its files.
      {"ignored names",
       [&](TlsConfig& c) {
         // Both paths are missing, and the default certificate stays valid, so the expected error
         // can come only from loading this added entry.
         c.sni.push_back({.names = {ServerName::Any{}}, .certificates = {{missing, missing}}});
       },
       missing + ": No such file or directory", ErrorKind::NotFound},
      {"client certificates without a CA", [](TlsConfig& c) { c.require_client_cert = true; },
       "ssl_verify_client on requires ssl_client_certificate", ErrorKind::InvalidInput},
      {"missing CA file",
       [&](TlsConfig& c) {
         c.require_client_cert = true;
         c.client_ca = missing;
       },
       missing + ": No such file or directory", ErrorKind::NotFound},
  };
  for (const Row& r : rows) {
    // Built anew for each row, so that the changes of earlier rows do not add up.
    TlsConfig c = m.config();
    r.change(c);
    const auto got = acceptor(c);
    // Ends the test on an unexpected success, since there would be no error to read in the lines
    // below.
    ASSERT_FALSE(got.has_value()) << r.name;
    EXPECT_EQ(got.error().message(), r.error) << r.name;
    EXPECT_EQ(got.error().kind(), r.kind) << r.name;
  }

  // A CA file is not read at all unless client certificates are asked for.
  TlsConfig c = m.config();
  c.client_ca = missing;
  EXPECT_TRUE(acceptor(c).has_value());
}

// A TLS server on 127.0.0.1 for one acceptor: after each handshake it writes one
// line with what the handshake settled, then closes.
class TlsServer {
 public:
  // Binds to port 0, so the system picks a free port and several servers can run side by side;
  // port() tells which one. The accept loop is spawned before the thread starts, because run()
  // returns at once when the context has no work.
  TlsServer(std::shared_ptr<const Acceptor> tls, bool check_client)
      : tls_(std::move(tls)), check_client_(check_client) {
    listener_.open(tcp::v4());
    listener_.bind({asio::ip::make_address("127.0.0.1"), 0});
    listener_.listen();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // The thread must be joined before the members it uses are destroyed. Stopping the context first
  // makes run() return although the accept loop is still waiting; connections in progress are
  // dropped.
  ~TlsServer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return listener_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket =
          co_await listener_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // Gives the connection its own coroutine, so that a client slow in its handshake does not
      // keep the next one from being accepted.
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  // Takes the socket by value: it then lives in the coroutine's frame, after the accept loop has
  // gone on to the next connection.
  asio::awaitable<void> serve(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls_->context());
    boost::system::error_code ec;
    co_await stream.async_handshake(asio::ssl::stream_base::server,
                                    asio::redirect_error(asio::use_awaitable, ec));
    // After a failed handshake nothing is written, so the client's output has no facts line and a
    // test looking for one fails.
    if (ec) co_return;
    const Negotiated facts = negotiated(stream.native_handle());
    // A missing server name is written as "-". A connection with neither ALPN nor a name thus
    // reads "facts alpn= sni=- resumed=no", where the space right after "alpn=" proves that no
    // protocol was agreed.
    std::string line = "facts alpn=" + facts.alpn + " sni=" + facts.server_name.value_or("-") +
                       " resumed=" + (facts.resumed ? "yes" : "no");
    // Asked only where the acceptor has client-certificate trust, as client_refusal requires.
    if (check_client_) {
      line += " refusal=" + std::string(client_refusal(stream.native_handle()).value_or("none"));
    }
    line += "\n";
    // The buffer merely refers to `line`, which stays valid across the suspension because it is a
    // local of this coroutine.
    co_await asio::async_write(stream, asio::buffer(line),
                               asio::redirect_error(asio::use_awaitable, ec));
    // Sends the TLS closing alert, on which the waiting s_client ends its run. An error is
    // dropped, as the line has been written by then.
    co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
  }

  std::shared_ptr<const Acceptor> tls_;
  bool check_client_;
  // Declared before the listener, which is built on it and must be destroyed first. One thread
  // runs the context, so the coroutines never run at the same time and need no locks.
  asio::io_context io_{1};
  tcp::acceptor listener_{io_};
  std::thread thread_;
};

// One s_client run against the server; returns its output.
std::string s_client(const TlsServer& server, std::vector<std::string> args) {
  // With -ign_eof the tool does not quit when its standard input ends, but stays until the server
  // closes; otherwise it could leave before the facts line arrives.
  std::vector<std::string> argv = {"openssl", "s_client", "-connect",
                                   "127.0.0.1:" + std::to_string(server.port()), "-ign_eof"};
  argv.insert(argv.end(), args.begin(), args.end());
  return morv_testing::run(argv).output;
}

bool has(const std::string& output, std::string_view needle) {
  return output.find(needle) != std::string::npos;
}

// Takes the choices tested above through real handshakes: the certificate is read from the
// client's report, ALPN and server name from the server's line.
TEST(TlsAcceptor, ServesSClient) {
  SniMaterial m;
  const auto acc = acceptor(m.config());
  ASSERT_TRUE(acc.has_value()) << acc.error();
  TlsServer server(*acc, false);

  struct Row {
    std::vector<std::string> args;
    std::string subject;  // the certificate's common name
    std::string facts;
  };
  // The name comes back as sent, A.Site.Test, although the certificate is chosen without regard to
  // case. A client that offers "http/1.1,h2" gets h2, because the order of the server's list
  // decides and not that of the client.
  const std::vector<Row> rows = {
      {{"-servername", "a.site.test"}, "CN = a.site.test", "facts alpn= sni=a.site.test"},
      {{"-servername", "A.Site.Test"}, "CN = a.site.test", "facts alpn= sni=A.Site.Test"},
      {{"-servername", "x.b.site.test"}, "CN = *.b.site.test", "sni=x.b.site.test"},
      {{"-servername", "y.site.test"}, "CN = *.site.test", "sni=y.site.test"},
      {{"-servername", "site.test"}, "CN = default.test", "sni=site.test"},
      {{"-noservername"}, "CN = default.test", "facts alpn= sni=-"},
      {{"-noservername", "-alpn", "h2"}, "CN = default.test", "facts alpn=h2"},
      {{"-noservername", "-alpn", "http/1.1,h2"}, "CN = default.test", "facts alpn=h2"},
      {{"-noservername", "-alpn", "http/1.1", "-tls1_2"},
       "CN = default.test",
       "facts alpn=http/1.1"},
  };
  for (const Row& r : rows) {
    const std::string out = s_client(server, r.args);
    SCOPED_TRACE(r.args.back());
    EXPECT_TRUE(has(out, "subject=O = morv test, " + r.subject)) << out;
    EXPECT_TRUE(has(out, r.facts)) << out;
    // Where h2 was agreed, the client must report it too, so both ends are known to hold the same
    // result.
    if (r.facts.starts_with("facts alpn=h2")) {
      EXPECT_TRUE(has(out, "ALPN protocol: h2")) << out;
    }
  }

  // A listener that offers no protocol ignores the client's list: the handshake completes
  // without ALPN, whatever the client offered.
  TlsConfig plain = m.config();
  plain.alpn.clear();
  const auto h1 = acceptor(plain);
  ASSERT_TRUE(h1.has_value());
  TlsServer h1_server(*h1, false);
  EXPECT_TRUE(has(s_client(h1_server, {"-noservername", "-alpn", "h2"}), "facts alpn= sni=-"));
  EXPECT_TRUE(
      has(s_client(h1_server, {"-noservername", "-alpn", "h2,http/1.1"}), "facts alpn= sni=-"));

  // A key that does not belong to its certificate would fail every handshake: no acceptor is
  // built with it.
  TlsConfig mismatched = m.config();
  // Two valid files that do not belong together: the default certificate with the key of
  // a.site.test.
  mismatched.certificates = {{m.fallback.cert.string(), m.a.key.string()}};
  const auto bad = acceptor(mismatched);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("private key does not match the certificate"),
            std::string::npos)
      << bad.error().message();
}

// Connects once to save a session, then again to offer it, and compares what client and server say
// about resumption with the row's expectation.
TEST(TlsAcceptor, Resumption) {
  SniMaterial m;
  struct Row {
    const char* name;
    bool tickets;
    std::optional<std::uint32_t> cache;
    std::vector<std::string> client;
    bool reused;
  };
  // No client arguments means TLS 1.3. With -no_ticket a TLS 1.2 client can resume by session ID
  // alone, which needs the server's store; a capacity of 0 must act like having no store.
  const std::vector<Row> rows = {
      {"tickets, TLS 1.3", true, std::nullopt, {}, true},
      {"tickets, TLS 1.2", true, std::nullopt, {"-tls1_2"}, true},
      {"session cache, TLS 1.3", false, 10, {}, true},
      {"session cache by ID, TLS 1.2", false, 10, {"-tls1_2", "-no_ticket"}, true},
      {"cache of capacity 0", false, 0, {}, false},
      {"cache of capacity 0, TLS 1.2", false, 0, {"-tls1_2", "-no_ticket"}, false},
      {"nothing", false, std::nullopt, {"-tls1_2"}, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto acc = acceptor_with_resumption(m.config(), {r.tickets, r.cache});
    ASSERT_TRUE(acc.has_value()) << acc.error();
    TlsServer server(*acc, false);
    const std::string session = (m.pki.dir() / "session.pem").string();
    // Removes what an earlier row saved; otherwise the check for the file below would find a stale
    // session and the second run would offer it.
    std::filesystem::remove(session);

    std::vector<std::string> first = r.client;
    first.insert(first.end(), {"-servername", "a.site.test", "-sess_out", session});
    const std::string out1 = s_client(server, first);
    EXPECT_TRUE(has(out1, "resumed=no")) << out1;

    // Without tickets or a session store the client may get nothing to offer.
    if (!r.reused && !std::filesystem::exists(session)) continue;
    const std::string renewed = (m.pki.dir() / "renewed.pem").string();
    std::filesystem::remove(renewed);
    std::vector<std::string> second = r.client;
    second.insert(second.end(),
                  {"-servername", "a.site.test", "-sess_in", session, "-sess_out", renewed});
    const std::string out2 = s_client(server, second);
    // "Reused, " is the client's word and "resumed=" the server's; both must agree with the row.
    EXPECT_EQ(has(out2, "Reused, "), r.reused) << out2;
    EXPECT_TRUE(has(out2, r.reused ? "resumed=yes" : "resumed=no")) << out2;
    EXPECT_TRUE(has(out2, "sni=a.site.test")) << out2;
    // A resumed TLS 1.3 connection hands out a ticket of its own, so that a client that uses each
    // ticket once (as TLS 1.3 clients do) resumes its next connection as well. TLS 1.2 clients
    // offer their ticket again; the client tool writes out no renewed TLS 1.2 session.
    if (!r.tickets || !r.client.empty()) continue;
    std::vector<std::string> third = r.client;
    third.insert(third.end(), {"-servername", "a.site.test", "-sess_in", renewed});
    const std::string out3 = s_client(server, third);
    EXPECT_TRUE(has(out3, "Reused, ")) << out3;
    EXPECT_TRUE(has(out3, "resumed=yes")) << out3;
  }

  // Sessions of one acceptor mean nothing to another built from the same settings.
  const std::string session = (m.pki.dir() / "session.pem").string();
  const auto one = acceptor_with_resumption(m.config(), {true, 10});
  const auto two = acceptor_with_resumption(m.config(), {true, 10});
  ASSERT_TRUE(one.has_value() && two.has_value());
  TlsServer first(*one, false), second(*two, false);
  // Covers the three ways to resume: TLS 1.3 tickets, TLS 1.2 tickets and TLS 1.2 session IDs.
  for (const std::vector<std::string>& protocol :
       {std::vector<std::string>{}, {"-tls1_2"}, {"-tls1_2", "-no_ticket"}}) {
    std::filesystem::remove(session);
    std::vector<std::string> args = protocol;
    args.insert(args.end(), {"-noservername", "-sess_out", session});
    EXPECT_TRUE(has(s_client(first, args), "resumed=no"));
    args = protocol;
    args.insert(args.end(), {"-noservername", "-sess_in", session});
    // The foreign acceptor must fall back to a full handshake. The same file then resumes at the
    // acceptor that made it, which shows that the session was good and the refusal was due to the
    // other acceptor.
    EXPECT_TRUE(has(s_client(second, args), "resumed=no"));
    EXPECT_TRUE(has(s_client(first, args), "resumed=yes"));
  }
}

// Client certificates that are missing or do not verify still let the handshake finish here; the
// refusal is read afterwards and must survive resumption.
TEST(TlsAcceptor, ClientCertificates) {
  SniMaterial m;
  Pki foreign;
  const Material client = m.pki.client("client");
  const Material no_client_auth = m.pki.client("no-client-auth", false);
  // Issued by a second Pki whose root is not in the configured CA file, so its chain cannot lead
  // to a trusted root.
  const Material stranger = foreign.client("stranger");

  TlsConfig config = m.config();
  config.require_client_cert = true;
  config.client_ca = m.pki.root().cert.string();
  config.session_cache_capacity = 10;
  const auto acc = acceptor(config);
  ASSERT_TRUE(acc.has_value()) << acc.error();
  // The CA file holds the one root certificate, hence one subject in the certificate request.
  EXPECT_EQ((*acc)->client_ca_hints().size(), 1u);
  TlsServer server(*acc, true);

  auto with_cert = [](const Material& c) {
    return std::vector<std::string>{"-cert",        c.cert.string(), "-key",
                                    c.key.string(), "-cert_chain",   c.chain.string()};
  };
  struct Row {
    const char* name;
    std::vector<std::string> cert;
    std::vector<std::string> protocol;
    std::string refusal;
  };
  // "none" is what the server writes when client_refusal returns nothing. A certificate without
  // the clientAuth usage is refused although its CA is the trusted one.
  const std::vector<Row> rows = {
      {"no certificate", {}, {}, "No required SSL certificate was sent"},
      {"verified", with_cert(client), {}, "none"},
      {"verified, TLS 1.2", with_cert(client), {"-tls1_2"}, "none"},
      {"no clientAuth usage", with_cert(no_client_auth), {}, "The SSL certificate error"},
      {"no clientAuth usage, TLS 1.2",
       with_cert(no_client_auth),
       {"-tls1_2"},
       "The SSL certificate error"},
      {"another CA", with_cert(stranger), {}, "The SSL certificate error"},
  };
  const std::string session = (m.pki.dir() / "client-session.pem").string();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::filesystem::remove(session);
    std::vector<std::string> first = r.protocol;
    first.insert(first.end(), r.cert.begin(), r.cert.end());
    first.insert(first.end(), {"-noservername", "-sess_out", session});
    const std::string out1 = s_client(server, first);
    EXPECT_TRUE(has(out1, "resumed=no refusal=" + r.refusal)) << out1;

    // The resumed session keeps the verdict of the handshake that made it.
    std::vector<std::string> second = r.protocol;
    // Leaves out the row's certificate on purpose. If the verdict were made anew, the "verified"
    // rows would now read "No required SSL certificate was sent" instead of "none".
    second.insert(second.end(), {"-noservername", "-sess_in", session});
    const std::string out2 = s_client(server, second);
    EXPECT_TRUE(has(out2, "resumed=yes refusal=" + r.refusal)) << out2;
  }
}

// The acceptor a generation gets from its loaded listener material, not one built by hand:
// certificates by name, ALPN, resumption and client-certificate verdicts all come through.
TEST(TlsAcceptor, ServesFromPreparedMaterial) {
  SniMaterial m;
  const Material no_client_auth = m.pki.client("no-client-auth", false);
  morv_ir::IrConfig config = morv_proxy::server::test_support::base_config();
  TlsConfig tls = m.config();
  tls.require_client_cert = true;
  tls.client_ca = m.pki.root().cert.string();
  config.listeners[1].tls = tls;
  const auto prepared = morv_proxy::server::Prepared::load(config);
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  // Must end the test when it fails, since the server would otherwise dereference a null acceptor.
  ASSERT_TRUE(prepared->listeners[1].tls);
  TlsServer server(prepared->listeners[1].tls, true);

  struct Row {
    std::vector<std::string> args;
    std::vector<std::string> expected;
  };
  const std::string session = (m.pki.dir() / "prepared-session.pem").string();
  // The order matters: the row with -sess_out writes the session file that the row with -sess_in
  // reads. Most rows send no client certificate and would be refused, but the handshake completes,
  // so their other facts can still be checked.
  const std::vector<Row> rows = {
      {{"-servername", "a.site.test"}, {"subject=O = morv test, CN = a.site.test"}},
      {{"-servername", "y.site.test"}, {"subject=O = morv test, CN = *.site.test"}},
      {{"-noservername"}, {"subject=O = morv test, CN = default.test", "sni=-"}},
      {{"-noservername", "-alpn", "h2"}, {"ALPN protocol: h2", "facts alpn=h2"}},
      {{"-noservername", "-sess_out", session}, {"resumed=no"}},
      {{"-noservername", "-sess_in", session}, {"Reused, ", "resumed=yes"}},
      {{"-noservername", "-cert", no_client_auth.cert.string(), "-key", no_client_auth.key.string(),
        "-cert_chain", no_client_auth.chain.string()},
       {"refusal=The SSL certificate error"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.args.back());
    const std::string out = s_client(server, r.args);
    for (const std::string& needle : r.expected) EXPECT_TRUE(has(out, needle)) << out;
  }
}

}  // namespace
}  // namespace morv_proxy::tls
