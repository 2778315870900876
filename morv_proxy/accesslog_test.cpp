/*
 * Checks the log sets against real files in temporary directories, reading the files back between
 * steps to tell buffered lines from written ones. The set tests put log entries into a
 * configuration, open a set from it and then write by path. Line formatting, time formatting and
 * the choice of the error log in force are checked on plain values without files. The flusher test
 * drives its io_context by hand on the test thread, so ticks run only while the test is polling.
 */
#include "morv_proxy/accesslog.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>

#include "testing/process.hpp"

namespace morv_proxy::accesslog {
namespace {

using morv_ir::ErrorLog;
using morv_ir::IrConfig;
using morv_ir::LogLevel;
using morv_testing::TempDir;

using morv_testing::slurp;

// One server (id 1) with two locations (ids 1 and 2).
IrConfig config_with_server() {
  IrConfig c = IrConfig::empty();
  morv_ir::Server s;
  s.id = 1;
  s.locations.resize(2);
  // Ids start at 1 and indexes at 0, so LocationId 2 in the tests below means locations[1].
  s.locations[0].id = morv_ir::matcher::LocationId{1};
  s.locations[1].id = morv_ir::matcher::LocationId{2};
  c.servers.push_back(std::move(s));
  return c;
}

// Sets just the path, the one field of an entry that AccessLogs::open reads.
morv_ir::AccessLog access_log(const std::filesystem::path& path) {
  morv_ir::AccessLog log;
  log.path = path.string();
  return log;
}

TEST(AccessLogs, OpensEachPathOnceAndBuffersUntilFlushed) {
  TempDir dir;
  const auto shared = dir.path() / "shared.log";
  const auto own = dir.path() / "own.log";
  IrConfig c = config_with_server();
  c.globals.access_logs = {access_log(shared)};
  c.servers[0].access_logs = {access_log(shared)};
  // The four entries name two distinct paths across the global, server and location levels, hence
  // the two sinks expected below.
  c.servers[0].locations[1].access_logs = {access_log(own), access_log(shared)};

  auto opened = AccessLogs::open(c);
  ASSERT_TRUE(opened) << opened.error();
  const AccessLogs logs = *opened;
  EXPECT_EQ(logs.sinks().size(), 2u);
  EXPECT_FALSE(logs.is_empty());

  logs.write(shared.string(), "one");
  logs.write(own.string(), "two");
  // A path without a sink is dropped silently, and no file is created for it.
  logs.write((dir.path() / "never-opened.log").string(), "lost");
  // "one" and its line feed are 4 bytes, far below the limit, so nothing has reached the file yet.
  EXPECT_EQ(slurp(shared), "");
  logs.flush_all();
  EXPECT_EQ(slurp(shared), "one\n");
  EXPECT_EQ(slurp(own), "two\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "never-opened.log"));

  // A line that fills the buffer goes out at once, whole.
  const std::string long_line(kAccessLogBuffer + 10, 'x');
  // The line and its line feed make 32768 + 10 + 1 = 32779 bytes, past the limit, so write itself
  // flushes and no flush_all is needed.
  logs.write(own.string(), long_line);
  EXPECT_EQ(slurp(own), "two\n" + long_line + "\n");
}

TEST(AccessLogs, LinesStillBufferedAreWrittenWhenTheLastCopyGoes) {
  TempDir dir;
  const auto path = dir.path() / "a.log";
  IrConfig c = IrConfig::empty();
  c.globals.access_logs = {access_log(path)};
  {
    auto logs = AccessLogs::open(c);
    ASSERT_TRUE(logs);
    AccessLogs copy = *logs;
    copy.write(path.string(), "buffered");
    // Replacing the value with an error destroys the first set, but the copy still shares the
    // sinks, so the line must stay in the buffer. The end of the block then drops the last owner.
    logs = std::unexpected(morv_core::IoError(morv_core::ErrorKind::Other, "dropped"));
    EXPECT_EQ(slurp(path), "");
  }
  EXPECT_EQ(slurp(path), "buffered\n");
}

TEST(AccessLogs, AnUnopenableFileFailsTheWholeSet) {
  TempDir dir;
  const auto missing = dir.path() / "no-such-dir" / "a.log";
  IrConfig c = config_with_server();
  c.globals.access_logs = {access_log(dir.path() / "first.log")};
  // The global log can be opened and is visited first, so the failure shows that one bad path
  // discards sinks that were already open.
  c.servers[0].locations[0].access_logs = {access_log(missing)};
  const auto logs = AccessLogs::open(c);
  ASSERT_FALSE(logs);
  EXPECT_EQ(logs.error().kind(), morv_core::ErrorKind::NotFound);
  // The path appears twice: open_into puts "access_log {path}" in front of an error that already
  // names the file.
  EXPECT_EQ(logs.error().message(), "access_log " + missing.string() + ": " + missing.string() +
                                        ": No such file or directory");
}

// The flusher writes at once, then again on a later tick, and ends with its
// io_context.
TEST(AccessLogs, FlusherWritesEveryTick) {
  TempDir dir;
  const auto path = dir.path() / "a.log";
  IrConfig c = IrConfig::empty();
  c.globals.access_logs = {access_log(path)};
  const AccessLogs logs = *AccessLogs::open(c);

  boost::asio::io_context io(1);
  // Polls instead of sleeping for a fixed time. Each round runs at most one handler or waits up to
  // 100 ms, and the 10 s deadline keeps a flusher that writes nothing from hanging the test. The
  // content is returned so that a mismatch shows what was there.
  const auto run_until = [&](const std::string& want) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (slurp(path) != want && std::chrono::steady_clock::now() < deadline) {
      io.run_one_for(std::chrono::milliseconds(100));
    }
    return slurp(path);
  };
  logs.write(path.string(), "first");
  logs.spawn_flusher(io.get_executor());
  EXPECT_EQ(run_until("first\n"), "first\n");
  // The immediate first flush has already happened, so this line can only go out on a later tick.
  logs.write(path.string(), "second");
  EXPECT_EQ(run_until("first\nsecond\n"), "first\nsecond\n");

  // An empty set starts nothing.
  boost::asio::io_context idle(1);
  AccessLogs().spawn_flusher(idle.get_executor());
  // poll returns the number of handlers it ran; zero means that no coroutine was queued.
  EXPECT_EQ(idle.poll(), 0u);
}

TEST(ErrorLogs, OpensServerAndLocationLogsThatAreNotOff) {
  TempDir dir;
  const auto server_log = dir.path() / "server.log";
  const auto location_log = dir.path() / "location.log";
  IrConfig c = config_with_server();
  c.globals.error_log = ErrorLog{(dir.path() / "global.log").string()};
  c.servers[0].error_log = ErrorLog{server_log.string()};
  c.servers[0].locations[0].error_log = ErrorLog{location_log.string()};
  // The directory does not exist, so opening succeeds only if entries that are off are skipped.
  c.servers[0].locations[1].error_log =
      ErrorLog{.path = "/nonexistent/dir/off.log", .level = LogLevel::Error, .off = true};
  auto logs = ErrorLogs::open(c);
  ASSERT_TRUE(logs) << logs.error();
  EXPECT_EQ(logs->sinks().size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(server_log));
  EXPECT_TRUE(std::filesystem::exists(location_log));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "global.log"));

