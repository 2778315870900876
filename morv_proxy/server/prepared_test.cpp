/*
 * Runs Prepared::load against real certificates, password files and log paths in a temporary
 * directory. One test loads a configuration without any such material, one loads every kind at
 * once and counts what was opened, and a table breaks the loadable configuration one way per row.
 * The table's last rows break several stages together, so that the reported error proves the order
 * in which the stages run. The fixture builds a fresh configuration on each call, which lets the
 * tests edit theirs freely.
 */
#include "morv_proxy/server/prepared.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "morv_proxy/tls/server_tls.hpp"
#include "testing/pki.hpp"
#include "testing/support/runtime_test_support.hpp"

namespace morv_proxy::server {
namespace {

using morv_core::ErrorKind;
using morv_ir::IrConfig;
using morv_ir::phase::AccessOp;

// The base configuration with its TLS listener on real certificates and a
// third, plain listener; no password files and no logs yet.
struct PreparedFixture {
  // Must stay the first member: `site` and `dir` are initialised from it, and members are
  // initialised in declaration order.
  morv_testing::pki::Pki pki;
  morv_testing::pki::Material site = pki.server("site", {"site.test"});
  std::filesystem::path dir = pki.dir();

  IrConfig config() const {
    IrConfig c = test_support::base_config();
    c.listeners[1].tls->certificates = {{site.cert.string(), site.key.string()}};
    // Copied from the plain listener at position 0, then given port 8081 so that the two do not
    // share an address.
    c.listeners.push_back(c.listeners[0]);
    c.listeners[2].addr.set_port(8081);
    return c;
  }
  // The directory "absent" is not created, so even a log opened for appending, which could
  // otherwise create its file, fails with NotFound.
  std::string missing(std::string_view name) const { return (dir / "absent" / name).string(); }
};

TEST(Prepared, PlainConfigurationGivesEmptyMaterial) {
  IrConfig plain = test_support::base_config();
  plain.listeners[1].tls.reset();
  plain.listeners[1].protocols.h2 = false;
  const auto loaded = Prepared::load(plain);
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->listeners.size(), 2u);
  for (const PreparedListener& l : loaded->listeners) {
    EXPECT_FALSE(l.tls);
    EXPECT_FALSE(l.client_trust);
  }
  EXPECT_TRUE(loaded->credentials->files().empty());
  EXPECT_TRUE(loaded->access_logs.is_empty());
  EXPECT_TRUE(loaded->error_logs.is_empty());
}

TEST(Prepared, LoadsEveryPartOnce) {
  PreparedFixture f;
  IrConfig c = f.config();
  // Client certificates asked for on the TLS listener; a CA named without them
  // on the plain one is never read.
  c.listeners[1].tls->require_client_cert = true;
  c.listeners[1].tls->client_ca = f.pki.root().cert.string();
  // The copy brings the working certificate along, so the listener still gets an acceptor while
  // the two lines below change only the client certificate side.
  c.listeners[2].tls = c.listeners[1].tls;
  c.listeners[2].tls->require_client_cert = false;
  c.listeners[2].tls->client_ca = f.missing("ca.pem");
  const std::string users = (f.dir / "users").string();
  { std::ofstream(users) << "alice:secret\n"; }
  auto& locations = c.servers[0].locations;
  locations.resize(2);
  locations[1].id = morv_ir::matcher::LocationId{2};
  // Both locations name the same file, and the credentials are expected to hold it once.
  locations[0].access.push_back(AccessOp::BasicAuth{.user_file = users});
  locations[1].access.push_back(AccessOp::BasicAuth{.user_file = users});
  locations[1].access.push_back(AccessOp::BasicAuth{.user_file = ""});
  const std::string access = (f.dir / "access.log").string();
  // The global list and a location name the same path, which must end up as one sink.
  c.globals.access_logs.push_back({.path = access});
  locations[1].access_logs.push_back({.path = access});
  c.servers[0].error_log = morv_ir::ErrorLog{(f.dir / "error.log").string()};
  // This path could not be opened, so the load succeeds only if a log switched off is left
  // unopened.
  locations[1].error_log = morv_ir::ErrorLog{.path = f.missing("off.log"), .off = true};

  const auto loaded = Prepared::load(c);
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->listeners.size(), 3u);
  EXPECT_FALSE(loaded->listeners[0].tls);
  EXPECT_TRUE(loaded->listeners[1].tls);
  EXPECT_TRUE(loaded->listeners[1].client_trust);
  EXPECT_TRUE(loaded->listeners[2].tls);
  EXPECT_FALSE(loaded->listeners[2].client_trust);
  EXPECT_EQ(loaded->credentials->files().size(), 1u);
  EXPECT_EQ(loaded->access_logs.sinks().size(), 1u);
  EXPECT_EQ(loaded->error_logs.sinks().size(), 1u);
}

