#include "morv_core/yield.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <string>
#include <vector>

namespace morv_core {
namespace {

namespace asio = boost::asio;

// Records `before`, yields, records `after`; a handler it posts while running must come first.
asio::awaitable<void> yields_once(std::vector<std::string>& log, std::string name) {
  log.push_back(name + " before");
  const auto executor = co_await asio::this_coro::executor;
  const auto posted = [&log, name] { log.push_back(name + " posted"); };
  asio::post(executor, posted);
  co_await yield_turn();
  log.push_back(name + " after");
}

TEST(YieldTurn, ResumesAfterTheWorkReadyBeforeItInTheOrderItYielded) {
  struct Case {
    const char* name;
    bool strand;  // through an executor other than the loop's own
  };
  for (const Case c : {Case{"loop executor", false}, Case{"strand", true}}) {
    asio::io_context io;
    const asio::any_io_executor executor =
        c.strand ? asio::any_io_executor(asio::make_strand(io)) : io.get_executor();
    std::vector<std::string> log;
    asio::co_spawn(executor, yields_once(log, "a"), asio::detached);
    asio::co_spawn(executor, yields_once(log, "b"), asio::detached);
    io.run();
    const std::vector<std::string> expected{"a before", "b before", "a posted",
                                            "a after",  "b posted", "b after"};
    EXPECT_EQ(log, expected) << c.name;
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
}

}  // namespace
}  // namespace morv_core
