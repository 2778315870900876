#include "morv_k8s/kube/notify.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>
#include <vector>

namespace morv_k8s::kube {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(NotifyTsan, BurstFromManyThreadsLeavesOneStoredWakeUp) {
  Notify notify;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 250; ++i) notify.notify_one();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(notify.try_wait());
  EXPECT_FALSE(notify.try_wait());
}

TEST(NotifyTsan, StoredWakeUpSatisfiesTheNextWaitAtOnce) {
  Notify notify;
  notify.notify_one();
  notify.notify_one();
  asio::io_context io;
  auto result = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::pair<bool, bool>> {
        co_await notify.wait();
        // The burst counted once: the next wait runs out of time.
        const bool again = co_await notify.wait_for(20ms);
        co_return std::make_pair(true, again);
      },
      asio::use_future);
  io.run();
  auto [first, again] = result.get();
  EXPECT_TRUE(first);
  EXPECT_FALSE(again);
}

TEST(NotifyTsan, WakesOneWaiterFromAnotherThread) {
  Notify notify;
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  std::atomic<int> woken = 0;
  auto waiter = [&]() -> asio::awaitable<void> {
    co_await notify.wait();
    ++woken;
  };
  auto a = asio::co_spawn(io, waiter(), asio::use_future);
  auto b = asio::co_spawn(io, waiter(), asio::use_future);
  // Both coroutines reach their wait before a task posted after them runs.
  std::promise<void> waiting;
  asio::post(io, [&] { waiting.set_value(); });
  waiting.get_future().get();
  // Each wake-up ends exactly one wait; none is stored while both wait.
  notify.notify_one();
  notify.notify_one();
  a.get();
  b.get();
  EXPECT_EQ(woken.load(), 2);
  EXPECT_FALSE(notify.try_wait());
  guard.reset();
  runner.join();
}

TEST(NotifyTsan, TimedOutWaitConsumesNothing) {
  Notify notify;
  asio::io_context io;
  auto timed_out = asio::co_spawn(io, notify.wait_for(10ms), asio::use_future);
  io.run();
  EXPECT_FALSE(timed_out.get());
  // The expired waiter is gone: this wake-up is stored, not lost to it.
  notify.notify_one();
  EXPECT_TRUE(notify.try_wait());
}

}  // namespace
}  // namespace morv_k8s::kube