// Each row breaks the loadable configuration; the first failure in load order
// is the result, with its text and kind.
TEST(Prepared, ErrorsTable) {
  PreparedFixture f;
  const std::string bad_users = (f.dir / "bad-users").string();
  { std::ofstream(bad_users) << "a:1\nb:2\nc:3\nd:4\nmallory\n"; }
  const auto basic_auth = [](IrConfig& c, std::string file) {
    c.servers[0].locations[0].access.push_back(AccessOp::BasicAuth{.user_file = std::move(file)});
  };
  const std::string cert = f.missing("cert.pem");
  const std::string users = f.missing("users");
  const std::string access = f.missing("access.log");
  const std::string error = f.missing("error.log");
  const struct {
    const char* name;
    std::function<void(IrConfig&)> change;
    ErrorKind kind;
    std::string message;
  } cases[] = {
      {"client certificates without a CA",
       [](IrConfig& c) { c.listeners[1].tls->require_client_cert = true; }, ErrorKind::InvalidInput,
       "ssl_verify_client on requires ssl_client_certificate"},
      {"missing certificate",
       [&](IrConfig& c) { c.listeners[1].tls->certificates[0].cert_path = cert; },
       ErrorKind::NotFound, cert + ": No such file or directory"},
      {"missing password file", [&](IrConfig& c) { basic_auth(c, users); }, ErrorKind::NotFound,
       users + ": " + users + ": No such file or directory"},
      {"bad password line", [&](IrConfig& c) { basic_auth(c, bad_users); }, ErrorKind::InvalidData,
       bad_users + ": line 5: missing ':' separator"},
      {"access log",
       [&](IrConfig& c) { c.servers[0].locations[0].access_logs.push_back({.path = access}); },
       ErrorKind::NotFound, "access_log " + access + ": " + access + ": No such file or directory"},
      {"error log", [&](IrConfig& c) { c.servers[0].error_log = morv_ir::ErrorLog{error}; },
       ErrorKind::NotFound, "error_log " + error + ": " + error + ": No such file or directory"},
      {"listeners before password files",
       [&](IrConfig& c) {
         // The ordering rows make their changes in the reverse of the load order, so the expected
         // error cannot come from the order of the edits.
         basic_auth(c, users);
         c.listeners[1].tls->certificates[0].cert_path = cert;
       },
       ErrorKind::NotFound, cert + ": No such file or directory"},
      {"password files before logs",
       [&](IrConfig& c) {
         c.servers[0].error_log = morv_ir::ErrorLog{error};
         c.globals.access_logs.push_back({.path = access});
         basic_auth(c, users);
       },
       ErrorKind::NotFound, users + ": " + users + ": No such file or directory"},
      {"access logs before error logs",
       [&](IrConfig& c) {
         c.servers[0].error_log = morv_ir::ErrorLog{error};
         c.globals.access_logs.push_back({.path = access});
       },
       ErrorKind::NotFound, "access_log " + access + ": " + access + ": No such file or directory"},
  };
  // The unbroken configuration has to load first; otherwise a row could fail for a reason that is
  // not its own.
  ASSERT_TRUE(Prepared::load(f.config()));
  for (const auto& c : cases) {
    // Built anew for each row, so that one row's damage does not carry over into the next.
    IrConfig config = f.config();
    c.change(config);
    const auto loaded = Prepared::load(config);
    // Ends the test on an unexpected success, because the lines below read the error, which a
    // successful result does not have.
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().kind(), c.kind) << c.name;
    EXPECT_EQ(loaded.error().message(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace morv_proxy::server
