/*
 * Checks where `ProxyServer::diag` sends a message, using log files in a temporary directory and a
 * capture of process-log events. The fixture opens the logs from one state of the config and
 * starts the runtime from a later one, which leaves one location with a path that has no open file
 * behind it. The tests then read the files back and count the captured events.
 */
#include "morv_proxy/http/errorlog.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "morv_core/event.hpp"
#include "morv_proxy/server/prepared.hpp"
#include "morv_proxy/server/runtime.hpp"
#include "testing/process.hpp"
#include "testing/support/runtime_test_support.hpp"

namespace morv_proxy::server {

using namespace morv_proxy::http;
namespace {

using morv_core::event::Capture;
using morv_core::event::Level;
using morv_ir::ErrorLog;
using morv_ir::LogLevel;
using morv_ir::ServerRef;
using morv_ir::matcher::LocationId;

using morv_testing::slurp;

// Server 1 writes to server.log; its location 1 has its error log off, location
// 2 has none of its own, location 3 names a file the generation never opened.
// Server 2 logs at crit only.
struct ErrorLogFixture {
  // Declared first because the two paths below are built from it, and destroyed last, after the
  // handle.
  morv_testing::TempDir dir;
  std::filesystem::path server_log = dir.path() / "server.log";
  std::filesystem::path crit_log = dir.path() / "crit.log";
  ProxyServer::Ptr handle;

  ErrorLogFixture() {
    morv_ir::IrConfig c = test_support::base_config();
    c.servers[0].error_log = ErrorLog{server_log.string()};
    c.servers[0].locations.resize(3);
    c.servers[0].locations[0].error_log = ErrorLog{.path = "/nonexistent/off.log", .off = true};
    c.servers[0].locations[1].id = LocationId{2};
    c.servers[0].locations[2].id = LocationId{3};
    morv_ir::Server second;
    second.id = 2;
    second.error_log = ErrorLog{.path = crit_log.string(), .level = LogLevel::Crit};
    c.servers.push_back(std::move(second));

    Prepared prepared;
    prepared.listeners.resize(2);
    prepared.credentials = std::make_shared<LoadedCredentials>(HtpasswdFiles{});
    // Opened while location 3 still has no log of its own, so the set holds no file for the path
    // it gets below.
    prepared.error_logs = *accesslog::ErrorLogs::open(c);
    // A live update may name a file that the generation did not open.
    c.servers[0].locations[2].error_log = ErrorLog{(dir.path() / "later.log").string()};
    handle = *ProxyServer::create(0, test_support::start_runtime(test_support::share(c)), prepared);
  }
};

TEST(Diag, WritesTheErrorLogInForceElseTheProcessLog) {
  const struct {
    const char* name;
    MatchedScope scope;
    bool to_server_log;
    bool event;
  } cases[] = {
      {"no server matched", {}, false, true},
      {"unknown server", {ServerRef{9}, std::nullopt}, false, true},
      {"location's log off", {ServerRef{1}, LocationId{1}}, false, false},
      {"location falls back to its server", {ServerRef{1}, LocationId{2}}, true, false},
      {"server only", {ServerRef{1}, std::nullopt}, true, false},
      {"file not opened by the generation", {ServerRef{1}, LocationId{3}}, false, true},
      {"log at crit takes no errors", {ServerRef{2}, std::nullopt}, false, false},
  };
  for (const auto& c : cases) {
    // A new fixture for each case keeps an earlier case's line out of the file, where `ends_with`
    // would find it and pass.
    ErrorLogFixture f;
    Capture capture;
    f.handle->diag(c.scope, "upstream timed out");
    EXPECT_EQ(slurp(f.server_log).ends_with(": upstream timed out\n"), c.to_server_log) << c.name;
    // Empty in every case: the one scope that leads to this file has its level at crit, and `diag`
    // writes at error.
    EXPECT_EQ(slurp(f.crit_log), "") << c.name;
    // A log that is off or set to crit expects neither a line nor an event. `write` has to report
    // such a message as dealt with, or `diag` would go on to the process log.
    EXPECT_EQ(capture.count(Level::Error, "morv_proxy::server", "upstream timed out"),
              c.event ? 1u : 0u)
        << c.name;
  }
}

TEST(Diag, TwoMessagesInOneSecondGiveTwoLines) {
  ErrorLogFixture f;
  f.handle->diag({ServerRef{1}, std::nullopt}, "first");
  f.handle->diag({ServerRef{1}, std::nullopt}, "second");
  const std::string text = slurp(f.server_log);
  const auto newline = text.find('\n');
  ASSERT_NE(newline, std::string::npos);
  EXPECT_TRUE(text.substr(0, newline).ends_with(": first"));
  EXPECT_TRUE(text.ends_with(": second\n"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

}  // namespace
}  // namespace morv_proxy::server
