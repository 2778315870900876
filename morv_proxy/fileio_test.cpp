#include "morv_proxy/fileio.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <latch>
#include <optional>
#include <stdexcept>
#include <thread>

#include "testing/process.hpp"

namespace morv_proxy::fileio {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Awaits one call of the gate on a fresh single-threaded io_context.
template <class F>
FileIo::Result<F> run_one(const FileIo& gate, F f) {
  asio::io_context io(1);
  std::optional<FileIo::Result<F>> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out = co_await gate.run_sync(std::move(f)); },
      asio::detached);
  io.run();
  return std::move(*out);
}

TEST(FileIoTsan, WithoutTimeoutRunsInlineAndNeverFails) {
  for (std::uint64_t concurrency : {0ULL, 1ULL, 256ULL}) {
    FileIo gate(concurrency, 0);
    EXPECT_TRUE(gate.is_inline());
    const auto caller = std::this_thread::get_id();
    auto got = run_one(gate, [] { return std::this_thread::get_id(); });
    ASSERT_TRUE(got.has_value()) << "concurrency " << concurrency;
    EXPECT_EQ(*got, caller) << "concurrency " << concurrency;
  }
}

TEST(FileIoTsan, PooledCallYieldsItsValueOffTheCallingThread) {
  FileIo gate(2, 10);
  EXPECT_FALSE(gate.is_inline());
  const auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  auto got = run_one(gate, [&] {
    ran_on = std::this_thread::get_id();
    return 7;
  });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 7);
  EXPECT_NE(ran_on, caller);
  EXPECT_EQ(gate.available_permits(), 2u);
}

TEST(FileIoTsan, ACallThatThrowsIsTimedOutAndGivesItsPermitBack) {
  FileIo gate(1, 10);
  auto got = run_one(gate, []() -> int { throw std::runtime_error("disk"); });
  EXPECT_EQ(got, std::unexpected(FileIoError::TimedOut));
  EXPECT_EQ(gate.available_permits(), 1u);
}

// Concurrency 1 and a call blocked until the test lets it go: a second call
// gets no permit, the first call's waiter gives up, and the permit comes back
// only when the blocked call returns.
TEST(FileIoTsan, BlockedCallTimesOutItsWaiterAndKeepsItsPermit) {
  FileIo gate(1, 1);
  std::latch release(1);
  std::promise<void> returned;

  asio::io_context io(1);
  std::optional<std::expected<int, FileIoError>> first, second;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const auto blocking = [&] {
          release.wait();
          returned.set_value();
          return 1;
        };
        first = co_await gate.run_sync(blocking);
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const auto quick = [] { return 2; };
        second = co_await gate.run_sync(quick);
      },
      asio::detached);
  io.run();

  ASSERT_TRUE(first && second);
  EXPECT_EQ(*second, std::unexpected(FileIoError::Overloaded));
  EXPECT_EQ(*first, std::unexpected(FileIoError::TimedOut));
  EXPECT_EQ(gate.available_permits(), 0u);

  // The waiter is gone; the blocked call now finishes into the shared state.
  release.count_down();
  ASSERT_EQ(returned.get_future().wait_for(30s), std::future_status::ready);

  // The permit is free again: a third call with a generous timeout gets it.
  auto third = run_one(FileIo(gate), [] { return 3; });
  ASSERT_TRUE(third.has_value()) << debug_name(third.error());
  EXPECT_EQ(*third, 3);
  EXPECT_EQ(gate.available_permits(), 1u);
}

// A generation that stops destroys its waiting frames: the queued waiter leaves
// the queue, the abandoned call's completion lands in state that outlives both,
// and its permit comes back.
TEST(FileIoTsan, WaitersDestroyedWithTheirContextLoseNothing) {
  FileIo gate(1, 30);
  std::latch release(1);
  {
    asio::io_context io(1);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          const auto blocking = [&] {
            release.wait();
            return 1;
          };
          co_await gate.run_sync(blocking);
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          const auto quick = [] { return 2; };
          co_await gate.run_sync(quick);
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          io.stop();
          co_return;
        },
        asio::detached);
    io.run();
  }
  release.count_down();
  auto next = run_one(gate, [] { return 3; });
  ASSERT_TRUE(next.has_value()) << debug_name(next.error());
  EXPECT_EQ(*next, 3);
}

// Waiters queued for the one permit get it in the order they came.
TEST(FileIoTsan, QueuedWaitersGetThePermitInTurn) {
  FileIo gate(1, 30);
  asio::io_context io(1);
  std::mutex mu;
  std::vector<int> ran;
  int answered = 0;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          const auto record = [&, i] {
            std::lock_guard lock(mu);
            ran.push_back(i);
            return i;
          };
          auto r = co_await gate.run_sync(record);
          if (r && *r == i) ++answered;
        },
        asio::detached);
  }
  io.run();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(answered, 3);
  EXPECT_EQ(gate.available_permits(), 1u);
}

// Runs a coroutine body on a fresh single-threaded io_context to its end.
template <class Body>
void run(Body body) {
  asio::io_context io(1);
  asio::co_spawn(io, body(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

morv_core::OwnedFd open_read(const std::filesystem::path& path) {
  return morv_core::OwnedFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// The same reads, inline and through the pool.
TEST(ChunksTsan, SeekAndReadChunks) {
  morv_testing::TempDir dir;
  const auto path = dir.write("f.txt", "hello world");
  for (std::uint64_t timeout : {0ULL, 10ULL}) {
    Chunks chunks(open_read(path), FileIo(4, timeout));
    std::vector<std::string> got;
    run([&]() -> asio::awaitable<void> {
      const auto empty = co_await chunks.next(0);
      EXPECT_TRUE(empty);
      auto first = co_await chunks.next(5);
      got.push_back(first ? *first : first.error().message());
      const auto sought = co_await chunks.seek(6);
      EXPECT_TRUE(sought);
      for (int i = 0; i < 2; ++i) {
        auto more = co_await chunks.next(100);
        got.push_back(more ? *more : more.error().message());
      }
    });
    EXPECT_EQ(got, (std::vector<std::string>{"hello", "world", ""})) << "timeout " << timeout;
    EXPECT_TRUE(chunks.has_file()) << "timeout " << timeout;
  }
}

// A read that outlives its deadline takes the file with it: the chunk fails
// with the gate's word for it, every later operation with the lost-handle text.
TEST(ChunksTsan, TimedOutReadLosesTheFile) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  morv_core::OwnedFd write_end(fds[1]);
  Chunks chunks{morv_core::OwnedFd{fds[0]}, FileIo(1, 1)};
  std::vector<std::string> errors;
  run([&]() -> asio::awaitable<void> {
    auto stuck = co_await chunks.next(10);
    errors.push_back(stuck ? "read" : stuck.error().message());
    auto after = co_await chunks.next(10);
    errors.push_back(after ? "read" : after.error().message());
    auto seek = co_await chunks.seek(0);
    errors.push_back(seek ? "sought" : seek.error().message());
    EXPECT_EQ(seek.error().kind(), morv_core::ErrorKind::Other);
  });
  EXPECT_EQ(errors, (std::vector<std::string>{"TimedOut", std::string(kLostHandle),
                                              std::string(kLostHandle)}));
  EXPECT_FALSE(chunks.has_file());
  // Lets the abandoned read return, so that the gate's pool can be joined.
  write_end.reset();
}

}  // namespace
}  // namespace morv_proxy::fileio