  // Switching the same entry on makes opening fail, which confirms that the path really was
  // unopenable above.
  c.servers[0].locations[1].error_log->off = false;
  const auto failed = ErrorLogs::open(c);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "error_log /nonexistent/dir/off.log: /nonexistent/dir/off.log: No such file or "
            "directory");
}

TEST(ErrorLogs, WritesErrorsAtOrBelowTheLogLevel) {
  TempDir dir;
  const auto path = dir.path() / "e.log";
  IrConfig config = config_with_server();
  config.servers[0].error_log = ErrorLog{path.string()};
  // The sink is opened once; write takes the threshold from the ErrorLog it is given, so the rows
  // can vary the level without reopening the file.
  const ErrorLogs logs = *ErrorLogs::open(config);
  const std::string pid = std::to_string(::getpid());
  const std::string line_tail = "[error] " + pid + "#" + pid + ": upstream timed out\n";

  const struct {
    LogLevel level;
    bool written;
  } cases[] = {
      {LogLevel::Debug, true},  {LogLevel::Info, true},   {LogLevel::Notice, true},
      {LogLevel::Warn, true},   {LogLevel::Error, true},  {LogLevel::Crit, false},
      {LogLevel::Alert, false}, {LogLevel::Emerg, false},
  };
  for (const auto& c : cases) {
    // Empties the file between rows. The sink writes in append mode, so the next line starts at
    // offset 0 instead of leaving a gap.
    std::filesystem::resize_file(path, 0);
    const ErrorLog log{.path = path.string(), .level = c.level};
    // True is expected in every row, because a message dropped by its level also counts as taken
    // care of.
    EXPECT_TRUE(logs.write(log, LogLevel::Error, "upstream timed out"));
    const std::string text = slurp(path);
    if (c.written) {
      EXPECT_THAT(text, testing::MatchesRegex(R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} )"
                                              R"([0-9]{2}:[0-9]{2}:[0-9]{2} \[error\] .*)"))
          << static_cast<int>(c.level);
      EXPECT_TRUE(text.ends_with(line_tail)) << text;
      // The 20 are the 19 characters of the time and the space after it.
      EXPECT_EQ(text.size(), 20 + line_tail.size());
    } else {
      EXPECT_EQ(text, "") << static_cast<int>(c.level);
    }
  }

  std::filesystem::resize_file(path, 0);
  // Being off is decided before the lookup and gives true; an active log whose path has no sink
  // gives false. Neither may touch the open file.
  EXPECT_TRUE(logs.write(ErrorLog{.path = path.string(), .off = true}, LogLevel::Error, "x"));
  EXPECT_FALSE(logs.write(ErrorLog{(dir.path() / "other.log").string()}, LogLevel::Error, "x"));
  EXPECT_EQ(slurp(path), "");
}

