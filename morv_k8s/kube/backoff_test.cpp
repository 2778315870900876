#include "morv_k8s/kube/backoff.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace morv_k8s::kube {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

TEST(Backoff, DoublesToTheCapAndStartsOverOnSuccessOrAfterAQuietSpell) {
  const Clock::time_point t0{};
  Backoff b;
  std::vector<ms> delays;
  auto now = t0;
  for (int i = 0; i < 12; ++i) {
    auto d = b.next(now);
    delays.push_back(d);
    now += d;
  }
  EXPECT_EQ(delays, (std::vector<ms>{100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 6400ms, 12800ms,
                                     25600ms, 30s, 30s, 30s}));

  // A success in between: 100 ms again.
  b.reset();
  EXPECT_EQ(b.next(now), 100ms);
  EXPECT_EQ(b.next(now + 1s), 200ms);
  // More than 120 s after the delay taken last: 100 ms again; exactly 120 s is
  // not more.
  EXPECT_EQ(b.next(now + 1s + 120s), 400ms);
  EXPECT_EQ(b.next(now + 1s + 120s + 120s + 1ms), 100ms);
}

}  // namespace
}  // namespace morv_k8s::kube
