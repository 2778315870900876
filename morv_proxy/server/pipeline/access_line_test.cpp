/*
 * Checks which access logs a request writes to and the exact bytes of each line, plus the two size
 * estimates behind those lines. The tests that write lines build a server over real log files in a
 * temporary directory, adjust the shared request facts or response, call `log`, then compare the
 * file's text through `read`. Logging is buffered, so a file is compared only after a flush. The
 * size tests need no server and call the functions directly on hand-made headers.
 */
#include "morv_proxy/server/pipeline/access_line.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "morv_proxy/http/locals.hpp"
#include "morv_proxy/server/prepared.hpp"
#include "morv_proxy/server/runtime.hpp"
#include "morv_proxy/upstream/failover.hpp"
#include "testing/process.hpp"
#include "testing/support/log_format_test_support.hpp"
#include "testing/support/runtime_test_support.hpp"

namespace morv_proxy::server::pipeline {

using namespace morv_proxy::http;
using namespace morv_proxy::upstream;
namespace {

namespace fs = std::filesystem;
using morv_ir::AccessLog;
using morv_ir::LogEscape;
using morv_ir::ServerRef;
using morv_ir::matcher::LocationId;
using morv_ir::var::Intrinsic;
using morv_ir::var::Template;
using morv_ir::var::VarKind;
using morv_ir::var::VarTable;

using morv_testing::slurp;

// A log format written with "$name" for the variables below and literal text elsewhere.
Template format(VarTable& vars, std::string_view text) {
  return test_support::log_format(vars, text);
}

// Global log global.log; server 1 (named "www.test", listener 127.0.0.1:8080) logs to
// server.log; its location 1 has an empty list, location 2 logs to loc.log, and so does location
// 100, whose id is too sparse for the prepared index of locations by id.
struct Fixture {
  // Members are built in declaration order and destroyed in reverse: the paths below need the
  // directory, and the server goes before the directory and the locals do.
  morv_testing::TempDir dir;
  fs::path global_log = dir.path() / "global.log";
  fs::path server_log = dir.path() / "server.log";
  fs::path loc_log = dir.path() / "loc.log";
  GenerationLocals locals;
  LocalsScope locals_scope{locals};
  ProxyServer::Ptr server;

  LogFacts facts;
  RequestMeter meter;
  Response response;

  // Each pair becomes one configuration-wide log. They all write to global.log, so the order of
  // lines in that file shows which logs wrote.
  explicit Fixture(std::vector<std::pair<std::string, LogEscape>> global_formats = {
                       {"$remote_addr \"$request\" $status", LogEscape::Default}}) {
    // The templates are built against this configuration's own variable table, so `format` has to
    // be given `c.vars` and not a table from elsewhere.
    morv_ir::IrConfig c = test_support::base_config();
    for (auto& [text, escape] : global_formats) {
      c.globals.access_logs.push_back(
          AccessLog{global_log.string(), format(c.vars, text), std::nullopt, escape});
    }
    c.servers[0].names = {morv_ir::ServerName::Exact{"www.test"}};
    c.servers[0].access_logs = {AccessLog{server_log.string(), format(c.vars, "server $status"),
                                          std::nullopt, LogEscape::Default}};
    c.servers[0].locations.resize(3);
    c.servers[0].locations[1].id = LocationId{2};
    c.servers[0].locations[1].access_logs = {AccessLog{
        loc_log.string(), format(c.vars, "loc $status"), std::nullopt, LogEscape::Default}};
    c.servers[0].locations[2].id = LocationId{100};
    // Locations 2 and 100 share loc.log; only the leading word, "loc" or "far", tells which one
    // wrote the line.
    c.servers[0].locations[2].access_logs = {AccessLog{
        loc_log.string(), format(c.vars, "far $status"), std::nullopt, LogEscape::Default}};
    Prepared prepared;
    prepared.listeners.resize(2);
    prepared.credentials = std::make_shared<LoadedCredentials>(HtpasswdFiles{});
    prepared.access_logs = *accesslog::AccessLogs::open(c);
    server = *ProxyServer::create(0, test_support::start_runtime(test_support::share(c)), prepared);

    facts.method = "GET";
    facts.target = "/a?x=1";
    facts.host = "www.test";
    facts.client = test_support::addr("192.0.2.7", 40000);
    facts.protocol = "HTTP/1.1";
    facts.headers.append("host", "www.test");
    facts.head_len = request_head_len(facts.method, facts.target, facts.headers);
    meter = RequestMeter{.connection = 3,
                         .number = 2,
                         .head_bytes = facts.head_len,
                         .body_bytes = 10,
                         .start_ms = 1700000000123};
    // The finished response carries more than the one header given here: `build` adds fields such
    // as the content length, from which the expected body size of 5 is read.
    response = build(
        morv_engine::response::BufferedResponse{{{"content-type", "text/plain"}}, "hello", 200});
  }

