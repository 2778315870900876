/*
 * Runs coroutines that throw or end normally on an io_context, with the logging completion handler
 * attached, and checks through an event capture which of them left an error event.
 */
#include "morv_core/task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <stdexcept>

namespace morv_core::task {
namespace {

// The handler keeps only a pointer to the target, so the target must outlive every spawned task; a
// static does.
const event::Target& task_test_events() {
  static const event::Target target("morv_core::task_test");
  return target;
}

boost::asio::awaitable<void> throws_standard() {
  throw std::runtime_error("listener socket gone");
  // Never reached, but it makes this function a coroutine. Without it the throw would happen at
  // the call itself, before co_spawn could take the task.
  co_return;
}

boost::asio::awaitable<void> throws_other() {
  // An int is no std::exception, so this takes the "unknown exception" path.
  throw 42;
  co_return;
}

boost::asio::awaitable<void> ends_well() { co_return; }

// A task with a result hands its handler a value after the exception pointer, which the handler
// must accept and ignore.
boost::asio::awaitable<int> throws_with_result() {
  throw std::logic_error("no value");
  co_return 1;
}

// Each spawned task that ends by an exception leaves one ERROR event naming it and its error; one
// that ends normally leaves none.
TEST(TaskEnd, SpawnedTaskThatThrowsIsLogged) {
  event::Capture capture;
  boost::asio::io_context io;
  boost::asio::co_spawn(io, throws_standard(), logged(task_test_events(), "listener"));
  boost::asio::co_spawn(io, throws_other(), logged(task_test_events(), "connection"));
  boost::asio::co_spawn(io, ends_well(), logged(task_test_events(), "quiet"));
  boost::asio::co_spawn(io, throws_with_result(), logged(task_test_events(), "valued"));
  // Returns once all four tasks and their handlers are done, so the capture is complete below.
  io.run();

  struct Row {
    const char* task;
    const char* err;
  };
  const Row rows[] = {{"listener", "listener socket gone"},
                      {"connection", "unknown exception"},
                      {"valued", "no value"}};
  std::size_t failed = 0;
  for (const auto& r : capture.records()) {
    if (r.message != "task failed") continue;
    ++failed;
    EXPECT_EQ(r.level, event::Level::Error);
    EXPECT_EQ(r.target, "morv_core::task_test");
    EXPECT_NE(r.field("task"), "quiet");
  }
  // Exactly three events: the count also catches a task reported twice, which the loop over rows
  // would not notice.
  EXPECT_EQ(failed, std::size(rows));
  for (const Row& row : rows) {
    bool seen = false;
    for (const auto& r : capture.records()) {
      if (r.message == "task failed" && r.field("task") == row.task) {
        seen = true;
        EXPECT_EQ(r.field("err"), row.err) << row.task;
      }
    }
    EXPECT_TRUE(seen) << row.task;
  }
}

}  // namespace
}  // namespace morv_core::task
