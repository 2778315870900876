#include "morv_engine/limit.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace morv_engine::limit {

void PrintTo(const Allow&, std::ostream* os) { *os << "Allow"; }
void PrintTo(const Delay& d, std::ostream* os) { *os << "Delay " << d.ms << " ms"; }
void PrintTo(const Reject&, std::ostream* os) { *os << "Reject"; }

namespace {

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
  const std::vector<Sequence> sequences = {
      {"refused request does not fill the bucket",
       1000,
       0,
       false,
       {{"a", 0, Allow{}}, {"a", 500, Reject{}}, {"a", 1000, Allow{}}}},
      {"burst queues requests above the rate",
       1000,
       5,
       false,
       {{"a", 0, Allow{}}, {"a", 0, Delay{1000}}, {"a", 0, Delay{2000}}}},
      {"nodelay lets the burst through and still fills the bucket",
       1000,
       5,
       true,
       {{"a", 0, Allow{}},
        {"a", 0, Allow{}},
        {"a", 0, Allow{}},
        {"a", 0, Allow{}},
        {"a", 0, Allow{}},
        {"a", 0, Allow{}},
        {"a", 0, Reject{}}}},
      {"fractional rate leaks partly",
       500,
       1,
       false,
       {{"a", 0, Allow{}}, {"a", 1000, Delay{1000}}}},
      {"keys have separate buckets, the empty key too",
       1000,
       0,
       false,
       {{"", 0, Allow{}},
        {"b", 0, Allow{}},
        {"", 10, Reject{}},
        {"b", 10, Reject{}},
        {"c", 10, Allow{}}}},
      {"zero rate refuses everything", 0, 100, true, {{"a", 0, Reject{}}, {"a", 100000, Reject{}}}},
      {"a very long pause drains the bucket without overflow",
       std::numeric_limits<std::uint64_t>::max(),
       0,
       false,
       {{"a", 0, Allow{}},
        {"a", 0, Reject{}},
        {"a", std::numeric_limits<std::uint64_t>::max(), Allow{}}}},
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
    ASSERT_EQ(zone.check("k" + std::to_string(i), 0, false, 0), LimitOutcome{Allow{}});
  }
  ASSERT_EQ(zone.size(), 1024u);
  EXPECT_EQ(zone.check("new", 0, false, 0), LimitOutcome{Allow{}});
  EXPECT_EQ(zone.size(), 1024u);
  // The new key is tracked: a second request at once is refused.
  EXPECT_EQ(zone.check("new", 0, false, 0), LimitOutcome{Reject{}});
  EXPECT_EQ(zone.size(), 1024u);
}

}  // namespace
}  // namespace morv_engine::limit