  void log(const MatchedScope& scope, std::string_view scheme = "http",
           std::chrono::milliseconds elapsed = std::chrono::milliseconds(1234)) {
    log_access(*server, facts, response, elapsed, scheme, scope, meter);
  }
  // Returns the whole file, not just the newest line, so a test that logs several times sees its
  // lines add up.
  std::string read(const fs::path& path) {
    server->access_logs.flush_all();
    return slurp(path);
  }
};

TEST(AccessLine, ScopeChoosesTheLogs) {
  // Each case checks all three files, so a line that also lands in a second log fails. An id that
  // is not found falls back one level (server 9 to the global log, location 7 to server.log),
  // while a location found with an empty list writes nothing.
  const struct {
    const char* name;
    MatchedScope scope;
    const char* global;
    const char* server;
    const char* loc;
  } cases[] = {
      {"no server", {}, "192.0.2.7 \"GET /a?x=1 HTTP/1.1\" 200\n", "", ""},
      {"unknown server",
       {ServerRef{9}, std::nullopt},
       "192.0.2.7 \"GET /a?x=1 HTTP/1.1\" 200\n",
       "",
       ""},
      {"server", {ServerRef{1}, std::nullopt}, "", "server 200\n", ""},
      {"location without logs", {ServerRef{1}, LocationId{1}}, "", "", ""},
      {"location with its own", {ServerRef{1}, LocationId{2}}, "", "", "loc 200\n"},
      {"location with a sparse id", {ServerRef{1}, LocationId{100}}, "", "", "far 200\n"},
      {"unknown location", {ServerRef{1}, LocationId{7}}, "", "server 200\n", ""},
  };
  for (const auto& c : cases) {
    // A new fixture for each case gives it empty files; with a shared one, earlier lines would
    // show up in later comparisons.
    Fixture f;
    f.log(c.scope);
    EXPECT_EQ(f.read(f.global_log), c.global) << c.name;
    EXPECT_EQ(f.read(f.server_log), c.server) << c.name;
    EXPECT_EQ(f.read(f.loc_log), c.loc) << c.name;
  }
}

TEST(AccessLine, ExactLineOfEveryFact) {
  // The format names each value once, so a wrong one shows by its position. The request length is
  // the 39 head bytes plus the meter's 10 body bytes, 49. $msec is the meter's start time, without
  // the 1234 ms elapsed added.
  Fixture f(
      {{"$remote_addr:$remote_port|$host|$request|$status|$body_bytes_sent|$bytes_sent|"
        "$request_length|$request_time|$server_name|$server_addr:$server_port|$scheme|"
        "$https|$uri|$args|$connection|$connection_requests|$msec|$upstream_addr|"
        "$upstream_status|$upstream_response_time|$upstream_connect_time|"
        "$upstream_header_time|$upstream_cache_status|$remote_user|$document_root|"
        "$sent_http_content_type",
        LogEscape::Default}});
  // No server in the scope: the global log, and no server name.
  f.log({}, "https");
  // The status line is 17 bytes, the three header lines 26, 20 and 19, the date line 37 and the
  // blank line 2: 121, and 5 of body.
  EXPECT_EQ(f.read(f.global_log),
            "192.0.2.7:40000|www.test|GET /a?x=1 HTTP/1.1|200|5|126|" +
                std::to_string(f.facts.head_len + 10) +
                "|1.234|-|127.0.0.1:8080|https|on|/a|x=1|3|2|1700000000.123|-|-|-|-|-|-|-|-|"
                "text/plain\n");
}

TEST(AccessLine, UpstreamAttemptsAndCacheStatus) {
  Fixture f(
      {{"$upstream_addr|$upstream_status|$upstream_response_time|"
        "$upstream_connect_time|$upstream_header_time|$upstream_cache_status",
        LogEscape::Default}});
  // Three groups of attempts, the middle one empty. Attempts within a group are joined by ", " and
  // groups by " : "; the empty group leaves no separator of its own. Times are milliseconds
  // printed as seconds, so 5 gives 0.005, and an unset time gives "-".
  f.response.upstreams = std::make_shared<LoggedUpstreams>(LoggedUpstreams{{
      {{test_support::addr("10.0.0.1", 80), 502, 5, 1, std::nullopt},
       {test_support::addr("10.0.0.2", 80), 200, 1234, 2, 60000}},
      {},
      {{test_support::addr("::1", 8080), 404, 0, std::nullopt, 999}},
  }});
  f.response.cache_status = morv_engine::cache::CacheStatus::Miss;
  f.log({});
  EXPECT_EQ(f.read(f.global_log),
            "10.0.0.1:80, 10.0.0.2:80 : [::1]:8080|502, 200 : 404|0.005, 1.234 : 0.000|"
            "0.001, 0.002 : -|-, 60.000 : 0.999|MISS\n");
}

TEST(AccessLine, EscapeForms) {
  // The forms differ on the quote, the tab, the two bytes above 0x7F and an empty value. Only the
  // default form writes "-" for the empty value. The None form passes the quote and high bytes
  // through, yet still writes the tab as the four characters \x09.
  const struct {
    LogEscape escape;
    const char* line;
  } cases[] = {
      {LogEscape::Default, "[a\\x22b\\x09\\xC3\\xA9] [-]\n"},
      {LogEscape::Json, "[a\\\"b\\t\xC3\xA9] []\n"},
      {LogEscape::None, "[a\"b\\x09\xC3\xA9] []\n"},
  };
  for (const auto& c : cases) {
    Fixture f({{"[$args] [$http_x_empty]", c.escape}});
    f.facts.target = "/?a\"b\t\xC3\xA9";
    f.facts.headers.append("x-empty", "");
    f.log({});
    EXPECT_EQ(f.read(f.global_log), c.line) << static_cast<int>(c.escape);
  }
}

TEST(AccessLine, ConditionSkipsOnlyItsLog) {
  Fixture f({{"first", LogEscape::Default}, {"second", LogEscape::Default}});
  // A copy is changed, since the running server shares its configuration; the new condition's
  // variable is added to the copy's own table.
  morv_ir::IrConfig c = *f.server->routing->config;
  c.globals.access_logs[0].condition =
      morv_ir::matcher::Condition::Truthy{*c.vars.intern("arg_log", VarKind::Arg{"log"})};
  Prepared prepared;
  prepared.listeners.resize(2);
  prepared.credentials = std::make_shared<LoadedCredentials>(HtpasswdFiles{});
  // The logs already open are handed on, so both servers write through the same ones and `read`
  // flushes them. This has to happen before `f.server` is replaced.
  prepared.access_logs = f.server->access_logs;
  f.server = *ProxyServer::create(0, test_support::start_runtime(test_support::share(c)), prepared);
  f.log({});
  EXPECT_EQ(f.read(f.global_log), "second\n");
  f.facts.target = "/a?log=1";
  f.log({});
  EXPECT_EQ(f.read(f.global_log), "second\nfirst\nsecond\n");
  // An argument of "0" counts as false, just as a missing one does, so only the second log gains a
  // line.
  f.facts.target = "/a?log=0";
  f.log({});
  EXPECT_EQ(f.read(f.global_log), "second\nfirst\nsecond\nsecond\n");
}

TEST(AccessLine, BodySize) {
  // Zero stands for every unusable value. List elements must all be the same number, and an empty
  // element spoils the list. The largest 64-bit value is kept; one more overflows and gives 0.
  const struct {
    std::optional<std::string> value;
    std::uint64_t size;
  } cases[] = {
      {"12", 12},
      {"+12", 12},
      {"-1", 0},
      {"", 0},
      {"+", 0},
      // White space around a list element is no part of it, as for every other reader.
      {"12 ", 12},
      {"12, 12", 12},
      {"12,12 , 12", 12},
      {"12, 13", 0},
      {"12, ", 0},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", 0},
      {std::nullopt, 0},
  };
  for (const auto& c : cases) {
    Response r;
    // No value means no field at all, which is a different case from a field with empty text.
    if (c.value) r.headers.emplace_back("Content-Length", *c.value);
    EXPECT_EQ(logged_body_size(r), c.size) << c.value.value_or("(none)");
  }
  // Every field counts: repeated fields of one number give it, differing ones nothing.
  Response twice;
  twice.headers = {{"content-length", "7"}, {"Content-Length", "7"}};
  EXPECT_EQ(logged_body_size(twice), 7u);
  twice.headers.back().second = "8";
  EXPECT_EQ(logged_body_size(twice), 0u);
}

TEST(AccessLine, ResponseHeadLength) {
  // The numbers build on the bare 56. "x: y" with its line end adds 6. A date in the response
  // takes the place of the 37-byte one, and "connection: close" adds 19 once, even when both sides
  // carry it.
  const struct {
    const char* name;
    morv_ir::TextPairs response;
    std::optional<std::string> request_connection;
    std::uint64_t length;
  } cases[] = {
      // "HTTP/1.1 200 OK\r\n" 17, date 37, blank line 2.
      {"bare", {}, std::nullopt, 56},
      {"one header", {{"x", "y"}}, std::nullopt, 62},
      {"own date", {{"Date", "d"}}, std::nullopt, 17 + 9 + 2},
      {"close asked", {}, "keep-alive, Close", 56 + 19},
      {"close answered", {{"connection", "close"}}, "close", 56 + 19},
      {"other token", {}, "closed", 56},
      // The connection closes on "close" whatever else the field holds.
      {"close beside other bytes", {}, "close, \xC3\xA9", 56 + 19},
  };
  for (const auto& c : cases) {
    LogFacts facts;
    facts.protocol = "HTTP/1.1";
    if (c.request_connection) facts.headers.append("connection", *c.request_connection);
    Response r;
    r.headers = c.response;
    EXPECT_EQ(response_head_len(facts, r), c.length) << c.name;
  }
  // A status without a reason phrase keeps the space after its digits: 8 + 1 + 3 + 1 + 0 + 2 gives
  // a 15-byte status line, and 54 with the date and blank line.
  LogFacts facts;
  facts.protocol = "HTTP/2.0";
  Response r;
  r.status = 299;
  EXPECT_EQ(response_head_len(facts, r), 8 + 1 + 3 + 1 + 0 + 2 + 37 + 2u);
}

}  // namespace
}  // namespace morv_proxy::server::pipeline
