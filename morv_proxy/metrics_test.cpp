/*
 * Checks that counts made on several generation threads add up in collect() and survive the end of
 * the thread that made them. One thread counts and ends, a second counts and is then held open,
 * and the main thread collects throughout. Snapshots taken before, during and after are compared
 * as differences, because the board behind collect() is shared by the whole process.
 */
#include "morv_proxy/metrics.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "morv_proxy/http/locals.hpp"

namespace morv_proxy::metrics {
namespace {

// The counts of one listener, one upstream and open connections, as collected.
struct Seen {
  std::uint64_t ok = 0;
  std::uint64_t not_found = 0;
  std::uint64_t attempts = 0;
  std::uint64_t failures = 0;
  std::uint64_t open = 0;
};

Seen seen_for(const std::string& addr, const std::string& upstream) {
  const Totals totals = collect();
  Seen out;
  if (auto it = totals.responses.find(addr); it != totals.responses.end()) {
    // Classes are stored from 1xx at index 0, so 200 lands at 1 and 404 at 3. An address not
    // counted yet leaves both at zero.
    out.ok = it->second[1];
    out.not_found = it->second[3];
  }
  if (auto it = totals.upstreams.find(upstream); it != totals.upstreams.end()) {
    out.attempts = it->second[0];
    out.failures = it->second[1];
  }
  out.open = totals.active[static_cast<std::size_t>(Protocol::Http1)];
  return out;
}

// Generation threads count while another thread collects; what an ended generation counted
// stays in the totals, and its open connections leave them.
TEST(DataPlaneMetricsTsan, CountsOfEveryGenerationAddUpAndNeverGoBack) {
  const auto addr = *morv_ir::SocketAddr::parse("127.0.0.1:6553");
  const std::string key = addr.to_string();
  const std::string upstream = "metrics-test/web:80@1";
  const Seen before = seen_for(key, upstream);
  EXPECT_EQ(current(), nullptr) << "no generation on this thread";

  std::atomic<bool> counted{false};
  std::atomic<bool> release{false};
  const auto generation = [&](int requests, bool hold) {
    http::GenerationLocals locals;
    http::LocalsScope scope(locals);
    GenerationCounts* counts = current();
    ASSERT_NE(counts, nullptr);
    ListenerCounts& listener = counts->listener(addr);
    UpstreamCounts& up = counts->upstream(upstream);
    // Declared after the locals so that it is destroyed first: its destructor still writes to the
    // table they hold.
    const OpenConnection open(Protocol::Http1);
    for (int i = 0; i < requests; ++i) {
      listener.answered(i % 2 == 0 ? 200 : 404, std::chrono::milliseconds(i));
      up.attempts.add();
      if (i % 4 == 0) up.failures.add();
      // Collected while it counts.
      if (i % 50 == 0) (void)collect();
    }
    listener.answered(99, std::chrono::milliseconds(1));  // no status class: not counted
    if (hold) {
      // The counts are relaxed atomics; this sequentially consistent store, once the main thread
      // reads it, makes all of them visible there.
      counted = true;
      while (!release) std::this_thread::yield();
    }
  };

  // Joined before the next thread starts, so a later collect() finds its table held by the board
  // alone and folds it into the ended totals.
  std::thread ended(generation, 400, false);
  ended.join();
  std::thread running(generation, 200, true);
  while (!counted) (void)collect();

  const Seen during = seen_for(key, upstream);
  // Even requests answer 200: 200 of 400 plus 100 of 200. Every fourth attempt fails: 100 plus 50.
  EXPECT_EQ(during.ok - before.ok, 300u);
  EXPECT_EQ(during.not_found - before.not_found, 300u);
  EXPECT_EQ(during.attempts - before.attempts, 600u);
  EXPECT_EQ(during.failures - before.failures, 150u);
  EXPECT_EQ(during.open - before.open, 1u) << "the running generation's connection";

  release = true;
  running.join();
  const Seen after = seen_for(key, upstream);
  // The second table has now moved from live to ended, and must be counted exactly once.
  EXPECT_EQ(after.ok, during.ok);
  EXPECT_EQ(after.attempts, during.attempts);
  EXPECT_EQ(after.failures, during.failures);
  EXPECT_EQ(after.open, before.open);
}

}  // namespace
}  // namespace morv_proxy::metrics
