#include "morv_core/yield.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace morv_core {
namespace {

namespace asio = boost::asio;
using Strand = asio::strand<asio::io_context::executor_type>;

// Records `before`, posts a handler, yields (closing the turn first when asked) and records
// `after`, or `after, off its strand` when it was resumed outside the strand it runs on.
asio::awaitable<void> yields_once(std::vector<std::string>& log, std::string name, bool close) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  log.push_back(name + " before");
  asio::post(executor, [&log, name] { log.push_back(name + " posted"); });
  if (close) close_turn();
  co_await yield_turn();
  const Strand* strand = executor.target<Strand>();
  log.push_back(name + (strand && !strand->running_in_this_thread() ? " after, off its strand"
                                                                      : " after"));
}

TEST(YieldTurn, ResumesInTheOrderOfYieldingAfterWhatWasPostedBeforeItsTurn) {
  struct Case {
    const char* name;
    int strands;  // 0: the loop's own executor; 1: one strand for both; 2: one strand each
    bool close;
    std::vector<std::string> expected;
  };
  // Both coroutines yield while one turn is open: they resume together, b before what it posted
  // after the turn began, unless each closed the turn after posting.
  const std::vector<std::string> together{"a before", "b before", "a posted",
                                          "a after",  "b after",  "b posted"};
  const std::vector<std::string> closed{"a before", "b before", "a posted",
                                        "a after",  "b posted", "b after"};
  const Case cases[] = {
      {"loop executor", 0, false, together}, {"loop executor, closed", 0, true, closed},
      {"one strand", 1, false, together},    {"one strand, closed", 1, true, closed},
      // Coroutines on different strands never share a turn: each resumes on its own strand.
      {"two strands", 2, false, closed},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    const Strand first = asio::make_strand(io);
    const Strand second = asio::make_strand(io);
    const asio::any_io_executor a = c.strands == 0 ? asio::any_io_executor(io.get_executor())
                                                   : asio::any_io_executor(first);
    const asio::any_io_executor b = c.strands == 2 ? asio::any_io_executor(second) : a;
    std::vector<std::string> log;
    asio::co_spawn(a, yields_once(log, "a", c.close), asio::detached);
    asio::co_spawn(b, yields_once(log, "b", c.close), asio::detached);
    io.run();
    EXPECT_EQ(log, c.expected) << c.name;
  }
}

// A coroutine parked in a yield when its event loop goes away is destroyed with the loop, locals
// included, as one waiting in a post would be.
TEST(YieldTurn, AParkedCoroutineIsDestroyedWithItsLoop) {
  auto alive = std::make_shared<int>(0);
  bool parked = false;
  bool resumed = false;
  {
    asio::io_context io;
    asio::co_spawn(
        io,
        [](std::shared_ptr<int> held, bool& parked_out,
           bool& resumed_out) -> asio::awaitable<void> {
          parked_out = true;
          co_await yield_turn();
          resumed_out = true;
          (void)held;
        }(alive, parked, resumed),
        asio::detached);
    while (!parked) io.run_one();
    EXPECT_EQ(alive.use_count(), 2);
  }
  EXPECT_FALSE(resumed);
  EXPECT_EQ(alive.use_count(), 1);
  // The next turn on this thread starts afresh on a new loop.
  asio::io_context next;
  std::vector<std::string> log;
  asio::co_spawn(next, yields_once(log, "c", false), asio::detached);
  next.run();
  EXPECT_EQ(log, (std::vector<std::string>{"c before", "c posted", "c after"}));
}

// A completion handler that throws out of the loop while its turn resumes coroutines (on a strand
// it runs inline, inside the turn) leaves the rest of the turn to resume on the next run.
TEST(YieldTurn, ACompletionThatThrowsLeavesTheRestOfItsTurnToResume) {
  asio::io_context io;
  const asio::any_io_executor strand(asio::make_strand(io));
  std::vector<std::string> log;
  asio::co_spawn(
      strand, []() -> asio::awaitable<void> { co_await yield_turn(); }(),
      [](const std::exception_ptr&) { throw std::runtime_error("completion failed"); });
  asio::co_spawn(strand, yields_once(log, "b", false), asio::detached);
  EXPECT_THROW(io.run(), std::runtime_error);
  EXPECT_EQ(log, (std::vector<std::string>{"b before"}));
  io.restart();
  io.run();
  EXPECT_EQ(log, (std::vector<std::string>{"b before", "b posted", "b after"}));
}

}  // namespace
}  // namespace morv_core
