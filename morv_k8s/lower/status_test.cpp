#include "morv_k8s/lower/status.hpp"

#include <gtest/gtest.h>

#include "testing/support/testing_lower.hpp"

namespace morv_k8s::lower::status {
namespace {

using lower::testing::at;

kube::Condition cond(std::string type, std::string status, std::string_view time,
                     std::string message = "", std::optional<std::int64_t> generation = 1) {
  kube::Condition c;
  c.type = std::move(type);
  c.status = std::move(status);
  c.reason = "R";
  c.message = std::move(message);
  c.observedGeneration = generation;
  c.lastTransitionTime = at(time);
  return c;
}

TEST(Condition, FillsEveryFieldAndReadsTheClockOncePerCall) {
  kube::Time now = at("2024-05-01T12:00:07.999Z");
  int reads = 0;
  Clock clock = [&] {
    ++reads;
    return now;
  };
  kube::Condition c = condition(clock, "Accepted", true, "Accepted", "", 3);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(c.type, "Accepted");
  EXPECT_EQ(c.status, "True");
  EXPECT_EQ(c.reason, "Accepted");
  EXPECT_EQ(c.message, "");
  EXPECT_EQ(c.observedGeneration, 3);
  EXPECT_EQ(c.lastTransitionTime, now);  // full precision in the record
  // The written form truncates to whole seconds with a Z.
  EXPECT_EQ(api::serialize(c).find("\"lastTransitionTime\":\"2024-05-01T12:00:07Z\""), 1u);

  EXPECT_EQ(condition(clock, "Programmed", false, "Invalid", "m", 0).status, "False");
  EXPECT_EQ(reads, 2);
}

TEST(Condition, SystemClockIsTheWallClock) {
  const auto before = std::chrono::system_clock::now();
  kube::Condition c = condition(system_clock(), "A", true, "A", "", 0);
  EXPECT_GE(c.lastTransitionTime, kube::Time(before));
  EXPECT_LE(c.lastTransitionTime, kube::Time(std::chrono::system_clock::now()));
}

TEST(Merge, KeepsTheStoredTimeOnlyWhenTheFirstStoredConditionOfTheTypeHasTheSameStatus) {
  const std::string_view stored_time = "2024-01-01T00:00:00Z";
  const std::string_view new_time = "2024-05-01T12:00:07Z";
  struct Case {
    const char* name;
    std::vector<kube::Condition> previous;
    std::vector<kube::Condition> desired;
    std::vector<std::string_view> times;  // expected, per desired condition
  };
  const Case cases[] = {
      {"same status, new message",
       {cond("Accepted", "True", stored_time, "old")},
       {cond("Accepted", "True", new_time, "new")},
       {stored_time}},
      {"status changed",
       {cond("Programmed", "True", stored_time)},
       {cond("Programmed", "False", new_time)},
       {new_time}},
      {"only the first stored one of a type counts",
       {cond("Accepted", "False", stored_time), cond("Accepted", "True", stored_time)},
       {cond("Accepted", "True", new_time)},
       {new_time}},
      {"empty stored list", {}, {cond("Accepted", "True", new_time)}, {new_time}},
      {"generation changed, status not",
       {cond("Accepted", "True", stored_time, "", 1)},
       {cond("Accepted", "True", new_time, "", 2)},
       {stored_time}},
      {"stored-only types are dropped, order is the desired one",
       {cond("Gone", "True", stored_time), cond("B", "True", stored_time)},
       {cond("A", "True", new_time), cond("B", "True", new_time)},
       {new_time, stored_time}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto merged = merge(c.previous, c.desired);
    ASSERT_EQ(merged.size(), c.desired.size());
    for (std::size_t i = 0; i < merged.size(); ++i) {
      EXPECT_EQ(merged[i].type, c.desired[i].type);
      EXPECT_EQ(merged[i].message, c.desired[i].message);
      EXPECT_EQ(merged[i].observedGeneration, c.desired[i].observedGeneration);
      EXPECT_EQ(merged[i].lastTransitionTime, at(c.times[i]));
    }
  }
}

// Another party's condition types (domain-prefixed) stay where they stand; this controller's
// replace theirs of the same type in place, go when no longer desired, and new ones come last.
TEST(MergeKept, KeepsOtherPartiesConditionsAndThePlacesOfOwnOnes) {
  const std::string_view stored_time = "2024-01-01T00:00:00Z";
  const std::string_view new_time = "2024-05-01T12:00:07Z";
  struct Case {
    const char* name;
    std::vector<kube::Condition> previous;
    std::vector<kube::Condition> desired;
    std::vector<std::pair<std::string, std::string_view>> want;  // type and time, in order
  };
  const Case cases[] = {
      {"foreign type kept in its place",
       {cond("Accepted", "True", stored_time), cond("example.com/Foreign", "True", stored_time),
        cond("Programmed", "True", stored_time)},
       {cond("Accepted", "True", new_time), cond("Programmed", "False", new_time)},
       {{"Accepted", stored_time},
        {"example.com/Foreign", stored_time},
        {"Programmed", new_time}}},
      {"own types keep their stored order",
       {cond("Programmed", "True", stored_time), cond("Accepted", "True", stored_time)},
       {cond("Accepted", "True", new_time), cond("Programmed", "True", new_time)},
       {{"Programmed", stored_time}, {"Accepted", stored_time}}},
      {"own type no longer desired goes, new one comes last",
       {cond("Gone", "True", stored_time), cond("x.io/Kept", "False", stored_time),
        cond("Accepted", "True", stored_time)},
       {cond("Accepted", "True", new_time), cond("ResolvedRefs", "True", new_time)},
       {{"x.io/Kept", stored_time}, {"Accepted", stored_time}, {"ResolvedRefs", new_time}}},
      {"a type stored twice keeps its first place",
       {cond("Accepted", "False", stored_time), cond("Accepted", "True", stored_time)},
       {cond("Accepted", "True", new_time)},
       {{"Accepted", new_time}}},
      {"a desired type of another party's form replaces it",
       {cond("x.io/Mine", "True", stored_time)},
       {cond("x.io/Mine", "True", new_time)},
       {{"x.io/Mine", stored_time}}},
      {"nothing stored", {}, {cond("Accepted", "True", new_time)}, {{"Accepted", new_time}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto merged = merge_kept(c.previous, c.desired);
    ASSERT_EQ(merged.size(), c.want.size());
    for (std::size_t i = 0; i < merged.size(); ++i) {
      EXPECT_EQ(merged[i].type, c.want[i].first) << i;
      EXPECT_EQ(merged[i].lastTransitionTime, at(c.want[i].second)) << i;
    }
  }
}

TEST(ConditionsEqual, ComparesByPositionIgnoringTimes) {
  const auto a = cond("A", "True", "2024-01-01T00:00:00Z");
  const auto b = cond("B", "True", "2024-01-01T00:00:00Z");
  auto a_later = a;
  a_later.lastTransitionTime = at("2025-01-01T00:00:00Z");
  auto a_gen2 = a;
  a_gen2.observedGeneration = 2;
  auto a_nogen = a;
  a_nogen.observedGeneration.reset();
  auto a_reason = a;
  a_reason.reason = "Other";
  struct Case {
    const char* name;
    std::vector<kube::Condition> x, y;
    bool equal;
  };
  const Case cases[] = {
      {"both empty", {}, {}, true},
      {"only times differ", {a, b}, {a_later, b}, true},
      {"other order", {a, b}, {b, a}, false},
      {"other length", {a}, {a, b}, false},
      {"generation differs", {a}, {a_gen2}, false},
      {"generation absent on one side", {a}, {a_nogen}, false},
      {"reason differs", {a}, {a_reason}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(conditions_equal(c.x, c.y), c.equal) << c.name;
  }
}

}  // namespace
}  // namespace morv_k8s::lower::status
