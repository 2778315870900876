/*
 * Runs timed requests against zones and compares the answers with the expected ones. The sequence
 * table gives each case its own zone, so a step depends just on the steps before it, and a
 * separate test fills a zone to capacity to watch eviction. Times are plain numbers passed in, so
 * nothing waits.
 */
#include "morv_engine/limit.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace morv_engine::limit {

// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of
// LimitOutcome and not in the unnamed one below.
void PrintTo(const LimitOutcome& o, std::ostream* os) {
  switch (o.kind) {
    case LimitOutcome::Kind::Allow:
      *os << "Allow";
      break;
    case LimitOutcome::Kind::Delay:
      *os << "Delay " << o.ms << " ms";
      break;
    case LimitOutcome::Kind::Reject:
      *os << "Reject";
      break;
  }
}

namespace {

const LimitOutcome kAllow = LimitOutcome::allow();
const LimitOutcome kReject = LimitOutcome::reject();
LimitOutcome delay(std::uint64_t ms) { return LimitOutcome::delay(ms); }

struct Step {
  const char* key;
  std::uint64_t now_ms;
  LimitOutcome expected;
};

struct Sequence {
  const char* name;
  std::uint64_t rate_x1000;
  std::uint32_t burst;
  bool nodelay;
  std::vector<Step> steps;
};

TEST(LimitZone, Sequences) {
  // With nodelay and burst 5 the seventh request meets a level of 6000, above 5000, and is
  // refused. At rate 500 a pause of 1000 ms leaks 500 of 1000, and the remaining 500 takes 1000 ms
  // to drain.
  const std::vector<Sequence> sequences = {
      {"refused request does not fill the bucket",
       1000,
       0,
       false,
       {{"a", 0, kAllow}, {"a", 500, kReject}, {"a", 1000, kAllow}}},
      {"burst queues requests above the rate",
       1000,
       5,
       false,
       {{"a", 0, kAllow}, {"a", 0, delay(1000)}, {"a", 0, delay(2000)}}},
      {"nodelay lets the burst through and still fills the bucket",
       1000,
       5,
       true,
       {{"a", 0, kAllow},
        {"a", 0, kAllow},
        {"a", 0, kAllow},
        {"a", 0, kAllow},
        {"a", 0, kAllow},
        {"a", 0, kAllow},
        {"a", 0, kReject}}},
      {"fractional rate leaks partly", 500, 1, false, {{"a", 0, kAllow}, {"a", 1000, delay(1000)}}},
      {"keys have separate buckets, the empty key too",
       1000,
       0,
       false,
       {{"", 0, kAllow},
        {"b", 0, kAllow},
        {"", 10, kReject},
        {"b", 10, kReject},
        {"c", 10, kAllow}}},
      {"zero rate refuses everything", 0, 100, true, {{"a", 0, kReject}, {"a", 100000, kReject}}},
      {"a very long pause drains the bucket without overflow",
       std::numeric_limits<std::uint64_t>::max(),
       0,
       false,
       {{"a", 0, kAllow},
        {"a", 0, kReject},
        {"a", std::numeric_limits<std::uint64_t>::max(), kAllow}}},
  };
  for (const Sequence& seq : sequences) {
    Zone zone(seq.rate_x1000, 1024);
    for (std::size_t i = 0; i < seq.steps.size(); ++i) {
      const Step& step = seq.steps[i];
      EXPECT_EQ(zone.check(step.key, seq.burst, seq.nodelay, step.now_ms), step.expected)
          << seq.name << ", step " << i;
    }
  }
}

TEST(LimitZone, FullTableEvictsExactlyOneOtherKey) {
  Zone zone(1000, 1024);
  for (int i = 0; i < 1024; ++i) {
    // With burst 0 at time 0 a repeated key would be refused, so each allow shows a new bucket.
    ASSERT_EQ(zone.check("k" + std::to_string(i), 0, false, 0), kAllow);
  }
  ASSERT_EQ(zone.size(), 1024u);
  EXPECT_EQ(zone.check("new", 0, false, 0), kAllow);
  EXPECT_EQ(zone.size(), 1024u);
  // The new key is tracked: a second request at once is refused.
  EXPECT_EQ(zone.check("new", 0, false, 0), kReject);
  // A refused request neither adds nor evicts a key.
  EXPECT_EQ(zone.size(), 1024u);
}

}  // namespace
}  // namespace morv_engine::limit
