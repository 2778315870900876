/*
 * Drives the file probe, its opened-file slot and the static-file handler against real files in
 * temporary directories. One fixture asks for the verdict on a path; the other builds a
 * `StaticFile` verdict, runs the handler and drains the answer's body into a record that the tests
 * inspect. Each coroutine runs to its end on an io_context before the test goes on, so the checks
 * need no synchronisation of their own. The slot ties the halves together: a probe parks the file
 * it opened, and a later answer for the same path on the same thread takes it. Several tests
 * therefore empty the slot first, and the order of their calls matters.
 */
#include "morv_proxy/local_content/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <latch>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "morv_engine/range.hpp"
#include "morv_proxy/http/locals.hpp"
#include "morv_proxy/server/pipeline/flow.hpp"
#include "morv_proxy/server/prepared.hpp"
#include "morv_proxy/server/runtime.hpp"
#include "testing/process.hpp"
#include "testing/support/broker_test_support.hpp"
#include "testing/support/runtime_test_support.hpp"

namespace morv_proxy::local_content {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using morv_engine::headers::HeaderMap;
using morv_engine::phases::Stat;
using morv_engine::phases::StaticFile;
using morv_engine::response::Presentation;
using morv_ir::phase::BodyFilter;
using morv_ir::phase::IfModifiedSince;
using http::Body;
using http::GenerationLocals;
using server::HtpasswdFiles;
using server::LoadedCredentials;
using http::LocalsScope;
using http::MatchedScope;
using server::Prepared;
using server::ProxyServer;
using http::Response;
using server::pipeline::ScopedDiag;
namespace sendfile = http::sendfile;
namespace test_support = server::test_support;

// Runs one coroutine to its end on the calling thread and returns its result. The result travels
// through an optional, so `T` must be movable but needs no default constructor.
template <class T>
T run_op(asio::io_context& io, asio::awaitable<T> op) {
  std::optional<T> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        T value = co_await std::move(op);
        out.emplace(std::move(value));
      },
      asio::detached);
  // A context whose `run` has returned stays stopped, and a further `run` would return at once.
  // Restarting it lets one fixture run many operations in turn.
  io.restart();
  io.run();
  return std::move(*out);
}

using morv_testing::slurp;

// A file of `size` bytes that takes no room on disk (reads as zeros).
fs::path sparse(const fs::path& path, std::uint64_t size) {
  { std::ofstream create(path); }
  // Resizing needs an existing file, so the stream above creates an empty one and closes it at the
  // brace before the size changes.
  fs::resize_file(path, size);
  return path;
}

// ---------------------------------------------------------------------------------------------
// RealFs and the opened-file slot.

struct FsFixture {
  morv_testing::TempDir dir;
  GenerationLocals locals;
  // Built from `locals`, so it is declared after it: members are built in this order and destroyed
  // in reverse.
  LocalsScope scope{locals};
  // Inline by default; a timeout sends the calls to the blocking pool.
  fileio::FileIo gate;
  asio::io_context io{1};

  // The gate takes its permit count first and the timeout second; the inline and pool variants of
  // the tests differ only in the second number.
  explicit FsFixture(std::uint64_t file_io_timeout = 0) : gate(0, file_io_timeout) {}

  // The `RealFs` temporary lives until the end of the full expression, and `run_op` returns only
  // when the coroutine is done, so the coroutine does not outlast its object or the path it views.
  Stat stat(const std::string& path) { return run_op(io, RealFs(gate).stat(path)); }
};

// Checks one table of path kinds under the given timeout: the verdict, and whether the probe left
// the file in the slot. The callers pass 0 for inline calls and 10 for the pool, and both must
// give the same results.
void expect_verdicts(std::uint64_t file_io_timeout) {
  FsFixture f(file_io_timeout);
  const std::string file = f.dir.write("a.txt", "abc").string();
  fs::create_directory(f.dir.path() / "sub");
  const std::string dir = (f.dir.path() / "sub").string();
  fs::create_symlink(file, f.dir.path() / "link");
  fs::create_symlink(f.dir.path() / "gone", f.dir.path() / "dangling");
  ASSERT_EQ(::mkfifo((f.dir.path() / "fifo").c_str(), 0600), 0);

  // A trailing slash is harmless after a directory, but after a regular file the system refuses
  // the path as not a directory. That is no permission refusal, so `a.txt/` and `a.txt/x` both
  // count as missing. The symlink is parked under its own path, not under that of its target.
  const struct {
    std::string path;
    Stat want;
    bool parked;
  } cases[] = {
      {file, Stat::file(), true},
      {dir, Stat::dir(), false},
      {dir + "/", Stat::dir(), false},
      {file + "/", Stat::missing(), false},
      {(f.dir.path() / "link").string(), Stat::file(), true},
      {(f.dir.path() / "dangling").string(), Stat::missing(), false},
      {(f.dir.path() / "nope").string(), Stat::missing(), false},
      {file + "/x", Stat::missing(), false},
      {"", Stat::missing(), false},
      // Opened without blocking for a writer, counted as a file, never parked.
      {(f.dir.path() / "fifo").string(), Stat::file(), false},
  };
  for (const auto& c : cases) {
    // Each case starts with an empty slot, so a file parked earlier cannot answer for it.
    forget_opened();
    EXPECT_EQ(f.stat(c.path), c.want) << c.path;
    // Must come before the take below, which empties the slot.
    EXPECT_EQ(already_opened(c.path), c.parked) << c.path;
    auto taken = take_opened(c.path);
    EXPECT_EQ(taken.has_value(), c.parked) << c.path;
    if (taken) {
      EXPECT_TRUE(S_ISREG(taken->meta.st_mode)) << c.path;
      char buf[4] = {};
      // The buffer holds one byte more than the file, so a result of 3 shows that the parked
      // descriptor stands at the start and that the file ends after `abc`.
      EXPECT_EQ(::read(taken->file.get(), buf, sizeof buf), 3) << c.path;
    }
    // The first take hands over ownership, so a second one for the same path finds nothing.
    EXPECT_FALSE(take_opened(c.path).has_value()) << c.path;
  }
}