TEST(ErrorLogs, MessageCannotStartALineOfItsOwn) {
  std::string line;
  // The message holds a line break followed by text shaped like a log entry. In the result, CR and
  // LF become visible escapes, the escape and delete bytes turn into \x1b and \x7f, and the
  // backslash is doubled, leaving one real line feed at the end.
  append_error_line(line, "2024/03/01 12:00:05", LogLevel::Error, 4711,
                    "GET /x\r\n2024/03/01 12:00:06 [error] 1#1: forged\x1b[0m\x7f\\");
  EXPECT_EQ(line,
            "2024/03/01 12:00:05 [error] 4711#4711: GET /x\\r\\n2024/03/01 12:00:06 [error] 1#1: "
            "forged\\x1b[0m\\x7f\\\\\n");
}

TEST(ErrorLogTime, Table) {
  const struct {
    std::int64_t secs;
    const char* text;
  } cases[] = {
      {0, "1970/01/01 00:00:00"},
      {-1, "1970/01/01 00:00:00"},
      {1709294405, "2024/03/01 12:00:05"},
      {1714566896, "2024/05/01 12:34:56"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_log_time(c.secs), c.text) << c.secs;
  // The current time is not predictable, so only the length is checked: 10 for the date, 1 for the
  // space and 8 for the time.
  EXPECT_EQ(error_log_time().size(), 19u);
}

TEST(EffectiveErrorLog, LocationThenServer) {
  using morv_ir::ServerRef;
  using morv_ir::matcher::LocationId;
  IrConfig c = config_with_server();
  c.servers[0].error_log = ErrorLog{"server.log"};
  // Location 1 has a log that is off and location 2 has none, so the rows can tell an override
  // from a fallback to the server.
  c.servers[0].locations[0].error_log = ErrorLog{.path = "off.log", .off = true};
  IrConfig bare = config_with_server();

  const struct {
    const char* name;
    const IrConfig* config;
    http::MatchedScope scope;
    const char* path;  // null: none
  } cases[] = {
      {"no server", &c, {}, nullptr},
      {"unknown server", &c, {ServerRef{9}, LocationId{1}}, nullptr},
      {"location's own, even off", &c, {ServerRef{1}, LocationId{1}}, "off.log"},
      {"location without one", &c, {ServerRef{1}, LocationId{2}}, "server.log"},
      {"unknown location", &c, {ServerRef{1}, LocationId{7}}, "server.log"},
      {"server only", &c, {ServerRef{1}, std::nullopt}, "server.log"},
      {"nothing configured", &bare, {ServerRef{1}, LocationId{2}}, nullptr},
  };
  for (const auto& k : cases) {
    const ErrorLog* log = effective_error_log(*k.config, k.scope);
    if (k.path == nullptr) {
      EXPECT_EQ(log, nullptr) << k.name;
    } else {
      // Stops the test here on null, since the next line dereferences the pointer.
      ASSERT_NE(log, nullptr) << k.name;
      EXPECT_EQ(log->path, k.path) << k.name;
    }
  }
}

}  // namespace
}  // namespace morv_proxy::accesslog
