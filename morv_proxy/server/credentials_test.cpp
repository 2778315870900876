/*
 * Runs the loader on small password files written to a temporary directory, then puts
 * Authorization values to the credentials object it returns. Configurations are built in memory
 * and name the files only by path, so each load goes through the disk read and the parser. The
 * accepted and rejected cases use plain-text entries, which `verify` settles within the call, so
 * no case here reaches `verify_waiting`.
 */
#include "morv_proxy/server/credentials.hpp"

#include <gtest/gtest.h>

#include "morv_core/event.hpp"
#include "morv_engine/base64.hpp"
#include "testing/process.hpp"

namespace morv_proxy::server {
namespace {

using morv_core::ErrorKind;
using morv_core::event::Capture;
using morv_core::event::Level;
using morv_ir::IrConfig;
using morv_ir::phase::AccessOp;

// One server whose locations each carry basic-auth rules for these files.
IrConfig with_user_files(const std::vector<std::vector<std::string>>& per_location) {
  IrConfig c = IrConfig::empty();
  morv_ir::Server s;
  s.id = 1;
  std::uint32_t id = 0;
  for (const auto& files : per_location) {
    morv_ir::Location l;
    l.id = morv_ir::matcher::LocationId{++id};
    // Only the path is set: with `users` left empty the loader reads the file itself. An empty
    // path is passed through as a rule, which the loader skips.
    for (const auto& f : files) l.access.push_back(AccessOp::BasicAuth{.user_file = f});
    s.locations.push_back(std::move(l));
  }
  c.servers.push_back(std::move(s));
  return c;
}

std::string basic(std::string_view user_and_password) {
  return "Basic " + morv_engine::base64::encode(user_and_password);
}

TEST(LoadHtpasswdFiles, OneEntryPerPathAsWritten) {
  morv_testing::TempDir dir;
  const std::string a = dir.write("a.htpasswd", "# users\n\nalice:secret\n").string();
  // The same file spelled with an extra "/./". Paths are compared as strings and not normalised,
  // so the four rules below give two entries: `a` once despite its repeat, and `dotted`.
  const std::string dotted = (dir.path() / "." / "a.htpasswd").string();
  auto loaded = load_htpasswd_files(with_user_files({{a, ""}, {a, dotted}}));
  ASSERT_TRUE(loaded) << loaded.error();
  const auto& files = (*loaded)->files();
  EXPECT_EQ(files.size(), 2u);
  EXPECT_TRUE(files.contains(a));
  EXPECT_TRUE(files.contains(dotted));
  EXPECT_FALSE(files.contains(""));

  auto empty = load_htpasswd_files(IrConfig::empty());
  ASSERT_TRUE(empty);
  EXPECT_TRUE((*empty)->files().empty());
}

TEST(LoadHtpasswdFiles, ErrorsNameTheFileAsWritten) {
  morv_testing::TempDir dir;
  const std::string good = dir.write("good", "alice:secret\n").string();
  const std::string missing = (dir.path() / "missing").string();
  const std::string no_colon = dir.write("no-colon", "a:1\nb:2\n#c\n\nmallory\n").string();
  const std::string sha512 = dir.write("sha512", "a:1\nb:2\ncarol:$6$salt$hash\n").string();
  const std::string latin1 = dir.write("latin1", "caf\xe9:x\n").string();
  // Read failures show the path twice, since the reader's own message has it and the loader adds
  // it again as context; parse failures show it once.
  const struct {
    std::string file;
    ErrorKind kind;
    std::string message;
  } cases[] = {
      {missing, ErrorKind::NotFound, missing + ": " + missing + ": No such file or directory"},
      {no_colon, ErrorKind::InvalidData, no_colon + ": line 5: missing ':' separator"},
      {sha512, ErrorKind::InvalidData,
       sha512 + ": line 3: user carol uses SHA-512 crypt, which morv does not support"},
      {latin1, ErrorKind::InvalidData, latin1 + ": " + latin1 + ": not valid UTF-8"},
  };
  for (const auto& c : cases) {
    // The good file comes first, so this also shows that one bad file fails the whole load.
    const auto loaded = load_htpasswd_files(with_user_files({{good}, {c.file}}));
    ASSERT_FALSE(loaded) << c.file;
    EXPECT_EQ(loaded.error().kind(), c.kind) << c.file;
    EXPECT_EQ(loaded.error().message(), c.message);
  }
}

TEST(LoadedCredentials, Verify) {
  morv_testing::TempDir dir;
  // The first colon ends the user name, so user "colon" has the password "a:b:c".
  const std::string path =
      dir.write("users", "alice:secret\nbob:old\nbob:new\ncolon:a:b:c\n").string();
  const auto creds = *load_htpasswd_files(with_user_files({{path}}));
  const struct {
    const char* name;
    std::optional<std::string> authorization;
    std::uint8_t verdict;
  } cases[] = {
      {"accepted", basic("alice:secret"), 1},
      {"lower-case scheme", "basic " + morv_engine::base64::encode("alice:secret"), 1},
      {"capital scheme", "BASIC " + morv_engine::base64::encode("alice:secret"), 2},
      {"wrong password", basic("alice:Secret"), 2},
      {"unknown user", basic("eve:secret"), 2},
      {"no header", std::nullopt, 2},
      {"later line wins", basic("bob:new"), 1},
      {"earlier line lost", basic("bob:old"), 2},
      {"password with colons", basic("colon:a:b:c"), 1},
  };
  for (const auto& c : cases) {
    const std::optional<std::string_view> value =
        c.authorization ? std::optional<std::string_view>(*c.authorization) : std::nullopt;
    EXPECT_EQ(creds->verify(path, value), c.verdict) << c.name;
  }

  // Must exist before the call whose warning it records. The right password does not help:
  // `verify` looks only among the loaded files and never opens a path.
  Capture capture;
  EXPECT_EQ(creds->verify("/added/live.htpasswd", basic("alice:secret")), 2);
  const auto warn = capture.find("no loaded htpasswd for this location");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->level, Level::Warn);
  EXPECT_EQ(warn->target, "morv_proxy::server");
  EXPECT_EQ(warn->field("user_file"), "/added/live.htpasswd");

  // 0 means not checked, as distinct from the rejection 2, even for a pair the file accepts.
  EXPECT_EQ(NoAuthCreds().verify(path, basic("alice:secret")), 0);
}

}  // namespace
}  // namespace morv_proxy::server