TEST(RealFs, Verdicts) { expect_verdicts(0); }

// The pool's probe parks its file for the generation thread just as an inline one does.
TEST(RealFsTsan, VerdictsThroughThePool) { expect_verdicts(10); }

// Follows the slot through a repeated probe, a directory, a second file and the explicit reset.
TEST(RealFs, TheSlotHoldsTheLastFileUntilTheNextRequest) {
  FsFixture f;
  const std::string a = f.dir.write("a", "1").string();
  const std::string b = f.dir.write("b", "2").string();

  EXPECT_EQ(f.stat(a), Stat::file());
  // A second stat of the parked path makes no file call: the file is gone and it still answers.
  fs::remove(a);
  EXPECT_EQ(f.stat(a), Stat::file());
  // A directory leaves the slot as it was; another file replaces it.
  EXPECT_EQ(f.stat(f.dir.path().string()), Stat::dir());
  EXPECT_TRUE(already_opened(a));
  EXPECT_EQ(f.stat(b), Stat::file());
  // Asking for another path must fail without disturbing the slot; the next line shows that `b` is
  // still parked.
  EXPECT_FALSE(take_opened(a).has_value());
  EXPECT_TRUE(already_opened(b));

  forget_opened();
  EXPECT_FALSE(take_opened(b).has_value());
  // Emptying an empty slot is allowed.
  forget_opened();
}

// The directory iterator holds a descriptor of its own while it counts, so the result includes it.
// That extra one is in every count and cancels out when two counts are compared.
std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

TEST(RealFs, ForgetClosesTheParkedFile) {
  FsFixture f;
  const std::string a = f.dir.write("a", "1").string();
  // A file left in the slot would be part of the baseline and then be closed by the first probe or
  // reset, which would spoil the differences below.
  forget_opened();
  const std::size_t before = open_descriptors();
  EXPECT_EQ(f.stat(a), Stat::file());
  EXPECT_EQ(open_descriptors(), before + 1);
  forget_opened();
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_FALSE(already_opened(a));
  forget_opened();
  EXPECT_EQ(open_descriptors(), before);
}

// Covers both ways to be refused: a file that may not be read, and a readable name inside a
// directory that may not be entered. The open file is the control that shows the probe works under
// the same user.
TEST(RealFs, PermissionProblemsAreDenied) {
  FsFixture f;
  // The directory must let a different user through, or even `open` would be denied.
  fs::permissions(f.dir.path(), fs::perms::all);
  const std::string secret = f.dir.write("secret", "s").string();
  fs::create_directory(f.dir.path() / "closed");
  const std::string inside = f.dir.write("closed/inner", "i").string();
  // Run by root, the files belong to root and the probe runs as another user, so owner-only rights
  // are enough to refuse it. Run by an ordinary user, the prober may be the owner itself, so every
  // right has to go.
  const auto forbid = ::geteuid() == 0 ? fs::perms::owner_all : fs::perms::none;
  fs::permissions(secret, forbid == fs::perms::none ? forbid : fs::perms::owner_read);
  fs::permissions(f.dir.path() / "closed", forbid);
  const std::string open = f.dir.write("open", "o").string();
  fs::permissions(open, fs::perms::all);

  const std::string got = morv_core::testsupport::as_unprivileged([&] {
    GenerationLocals locals;
    LocalsScope scope(locals);
    asio::io_context io(1);
    fileio::FileIo gate(0, 0);
    std::string out;
    // The verdicts become words in here because only a string is returned to the outer test; the
    // order of the paths gives the order of the words.
    for (const auto& p : {open, secret, inside}) {
      const Stat s = run_op(io, RealFs(gate).stat(p));
      out += s == Stat::file() ? "file " : s == Stat::denied() ? "denied " : "other ";
    }
    return out;
  });
  // Without rights on `closed` its owner could not delete `inner`, so the rights come back before
  // the temporary directory goes away.
  fs::permissions(f.dir.path() / "closed", fs::perms::owner_all);
  EXPECT_EQ(got, "file denied denied ");
}

