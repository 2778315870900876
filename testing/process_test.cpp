#include "testing/process.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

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

}  // namespace
}  // namespace morv_testing
