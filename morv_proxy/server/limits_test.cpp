/*
 * Checks how zones are sized, which of two equal names wins, how an unknown zone is refused and
 * what a reconcile carries over. Where a verdict depends on time the tests pass it to check_at, so
 * none has to sleep. Whether a zone was kept is judged both by object identity and by whether it
 * still remembers a key.
 */
#include "morv_proxy/server/limits.hpp"

#include <gtest/gtest.h>

#include "morv_core/event.hpp"

namespace morv_proxy::server {
namespace {

using morv_core::event::Capture;
using morv_core::event::Level;
using morv_ir::LimitReqZone;

LimitReqZone zone(std::string name, std::uint64_t rate_x1000, std::uint64_t size_bytes) {
  LimitReqZone z;
  z.name = std::move(name);
  z.rate_x1000 = rate_x1000;
  z.size_bytes = size_bytes;
  return z;
}

TEST(MaxEntries, OneKeyPer128BytesWithinBounds) {
  // 131200 is 1025 * 128, the first size above the floor; 128000000 is 1000000 * 128 and meets the
  // ceiling exactly, so 128 bytes more add nothing.
  const struct {
    std::uint64_t size;
    std::uint64_t entries;
  } cases[] = {
      {0, 1024},         {65536, 1024},        {131072, 1024},       {131200, 1025},
      {10485760, 81920}, {128000000, 1000000}, {128000128, 1000000}, {~0ULL, 1000000},
  };
  for (const auto& c : cases) EXPECT_EQ(max_entries(c.size), c.entries) << "size " << c.size;
}

TEST(BuildLimits, OneZonePerNameTheLaterWinning) {
  // The first "a" would hold 81920 keys, so finding 1024 shows that the later entry replaced the
  // whole zone, not only its rate.
  const LimitReqZone zones[] = {zone("a", 1000, 10485760), zone("b", 2000, 0), zone("a", 3000, 0)};
  const auto limits = build_limits(zones);
  const auto map = limits->zones();
  ASSERT_EQ(map->size(), 2u);
  EXPECT_EQ(map->at("a")->rate_x1000, 3000u);
  EXPECT_EQ(map->at("a")->zone.capacity(), 1024u);
  EXPECT_EQ(map->at("b")->zone.rate_x1000(), 2000u);
}

TEST(SharedLimits, UnknownZoneIsRefusedWithAWarning) {
  Capture capture;
  const auto limits = build_limits(std::vector{zone("known", 10000, 0)});
  EXPECT_EQ(limits->check("other", "k", 0, false), LimitOutcome::reject());
  const auto warn = capture.find("unknown limit_req zone");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->level, Level::Warn);
  EXPECT_EQ(warn->target, "morv_proxy::server");
  EXPECT_EQ(warn->field("zone"), "other");
  EXPECT_EQ(limits->check("known", "", 0, false), LimitOutcome::allow());
}

// Each row: the zone "z" as built first, as reconciled, and whether the key
// remembered before the change is still limited after it.
TEST(SharedLimits, ReconcileKeepsZonesByNameAndRate) {
  const struct {
    const char* what;
    LimitReqZone before;
    LimitReqZone after;
    bool kept;
  } cases[] = {
      {"same", zone("z", 10000, 0), zone("z", 10000, 0), true},
      {"size only", zone("z", 10000, 0), zone("z", 10000, 100000000), true},
      {"rate", zone("z", 10000, 0), zone("z", 20000, 0), false},
      {"renamed", zone("z", 10000, 0), zone("y", 10000, 0), false},
  };
  for (const auto& c : cases) {
    const auto limits = build_limits(std::vector{c.before});
    // Holding the old zone keeps its address from being reused, so the pointer comparison below
    // cannot match a new zone by chance.
    const auto old_zone = limits->zones()->at("z");
    // Rate 10/s, burst 0: a second request 50 ms after the first is refused.
    ASSERT_EQ(limits->check_at("z", "k", 0, false, 0), LimitOutcome::allow()) << c.what;
    ASSERT_EQ(limits->check_at("z", "k", 0, false, 50), LimitOutcome::reject()) << c.what;

    limits->reconcile(std::vector{c.after});
    const auto map = limits->zones();
    ASSERT_EQ(map->size(), 1u) << c.what;
    const auto& now = map->begin()->second;
    EXPECT_EQ(now == old_zone, c.kept) << c.what;
    // A kept zone keeps its capacity even when the size changed.
    if (c.kept) {
      EXPECT_EQ(now->zone.capacity(), 1024u) << c.what;
    }
    // Same instant as the refusal above: a kept zone still refuses, while a new one has never seen
    // the key and allows it.
    const auto second = limits->check_at(c.after.name, "k", 0, false, 50);
    EXPECT_EQ(second, c.kept ? LimitOutcome::reject() : LimitOutcome::allow()) << c.what;
    // A zone no longer named is unknown to every holder of the limits.
    if (c.after.name != "z") {
      // 100 ms is a full interval at 10 requests per second, so the refusal comes from the missing
      // name and not from the rate.
      EXPECT_EQ(limits->check_at("z", "k", 0, false, 100), LimitOutcome::reject()) << c.what;
    }
  }
}

}  // namespace
}  // namespace morv_proxy::server