TEST(RealFsTsan, GateFailuresAreUnavailable) {
  FsFixture f;
  const std::string a = f.dir.write("a", "1").string();
  // One permit and a timeout of one second: the second caller has to wait for the permit and gives
  // up after that time.
  fileio::FileIo gate(1, 1);
  // Shared with the pool's call, which may still be leaving the wait when this test ends.
  auto release = std::make_shared<std::latch>(1);
  // One call holds the only permit until the stat has given up.
  std::thread holder([&gate, release] {
    asio::io_context io(1);
    run_op(io, gate.run_sync([release] {
      release->wait();
      return 0;
    }));
  });
  while (gate.available_permits() != 0) std::this_thread::yield();
  // The stat gets no permit in time, hence 503 and not the 500 of a call that started and did not
  // finish. The latch is released only afterwards, since an earlier release could free the permit
  // and let the stat succeed.
  EXPECT_EQ(run_op(f.io, RealFs(gate).stat(a)), Stat::unavailable(503));
  EXPECT_FALSE(already_opened(a));
  release->count_down();
  holder.join();
}

// ---------------------------------------------------------------------------------------------
// The static-file handler.

// What a response carried, its body drained.
struct Served {
  Response response;
  // Stays empty for file-region bodies, whose frames are only counted; such tests check `frames`
  // instead.
  std::string body;
  // Data frames of the body and their sizes.
  std::vector<std::size_t> frames;
  // These two tell the delivery forms apart: `full` is a body held in memory, `file` a region for
  // sendfile. With both false the body is read in chunks.
  bool full = false;
  bool file = false;
  std::optional<std::uint64_t> hint;

  std::optional<std::string_view> header(std::string_view name) const {
    return response.header(name);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& h : response.headers) out.push_back(h.first);
    return out;
  }
};

// A server with just enough configuration to call the handler directly. Tests set `headers`,
// `queue` or `after_serve` before they serve; these settings stay in force for later answers of
// the same fixture.
struct StaticFixture {
  morv_testing::TempDir dir;
  // Initialised from `dir`, so it must stay declared after it.
  fs::path error_log = dir.path() / "error.log";
  GenerationLocals locals;
  LocalsScope locals_scope{locals};
  ProxyServer::Ptr server;
  MatchedScope scope{morv_ir::ServerRef{1}, morv_ir::matcher::LocationId{1}};
  // The error log of `scope`, as the request flow hands it on.
  std::optional<ScopedDiag> diag;
  HeaderMap headers;
  Presentation presentation;
  // Null unless a test sets it, which stands for a connection that cannot use sendfile.
  std::shared_ptr<sendfile::Queue> queue;
  // Runs once the handler has answered, before any body byte is asked for.
  std::function<void()> after_serve;
  asio::io_context io{1};

  explicit StaticFixture(std::uint64_t file_io_timeout = 0) {
    morv_ir::IrConfig c = test_support::base_config();
    c.servers[0].error_log = morv_ir::ErrorLog{error_log.string()};
    c.globals.file_io_timeout_secs = file_io_timeout;
    Prepared prepared;
    prepared.listeners.resize(2);
    prepared.credentials = std::make_shared<LoadedCredentials>(HtpasswdFiles{});
    prepared.error_logs = *accesslog::ErrorLogs::open(c);
    server = *ProxyServer::create(0, test_support::start_runtime(test_support::share(c)), prepared);
    // The log handle needs the finished server, which exists only at this point of the constructor
    // body; that is why the member is optional.
    diag.emplace(*server, scope);
    presentation.signature = "morv/0.1.0";
  }

  // Builds a verdict for `path` with a small type table. The table maps `bin` to
  // `application/x-bin`, which differs from the built-in type, so a test can tell which of the two
  // an answer used.
  StaticFile verdict(const fs::path& path, morv_ir::TextPairs added = {}) const {
    StaticFile v;
    v.path = path.string();
    v.headers = std::move(added);
    v.default_type = std::make_shared<const std::string>("application/octet-stream");
    v.types = std::make_shared<const morv_ir::TextPairs>(
        morv_ir::TextPairs{{"txt", "text/plain"}, {"bin", "application/x-bin"}});
    return v;
  }

