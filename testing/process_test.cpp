#include "testing/process.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "testing/support/reserved_port.hpp"

namespace morv_testing {
namespace {

TEST(Child, OutputLinesStdinAndExit) {
  Child c = Child::spawn({"/bin/sh", "-c", "echo port=4242; read x; echo got $x; exit 3"},
                         {.stdin_pipe = true});
  EXPECT_EQ(c.wait_line("port="), "4242");
  c.write_stdin("hello\n");
  EXPECT_TRUE(c.wait_output("got hello"));
  auto st = c.wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(WEXITSTATUS(*st), 3);
}

TEST(Child, RunAndTempDir) {
  TempDir dir;
  auto file = dir.write("a/b.txt", "content");
  RunResult r = run({"cat", file.string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "content");
  EXPECT_EQ(run({"sh", "-c", "exit 7"}).status, 7);
}

TEST(Child, DestructorStopsALongRunningChild) {
  pid_t pid;
  {
    Child c = Child::spawn({"sleep", "1000"});
    pid = c.pid();
  }
  EXPECT_NE(::kill(pid, 0), 0);
}

// A socket on 127.0.0.1:`port`, SO_REUSEADDR as `reuse` says; -1 when it cannot be bound.
int bound_on(std::uint16_t port, bool reuse) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Connects a new socket to 127.0.0.1:`port`; the errno of the failure, else 0.
int connect_error(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int err = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

// A reserved port refuses connections and keeps binds without SO_REUSEADDR out, while a listener
// with SO_REUSEADDR, as the data plane and php-fpm open them, binds it and serves on it.
TEST(ReservedPort, HeldFromOthersAndOpenToTheListener) {
  const std::uint16_t port = reserved_port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(connect_error(port), ECONNREFUSED);
  EXPECT_EQ(bound_on(port, false), -1);

  const int listener = bound_on(port, true);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  EXPECT_EQ(connect_error(port), 0);
  ::close(listener);
  // Taken again after the listener went, as by the next generation of the data plane.
  const int again = bound_on(port, true);
  EXPECT_GE(again, 0);
  EXPECT_EQ(connect_error(port), ECONNREFUSED);
  ::close(again);
}

}  // namespace
}  // namespace morv_testing
