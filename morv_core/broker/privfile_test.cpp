/*
 * Exercises the direct and the brokered way of opening files against real files in a scratch
 * directory. A fake broker holds the other end of the client's socket: a test queues a reply,
 * makes the call, then inspects the request that arrived. Calls that must fail for lack of
 * permission run through `as_unprivileged`, and their outcomes come back as strings that the
 * parent compares.
 */
#include "morv_core/broker/privfile.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "morv_core/broker/client.hpp"
#include "testing/support/broker_test_support.hpp"

namespace morv_core::broker::privfile {
namespace {

using broker::client::BrokerClient;
using testsupport::as_unprivileged;
using testsupport::FakeBroker;
using testsupport::forbid;
using testsupport::ScratchDir;

// Replies of the fixed eight bytes. The first is the status, 0 for opened and 2 for denied; the
// error number in the last four stays zero because neither is a system error.
const std::vector<std::uint8_t> kOpened = {0, 0, 0, 0, 0, 0, 0, 0};
const std::vector<std::uint8_t> kDenied = {2, 0, 0, 0, 0, 0, 0, 0};

// One line for an outcome, so that results can cross the process boundary.
template <class T>
std::string describe(const IoResult<T>& r, const std::function<std::string(const T&)>& ok) {
  if (r) return "ok " + ok(*r);
  return "error " + std::string(kind_text(r.error().kind())) + ": " + r.error().message();
}

std::string describe_read(const IoResult<std::string>& r) {
  return describe<std::string>(r, [](const std::string& s) { return s; });
}

// Proves that the descriptor is usable by writing five bytes through it, so a successful call also
// changes the file. The tests rely on this when they read the file back afterwards.
std::string describe_open(const IoResult<OwnedFd>& r) {
  return describe<OwnedFd>(r, [](const OwnedFd& fd) {
    return ::write(fd.get(), "+tail", 5) == 5 ? std::string("written") : std::string("failed");
  });
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(Privfile, DirectReads) {
  ScratchDir dir;
  const std::string text = dir.write("a.pem", "-----BEGIN-----\n");
  // The explicit length 3 keeps the leading NUL, which would otherwise end the literal at once.
  // The byte 0xff makes the content invalid as UTF-8, so the same file serves the byte read and
  // the failing text read.
  const std::string binary = dir.write("bin", std::string("\x00\xff\x01", 3));
  const std::string missing = dir.path("missing");

  // A broker that would answer anything: it must never be asked.
  FakeBroker broker;
  BrokerClient c({}, broker.take_client_end());
  broker.reply(kOpened);

  struct Row {
    std::string outcome, expected;
  };
  // The calls run while the array is being built, so all of them are over before the broker is
  // checked for requests below.
  const Row rows[] = {
      {describe_read(read(text, &c)), "ok -----BEGIN-----\n"},
      {describe_read(read(binary, &c)), "ok " + std::string("\x00\xff\x01", 3)},
      {describe_read(read(missing, &c)),
       "error not found: " + missing + ": No such file or directory"},
      {describe_read(read_to_string(text, &c)), "ok -----BEGIN-----\n"},
      {describe_read(read_to_string(binary, &c)),
       "error invalid data: " + binary + ": not valid UTF-8"},
      {describe_read(read(dir.path(""), &c)),
       "error other error: " + dir.path("") + ": Is a directory"},
      {describe_read(read(std::string("a\0b", 3), &c)),
       "error invalid input parameter: " + std::string("a\0b", 3) +
           ": file name contained an unexpected NUL byte"},
  };
  for (const Row& r : rows) EXPECT_EQ(r.outcome, r.expected);
  // None of the failures above is one of permission, so even they must leave the broker without a
  // request.
  EXPECT_FALSE(broker.request().has_value());
}

// With a null client the permission error itself comes back, with the path in front.
TEST(Privfile, PermissionWithoutBroker) {
  ScratchDir dir;
  const std::string key = dir.write("key.pem", "secret");
  const std::string log = dir.write("access.log", "");
  forbid(key);
  forbid(log);
  EXPECT_EQ(as_unprivileged([&] { return describe_read(read(key, nullptr)); }),
            "error permission denied: " + key + ": Permission denied");
  EXPECT_EQ(as_unprivileged([&] { return describe_open(open_append(log, nullptr)); }),
            "error permission denied: " + log + ": Permission denied");
}

TEST(Privfile, PermissionAsksTheBroker) {
  ScratchDir dir;
  const std::string key = dir.write("key.pem", "secret");
  const std::string log = dir.write("access.log", "first\n");
  forbid(key);
  forbid(log);

  FakeBroker broker;
  BrokerClient c({.read = {dir.path("")}}, broker.take_client_end());
  // The broker side runs with the test's own rights, so it can open both.
  {
    // The reply and its descriptor are handed over before the client asks, since the call and the
    // broker's side run one after the other in this test.
    OwnedFd fd(::open(key.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    broker.reply(kOpened, fd.get());
  }
  EXPECT_EQ(as_unprivileged([&] { return describe_read(read(key, &c)); }), "ok secret");
  auto request = broker.request();
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ((*request)[1], 0);  // read
  // The path starts after the four header bytes and runs to the end of the message.
  EXPECT_EQ(std::string(request->begin() + 4, request->end()), key);

  {
    // O_APPEND is set here because the client writes through this very open file; without it
    // "+tail" would overwrite the start of "first\n".
    OwnedFd fd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(fd);
    broker.reply(kOpened, fd.get());
  }
  EXPECT_EQ(as_unprivileged([&] { return describe_open(open_append(log, &c)); }), "ok written");
  request = broker.request();
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ((*request)[1], 1);  // append
  EXPECT_EQ(slurp(log), "first\n+tail");

  // A refusal carries the broker's text alone, without the path in front.
  broker.reply(kDenied);
  const std::string denied = as_unprivileged([&] { return describe_read(read(key, &c)); });
  EXPECT_TRUE(denied.starts_with("error permission denied: " + key +
                                 ": outside the privileged-file allow-list"))
      << denied;
  EXPECT_TRUE(denied.ends_with("Frozen prefixes:\n  read " + dir.path(""))) << denied;
}

TEST(Privfile, OpenAppendCreatesAndAppends) {
  ScratchDir dir;
  // The umask is fixed so that the mode is predictable: 0666 with the bits of 022 removed gives
  // 0644. It belongs to the whole process, so it is restored before the first assertion that could
  // leave the test early.
  const mode_t old_mask = ::umask(022);
  const std::string created = dir.path("new.log");
  auto fd = open_append(created, nullptr);
  ::umask(old_mask);
  ASSERT_TRUE(fd.has_value()) << fd.error();
  struct stat st {};
  ASSERT_EQ(::stat(created.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  const std::string existing = dir.write("old.log", "kept\n");
  // The second half covers a file that already exists: its content must be kept, which would fail
  // if the open truncated it.
  EXPECT_EQ(describe_open(open_append(existing, nullptr)), "ok written");
  EXPECT_EQ(slurp(existing), "kept\n+tail");
}

TEST(Privfile, WantsBrokerAndAnnotate) {
  struct Row {
    IoError error;
    bool wants;
  };
  // The third row has no errno, so only its kind can qualify it. EROFS also blocks writing, but it
  // maps to Other and is not treated as a permission failure.
  const Row rows[] = {
      {IoError::from_errno(EACCES), true},
      {IoError::from_errno(EPERM), true},
      {IoError(ErrorKind::PermissionDenied, "refused"), true},
      {IoError::from_errno(ENOENT), false},
      {IoError::from_errno(EROFS), false},
      {IoError(ErrorKind::Other, "other"), false},
  };
  for (const Row& r : rows) EXPECT_EQ(wants_broker(r.error), r.wants) << r.error;

  // ENOENT shows that annotating changes the text and leaves the kind alone.
  const IoError annotated = annotate("/etc/x", IoError::from_errno(ENOENT));
  EXPECT_EQ(annotated.kind(), ErrorKind::NotFound);
  EXPECT_EQ(annotated.message(), "/etc/x: No such file or directory");
}

}  // namespace
}  // namespace morv_core::broker::privfile