  // Takes the verdict by value: the handler moves parts out of it in place, and the coroutine
  // frame keeps it alive for that long.
  asio::awaitable<Served> serve_and_drain(StaticFile v, std::optional<std::uint16_t> override) {
    const StaticRequest request{server->file_io, *diag,        headers,  true,
                                std::nullopt,    presentation, override, queue};
    Served s;
    s.response = co_await serve_static(std::move(v), request);
    if (after_serve) after_serve();
    Body& body = s.response.body;
    // The form and the size hint are read before the loop below, because draining consumes the
    // body.
    s.full = body.is_full();
    s.file = body.is_file();
    s.hint = body.size_hint();
    for (;;) {
      Body::Frame frame = co_await body.next_frame();
      // Anything other than a data frame ends the drain, so a stream that stops early shows up as
      // fewer bytes, not as an exception here.
      if (frame.kind != Body::Frame::Kind::Data) break;
      s.frames.push_back(frame.data.size());
      if (!s.file) s.body.append(static_cast<const char*>(frame.data.data()), frame.data.size());
    }
    co_return s;
  }

  Served serve(StaticFile v, std::optional<std::uint16_t> override = std::nullopt) {
    return run_op(io, serve_and_drain(std::move(v), override));
  }
  Served serve(const fs::path& path) { return serve(verdict(path)); }

  // Appends and does not replace, and the header stays for every later answer of this fixture.
  // Table tests therefore build a fresh fixture for each case.
  void request(std::string name, std::string value) {
    headers.append(std::move(name), std::move(value));
  }
};

TEST(StaticFile, SmallFileInOneFrame) {
  StaticFixture f;
  const fs::path p = f.dir.write("a.txt", "hello");
  Served s = f.serve(f.verdict(p, {{"x-added", "1"}}));
  EXPECT_EQ(s.response.status, 200);
  // The comparison is exact, so it fixes the order of the headers as well as their presence; the
  // configured header comes first.
  EXPECT_EQ(s.names(),
            (std::vector<std::string>{"x-added", "content-type", "accept-ranges", "last-modified",
                                      "etag", "server", "content-length"}));
  EXPECT_EQ(s.header("content-type"), "text/plain");
  EXPECT_EQ(s.header("content-length"), "5");
  EXPECT_EQ(s.body, "hello");
  EXPECT_TRUE(s.full);
}

// A line break inside a configured value would end its header line early and start another. The
// test puts one in an added header and one in a type from the table, and expects the whole answer
// to be replaced by a 500 without headers.
TEST(StaticFile, ConfiguredTextThatBreaksTheHeadGivesABare500) {
  StaticFixture f;
  const fs::path p = f.dir.write("a.txt", "hello");
  StaticFile added = f.verdict(p, {{"x-added", "1\r\nx-injected: 1"}});
  StaticFile typed = f.verdict(p);
  typed.types = std::make_shared<const morv_ir::TextPairs>(
      morv_ir::TextPairs{{"txt", "text/plain\r\nx-injected: 1"}});
  for (StaticFile* v : {&added, &typed}) {
    Served s = f.serve(std::move(*v));
    EXPECT_EQ(s.response.status, 500);
    EXPECT_TRUE(s.response.headers.empty());
  }
}

TEST(StaticFile, EntityTagFollowsTheFile) {
  StaticFixture f;
  const fs::path p = f.dir.write("a.txt", std::string(16, 'x'));
  // Sets the modification time to 255 seconds after the epoch and leaves the access time alone.
  // The tag is the time and the size in hexadecimal: 255 is `ff` and 16 bytes are `10`, giving
  // `ff-10`.
  const timespec times[2] = {{0, UTIME_OMIT}, {255, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  // The header is a view into the temporary result, so it is copied into a string before the
  // statement ends.
  const std::string first(*f.serve(p).header("etag"));
  EXPECT_EQ(first, "\"ff-10\"");
  EXPECT_EQ(*f.serve(p).header("etag"), first);
  const timespec later[2] = {{0, UTIME_OMIT}, {256, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), later, 0), 0);
  EXPECT_EQ(*f.serve(p).header("etag"), "\"100-10\"");
}

// Each file has 3 bytes and a time of 255 seconds, so its tag is `ff-3` and its date is 00:04:15
// on 1 January 1970. The last two cases show that a status override of 404 switches the validators
// off, while an override of 200 leaves them working.
TEST(StaticFile, ConditionalRequests) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> request;
    IfModifiedSince mode;
    std::optional<std::uint16_t> override;
    std::uint16_t status;
  } cases[] = {
      {"current tag", {{"if-none-match", "\"ff-3\""}}, IfModifiedSince::Exact, {}, 304},
      {"weak current tag", {{"if-none-match", "W/\"ff-3\""}}, IfModifiedSince::Exact, {}, 304},
      {"star", {{"if-none-match", "*"}}, IfModifiedSince::Exact, {}, 304},
      {"other tag", {{"if-none-match", "\"fe-3\""}}, IfModifiedSince::Exact, {}, 200},
      {"exact date",
       {{"if-modified-since", "Thu, 01 Jan 1970 00:04:15 GMT"}},
       IfModifiedSince::Exact,
       {},
       304},
      {"date with mode off",
       {{"if-modified-since", "Thu, 01 Jan 1970 00:04:15 GMT"}},
       IfModifiedSince::Off,
       {},
       200},
      {"star under a 404 override", {{"if-none-match", "*"}}, IfModifiedSince::Exact, 404, 404},
      {"star under a 200 override", {{"if-none-match", "*"}}, IfModifiedSince::Exact, 200, 304},
  };
  for (const auto& c : cases) {
    StaticFixture f;
    const fs::path p = f.dir.write("a.txt", "abc");
    const timespec times[2] = {{0, UTIME_OMIT}, {255, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    for (const auto& [n, v] : c.request) f.request(n, v);
    StaticFile v = f.verdict(p, {{"x-added", "1"}});
    v.if_modified_since = c.mode;
    Served s = f.serve(std::move(v), c.override);
    EXPECT_EQ(s.response.status, c.status) << c.name;
    if (c.status == 304) {
      // A 304 keeps the validators and the configured header but drops `content-type` and
      // `accept-ranges`, which the full answer carries.
      EXPECT_EQ(s.names(), (std::vector<std::string>{"x-added", "last-modified", "etag", "server",
                                                     "content-length"}))
          << c.name;
      EXPECT_EQ(s.header("etag"), "\"ff-3\"") << c.name;
      EXPECT_EQ(s.body, "") << c.name;
    } else {
      EXPECT_EQ(s.body, "abc") << c.name;
    }
  }
}

TEST(StaticFile, NoStampBeforeTheEpoch) {
  StaticFixture f;
  const fs::path p = f.dir.write("old.txt", "abc");
  const timespec times[2] = {{0, UTIME_OMIT}, {-100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // Some file systems cannot store a negative time, and then there is nothing to test.
  if (st.st_mtim.tv_sec >= 0) GTEST_SKIP() << "the file system keeps no time before 1970";
  // A star matches any current tag, so the 200 below shows that a file without a tag cannot be
  // answered with 304.
  f.request("if-none-match", "*");
  Served s = f.serve(p);
  EXPECT_EQ(s.response.status, 200);
  EXPECT_EQ(s.header("etag"), std::nullopt);
  EXPECT_EQ(s.header("last-modified"), std::nullopt);
  EXPECT_EQ(s.header("accept-ranges"), "bytes");
}

// The text repeats the alphabet, so contents can be worked out from offsets: byte 26 is `a` again,
// and 997 is 38 times 26 plus 9, which makes the last three bytes `jkl`. An unknown unit or a
// limit of 0 ranges gives the whole file instead of an error.
TEST(StaticFile, Ranges) {
  const struct {
    const char* name;
    std::string range;
    std::optional<std::uint32_t> max_ranges;
    std::uint16_t status;
    std::optional<std::string> content_range;
    std::optional<std::string> body;
  } cases[] = {
      {"first byte", "bytes=0-0", {}, 206, "bytes 0-0/1000", "a"},
      {"suffix", "bytes=-3", {}, 206, "bytes 997-999/1000", "jkl"},
      {"middle", "bytes=26-28", {}, 206, "bytes 26-28/1000", "abc"},
      {"beyond the end", "bytes=5000-", {}, 416, "bytes */1000", std::nullopt},
      {"not bytes", "lines=1-2", {}, 200, std::nullopt, std::nullopt},
      {"ranges off", "bytes=0-0", 0, 200, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    StaticFixture f;
    const fs::path p = f.dir.write("a.txt", morv_testing::alphabet_letters(1000));
    f.request("range", c.range);
    StaticFile v = f.verdict(p);
    v.max_ranges = c.max_ranges;
    Served s = f.serve(std::move(v));
    EXPECT_EQ(s.response.status, c.status) << c.name;
    // An empty expectation means that the header must be absent, not that it goes unchecked.
    EXPECT_EQ(s.header("content-range"), c.content_range) << c.name;
    if (c.body) {
      EXPECT_EQ(s.body, *c.body) << c.name;
    }
    if (c.status == 206) {
      EXPECT_EQ(s.header("accept-ranges"), std::nullopt) << c.name;
      EXPECT_EQ(s.header("content-length"), std::to_string(c.body->size())) << c.name;
      // The file is named `a.txt`, yet a partial answer does not take `text/plain` from the
      // location's table.
      EXPECT_EQ(s.header("content-type"), "application/octet-stream") << c.name;
    }
    if (c.status == 416) {
      EXPECT_NE(s.body.find("416 Range Not Satisfiable"), std::string::npos) << s.body;
    }
    if (c.status == 200) {
      EXPECT_TRUE(s.body == morv_testing::alphabet_letters(1000)) << c.name;
    }
    // An empty optional is unequal to 0, so this applies only where ranges are switched off; the
    // answer must then not advertise them.
    if (c.max_ranges == 0u) {
      EXPECT_EQ(s.header("accept-ranges"), std::nullopt) << c.name;
    }
  }
}

TEST(StaticFile, BoundariesCountUp) {
  const std::string a = next_multipart_boundary();
  const std::string b = next_multipart_boundary();
  ASSERT_EQ(a.size(), 16u);
  EXPECT_EQ(a.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(std::stoull(b, nullptr, 16), std::stoull(a, nullptr, 16) + 1);
  // An answer that reaches the range step draws one, Range header or not.
  StaticFixture f;
  EXPECT_EQ(f.serve(f.dir.write("a.txt", "hello")).response.status, 200);
  const std::string c = next_multipart_boundary();
  // The answer above drew the number after `b`, so this call gets the one after that: two steps,
  // although no range was requested. The counter is shared by the process, so nothing else may
  // draw in between.
  EXPECT_EQ(std::stoull(c, nullptr, 16), std::stoull(b, nullptr, 16) + 2);
}

TEST(StaticFileTsan, MultipartBody) {
  StaticFixture f;
  const std::string text = morv_testing::alphabet_letters(1000);
  const fs::path p = f.dir.write("a.txt", text);
  f.request("range", "bytes=0-0,2-2");
  Served s = f.serve(f.verdict(p, {{"x-added", "1"}}));
  ASSERT_EQ(s.response.status, 206);
  const std::string type(*s.header("content-type"));
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  // The boundary is read back from the header because its value depends on how many answers came
  // before.
  const std::string boundary = type.substr(type.find('=') + 1);
  ASSERT_EQ(boundary.size(), 16u);
  // The first delimiter already starts with a line break, and the closing one ends in two dashes
  // and a line break. Offsets 0 and 2 of the alphabet give the bytes `a` and `c`.
  EXPECT_EQ(s.body, "\r\n--" + boundary +
                        "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes "
                        "0-0/1000\r\n\r\na\r\n--" +
                        boundary +
                        "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes "
                        "2-2/1000\r\n\r\nc\r\n--" +
                        boundary + "--\r\n");
  EXPECT_EQ(s.header("content-length"), std::to_string(s.body.size()));
  // Multipart answers leave out the configured headers, though the validators stay.
  EXPECT_EQ(s.header("x-added"), std::nullopt);
  EXPECT_EQ(s.header("accept-ranges"), std::nullopt);
  EXPECT_TRUE(s.header("etag").has_value());
}

TEST(StaticFileTsan, LargeMultipartIsTheWholeFile) {
  StaticFixture f;
  const fs::path p = sparse(f.dir.path() / "big.bin", 24 << 20);
  // Both ranges lie within the file and hold 5000001 bytes each. Together that is 10000002, above
  // the limit of 8388608, so the ranges are dropped and the whole file is sent.
  f.request("range", "bytes=0-5000000,10000000-15000000");
  Served s = f.serve(p);
  EXPECT_EQ(s.response.status, 200);
  EXPECT_EQ(s.header("content-length"), std::to_string(24 << 20));
  EXPECT_FALSE(s.full);
}

// Tests both sides of the limit: 262144 bytes come as one frame, and one byte more turns the
// answer into a stream of four chunks of 65536 and a last one of 1. The queue changes only how the
// stream is delivered, not how it is divided.
TEST(StaticFile, InMemoryUpTo256KiBThenStreamed) {
  const struct {
    std::size_t size;
    bool with_queue;
    bool full;
    bool file;
    std::vector<std::size_t> frames;
  } cases[] = {
      {262144, false, true, false, {262144}},
      {262145, false, false, false, {65536, 65536, 65536, 65536, 1}},
      {262145, true, false, true, {65536, 65536, 65536, 65536, 1}},
  };
  for (const auto& c : cases) {
    StaticFixture f;
    if (c.with_queue) f.queue = std::make_shared<sendfile::Queue>();
    const std::string text = morv_testing::alphabet_letters(c.size);
    const fs::path p = f.dir.write("f.bin", text);
    Served s = f.serve(f.verdict(p, {{"x-added", "1"}}));
    EXPECT_EQ(s.response.status, 200) << c.size;
    EXPECT_EQ(s.full, c.full) << c.size;
    EXPECT_EQ(s.file, c.file) << c.size;
    EXPECT_EQ(s.frames, c.frames) << c.size;
    // The length must be known in advance for streamed bodies too, as it has to agree with
    // `content-length`.
    EXPECT_EQ(s.hint, c.size) << c.size;
    EXPECT_EQ(s.header("content-length"), std::to_string(c.size)) << c.size;
    if (!c.file) {
      EXPECT_TRUE(s.body == text) << c.size;
    }
    if (c.file) {
      // The queue holds one entry although the body was drained in five frames.
      EXPECT_EQ(f.queue->size(), 1u);
    }
    if (!c.full) {
      EXPECT_EQ(s.names(),
                (std::vector<std::string>{"x-added", "content-type", "accept-ranges",
                                          "last-modified", "etag", "server", "content-length"}));
      // Streamed answers carry the built-in type of the extension, not the location's table.
      EXPECT_EQ(s.header("content-type"), "application/octet-stream");
    }
  }
}

// An answer with a status of its own, such as an error page, ignores both the range and the
// validators and carries only two headers. An override of 200 counts as an ordinary answer, where
// the matching tag wins over the range and gives 304.
TEST(StaticFile, StatusOverrideServesTheWholeFile) {
  StaticFixture f;
  const fs::path p = f.dir.write("a.txt", morv_testing::alphabet_letters(1000));
  f.request("range", "bytes=0-0");
  f.request("if-none-match", "*");
  Served s = f.serve(f.verdict(p, {{"x-added", "1"}}), 404);
  EXPECT_EQ(s.response.status, 404);
  EXPECT_TRUE(s.body == morv_testing::alphabet_letters(1000));
  EXPECT_EQ(s.names(), (std::vector<std::string>{"content-type", "etag"}));

  Served ok = f.serve(f.verdict(p, {{"x-added", "1"}}), 200);
  EXPECT_EQ(ok.response.status, 304);
}

TEST(StaticFile, OpenFailureIs403WithItsErrorLine) {
  StaticFixture f;
  // The file is never created, so the handler's own open fails as if it had vanished after the
  // probe. The client sees 403 even though the cause in the log is a missing file.
  const fs::path p = f.dir.path() / "removed.txt";
  Served s = f.serve(p);
  EXPECT_EQ(s.response.status, 403);
  EXPECT_NE(s.body.find("403 Forbidden"), std::string::npos);
  EXPECT_TRUE(slurp(f.error_log)
                  .ends_with(": cannot open file the engine selected path=" + p.string() +
                             " err=No such file or directory\n"))
      << slurp(f.error_log);
}

TEST(StaticFile, ParkedFileIsUsedEvenWhenTheNameIsGone) {
  StaticFixture f;
  const fs::path p = f.dir.write("a.txt", "abc");
  // The probe runs on the thread that serves below, so the handler finds the descriptor in the
  // slot. With the name removed, a fresh open would fail and give 403.
  ASSERT_EQ(run_op(f.io, RealFs(f.server->file_io).stat(p.string())), Stat::file());
  fs::remove(p);
  Served s = f.serve(p);
  EXPECT_EQ(s.response.status, 200);
  EXPECT_EQ(s.body, "abc");
  // Serving takes the file out of the slot, so it cannot be used twice.
  EXPECT_FALSE(already_opened(p.string()));
}

// Whether an open descriptor of this process names `path`.
bool is_open(const fs::path& path) {
  // Each entry is a link to the resolved path of an open file, so `path` must be spelled without
  // symlinks to match. An entry that cannot be read sets `ec` and yields an empty path, which
  // matches nothing.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) == path) return true;
  }
  return false;
}

TEST(StaticFile, FilesReadWholeAreClosedOnceTheLoopComesRound) {
  // Files read into memory are closed together after the round of the loop; a descriptor opened
  // between them belongs to someone else and must stay open.
  StaticFixture f;
  const fs::path a = f.dir.write("a.txt", "a");
  const fs::path b = f.dir.write("b.txt", "b");
  const fs::path c = f.dir.write("c.txt", "c");
  // Calls the handler directly because all three answers must come from one coroutine; the
  // fixture's `serve` runs the loop to its end each time and would let the files be closed in
  // between.
  const StaticRequest request{f.server->file_io, *f.diag,        f.headers,    true,
                              std::nullopt,      f.presentation, std::nullopt, f.queue};
  int foreign = -1;
  std::vector<std::string> bodies;
  bool open_in_round = false;
  asio::co_spawn(
      f.io,
      [&]() -> asio::awaitable<void> {
        for (const fs::path* p : {&a, &b}) {
          Response r = co_await serve_static(f.verdict(*p), request);
          bodies.emplace_back(r.body.full_bytes());
        }
        foreign = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        Response r = co_await serve_static(f.verdict(c), request);
        bodies.emplace_back(r.body.full_bytes());
        // Taken inside the coroutine, while the round is still going, to show that the first file
        // has not been closed yet. The checks after `run` show that it was closed later.
        open_in_round = is_open(a);
      },
      asio::detached);
  f.io.run();
  ASSERT_GE(foreign, 0);
  EXPECT_EQ(bodies, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(open_in_round);
  EXPECT_FALSE(is_open(a));
  EXPECT_FALSE(is_open(b));
  EXPECT_FALSE(is_open(c));
  // A closed descriptor would give -1 here; the flag shows that the foreign one is still open as
  // it was opened.
  EXPECT_EQ(::fcntl(foreign, F_GETFD), FD_CLOEXEC);
  ::close(foreign);
}

TEST(StaticFile, FifoAnswersWithoutWaitingForAWriter) {
  StaticFixture f;
  const fs::path p = f.dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  Served s = f.serve(p);
  EXPECT_EQ(s.response.status, 200);
  // With no writer, a read from a non-blocking FIFO reports the end at once, so the body is empty.
  EXPECT_EQ(s.body, "");
}

BodyFilter gzip_filter(std::vector<std::string> types) {
  BodyFilter::Gzip g{};
  g.level = 1;
  g.types = std::move(types);
  g.vary = true;
  return g;
}

// The first file has 300000 bytes, too many for an ordinary in-memory answer, but the filter makes
// the handler read it whole, and the range is ignored. One byte above the filter limit the file
// goes out unfiltered and the range applies again. `vary` is set in every case.
TEST(StaticFile, FiltersReadIntoMemoryWithinTheirBound) {
  const struct {
    const char* name;
    std::uint64_t size;
    std::string range;
    std::uint16_t status;
    bool gzipped;
  } cases[] = {
      {"compressed, range ignored", 300000, "bytes=0-0", 200, true},
      {"too large to filter", kMaxFilteredFile + 1, "", 200, false},
      {"too large to filter, range kept", kMaxFilteredFile + 1, "bytes=0-0", 206, false},
  };
  for (const auto& c : cases) {
    StaticFixture f;
    // The `.txt` name gives the type `text/plain`, the only one the filter accepts.
    const fs::path p = sparse(f.dir.path() / "a.txt", c.size);
    f.request("accept-encoding", "gzip");
    if (!c.range.empty()) f.request("range", c.range);
    StaticFile v = f.verdict(p);
    v.filters = {gzip_filter({"text/plain"})};
    // File bodies: nothing is read unless asked for.
    f.queue = std::make_shared<sendfile::Queue>();
    // Built by hand because the fixture passes no accepted encoding, and because the body is only
    // inspected here, not drained.
    const StaticRequest request{f.server->file_io, *f.diag,        f.headers,    true,
                                "gzip",            f.presentation, std::nullopt, f.queue};
    Response r = run_op(f.io, serve_static(std::move(v), request));
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.header("content-encoding").has_value(), c.gzipped) << c.name;
    EXPECT_EQ(r.body.is_full(), c.gzipped) << c.name;
    EXPECT_EQ(r.header("vary"), "Accept-Encoding") << c.name;
  }
}

TEST(StaticFileTsan, FileIoTimeoutStreamsThroughThePool) {
  StaticFixture f(10);
  f.queue = std::make_shared<sendfile::Queue>();
  const std::string text = morv_testing::alphabet_letters(300000);
  const fs::path p = f.dir.write("a.bin", text);
  Served s = f.serve(p);
  EXPECT_EQ(s.response.status, 200);
  // With a timeout the bytes never go by sendfile from the generation thread.
  EXPECT_FALSE(s.file);
  EXPECT_TRUE(s.body == text);

  // A small file is read whole on the pool as well.
  const fs::path small = f.dir.write("small.bin", "hello");
  Served whole = f.serve(small);
  EXPECT_EQ(whole.response.status, 200);
  EXPECT_TRUE(whole.full);
  EXPECT_EQ(whole.body, "hello");

  // Added only now, since the header would also have applied to the two answers above. The range
  // covers the last 10 of 300000 bytes.
  f.request("range", "bytes=299990-");
  Served tail = f.serve(p);
  EXPECT_EQ(tail.response.status, 206);
  EXPECT_EQ(tail.body, text.substr(299990));
}

TEST(StaticFile, ShrunkFileEndsTheStreamShort) {
  StaticFixture f;
  const fs::path p = f.dir.write("a.bin", morv_testing::alphabet_letters(1000000));
  // Shrunk once the answer is made, while the reader is at most a few chunks ahead.
  f.after_serve = [&] { fs::resize_file(p, 300000); };
  Served s = f.serve(p);
  EXPECT_EQ(s.response.status, 200);
  EXPECT_EQ(s.header("content-length"), "1000000");
  // Four full chunks make 262144 bytes, and the fifth read finds the remaining 37856 before the
  // new end. The stream stops there without padding, although the header has already announced
  // 1000000.
  EXPECT_EQ(s.body.size(), 300000u);
  EXPECT_TRUE(s.body == morv_testing::alphabet_letters(300000));
}

}  // namespace
}  // namespace morv_proxy::local_content
