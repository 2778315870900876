/*
 * Checks ejection, recheck times, panic mode and counter carry-over through the public calls of
 * UpstreamHealth and its endpoint sets. Times are plain millisecond numbers passed in by each
 * test, so nothing waits on a clock. Most tests take a set, record outcomes by index, and then
 * read the cells or the pool directly. Table-driven cases build a new UpstreamHealth each, so no
 * counts leak from one case to the next.
 */
#include "morv_engine/health.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morv_ir/ir.hpp"

namespace morv_engine::health {
namespace {

SocketAddr addr(std::uint8_t last, std::uint16_t port = 80) {
  return SocketAddr(morv_ir::IpAddr::v4(10, 0, 0, last), port);
}

// With the defaults a single failure ejects the endpoint for 10000 ms, which many tests below rely
// on.
EndpointSpec spec(std::uint8_t last, std::uint32_t max_fails = 1, std::uint64_t timeout_secs = 10,
                  std::uint32_t weight = 1) {
  return EndpointSpec{addr(last), weight, max_fails, timeout_secs, false, false};
}

TEST(Health, FailPolicyFromSettings) {
  EXPECT_EQ(spec(1, 3, 10).policy(), (FailPolicy{10000, 3}));
  EXPECT_EQ(spec(1, 0, 0).policy(), (FailPolicy{0, 0}));
  // One second more than the largest value that can be multiplied by 1000, so the timeout must
  // stop at kNever instead of wrapping.
  EXPECT_EQ(spec(1, 1, kNever / 1000 + 1).policy(), (FailPolicy{kNever, 1}));

  // The numeric settings all differ, and backup is set while down is not, so a mix-up of fields in
  // the conversion would show.
  morv_ir::Endpoint e;
  e.addr = addr(7, 8080);
  e.weight = 3;
  e.max_fails = 2;
  e.fail_timeout_secs = 5;
  e.backup = true;
  const EndpointSpec s = EndpointSpec::from(e);
  EXPECT_EQ(s.addr, e.addr);
  EXPECT_EQ(s.weight, 3u);
  EXPECT_EQ(s.policy(), (FailPolicy{5000, 2}));
  EXPECT_TRUE(s.backup);
  EXPECT_FALSE(s.down);
}

// One endpoint through a sequence of outcomes; each step checks the state just after it.
TEST(Health, EjectionAndRestore) {
  enum Op { Fail, Success, Look };
  struct Step {
    Op op;
    std::uint64_t at;
    bool ejected;
    std::uint32_t fails;
  };
  struct Case {
    std::string name;
    std::uint32_t max_fails;
    std::vector<Step> steps;
  };
  // The timeout is 10 seconds in every case. In the second one, two failures at 1000 reach the
  // limit of 2; at 11000 the age is 10000, no longer below the timeout, so the endpoint is usable
  // with its count still 2 until the success clears it. In the third, no success comes, so the
  // failure at 12500 raises the count to 3 and ejects again.
  const Case cases[] = {
      {"one failure ejects for the fail timeout; a success inside it keeps the count",
       1,
       {{Fail, 1000, true, 1},
        {Success, 5000, true, 1},
        {Look, 10999, true, 1},
        {Look, 11000, false, 1},
        {Fail, 12000, true, 2}}},
      {"a success after the timeout resets the count",
       2,
       {{Fail, 1000, false, 1},
        {Fail, 1000, true, 2},
        {Look, 11000, false, 2},
        {Success, 11000, false, 0},
        {Fail, 12000, false, 1}}},
      {"without a success the next failure ejects again at once",
       2,
       {{Fail, 1000, false, 1},
        {Fail, 2000, true, 2},
        {Look, 12000, false, 2},
        {Fail, 12500, true, 3}}},
      {"max_fails 0 counts but never ejects",
       0,
       {{Fail, 1000, false, 1}, {Fail, 1000, false, 2}, {Success, 20000, false, 0}}},
      {"a failure time later than now counts as just now",
       1,
       {{Fail, 50000, true, 1}, {Look, 100, true, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpstreamHealth h(std::vector{spec(1, c.max_fails, 10)});
    const auto set = h.endpoints();
    for (const Step& s : c.steps) {
      // A Look step records nothing, so it shows what the passing of time alone changes.
      if (s.op == Fail) set->record_failure(0, s.at);
      if (s.op == Success) set->record_success(0, s.at);
      EXPECT_EQ(set->ejected_by_policy(0, s.at), s.ejected) << "at " << s.at;
      // The count is checked apart from the ejection, because an ejection that has run out leaves
      // the count as it was.
      EXPECT_EQ(set->members[0].health->fails.load(), s.fails) << "at " << s.at;
    }
  }
}

TEST(Health, OutOfRangeIndexesAreIgnored) {
  UpstreamHealth h(std::vector{spec(1)});
  const auto set = h.endpoints();
  set->record_failure(5, 100);
  set->record_success(5, 100);
  set->attempt_started(5);
  set->attempt_finished(5);
  EXPECT_FALSE(set->ejected_by_policy(5, 100));
  EXPECT_EQ(set->get(5), nullptr);
  EXPECT_EQ(set->members[0].health->fails.load(), 0u);
  // The limit is 1, so a failure credited to the real member would have moved the generation to 2.
  EXPECT_EQ(set->generation(), 1u);
}

TEST(Health, InFlightNeverGoesBelowZero) {
  UpstreamHealth h(std::vector{spec(1)});
  const auto set = h.endpoints();
  set->attempt_started(0);
  set->attempt_finished(0);
  // This finish has no matching start and must leave the counter at 0.
  set->attempt_finished(0);
  EXPECT_EQ(set->members[0].health->in_flight.load(), 0u);
  // A new start must give exactly 1, which shows that the extra finish was not remembered as a
  // debt.
  set->attempt_started(0);
  EXPECT_EQ(set->members[0].health->in_flight.load(), 1u);
}

TEST(Health, EjectionsMoveTheGenerationAndTickEndsThem) {
  // The timeouts of 10 and 5 seconds make the second endpoint come back first although it fails
  // later. The third has a limit of 2, so its one failure never ejects it.
  UpstreamHealth h(std::vector{spec(1, 1, 10), spec(2, 1, 5), spec(3, 2, 10)});
  const auto set = h.endpoints();
  Pool& pool = *set->pool;
  EXPECT_EQ(pool.generation.load(), 1u);
  EXPECT_EQ(pool.recheck_at_ms.load(), kNever);

  set->record_failure(2, 500);  // below max_fails
  EXPECT_EQ(pool.generation.load(), 1u);
  set->record_failure(0, 1000);  // ends at 11000
  EXPECT_EQ(pool.generation.load(), 2u);
  EXPECT_EQ(pool.recheck_at_ms.load(), 11000u);
  set->record_failure(1, 2000);  // ends at 7000
  EXPECT_EQ(pool.generation.load(), 3u);
  EXPECT_EQ(pool.recheck_at_ms.load(), 7000u);

  // One millisecond before the recheck time tick returns early, so the generation stays.
  set->tick(6999);
  EXPECT_EQ(pool.generation.load(), 3u);
  // The recheck time itself is already due. The earliest end still ahead is then 11000, from
  // endpoint 0.
  set->tick(7000);  // endpoint 1 is back; endpoint 0 still out
  EXPECT_EQ(pool.generation.load(), 4u);
  EXPECT_EQ(pool.recheck_at_ms.load(), 11000u);
  // No member is ejected at 12000, so no end is found and the recheck time goes back to kNever.
  set->tick(12000);
  EXPECT_EQ(pool.generation.load(), 5u);
  EXPECT_EQ(pool.recheck_at_ms.load(), kNever);
  // With nothing pending tick has no work, and the generation must not move again.
  set->tick(13000);
  EXPECT_EQ(pool.generation.load(), 5u);
}

TEST(Health, PanicAndTargets) {
  struct Case {
    std::string name;
    std::vector<bool> ejected;
    std::vector<bool> down;
    bool panicking;
    std::vector<bool> unavailable;
  };
  // Two members need one usable to avoid panic, three need two, and a single one needs itself.
  // When panicking is true, the unavailable column equals the down column, because ejections are
  // ignored.
  const Case cases[] = {
      {"empty set", {}, {}, false, {}},
      {"one of two ejected", {false, true}, {false, false}, false, {false, true}},
      {"both ejected", {true, true}, {false, false}, true, {false, false}},
      {"both ejected, one down", {true, true}, {false, true}, true, {false, true}},
      {"single ejected endpoint", {true}, {false}, true, {false}},
      {"one of three ejected",
       {true, false, false},
       {false, false, false},
       false,
       {true, false, false}},
      {"two of three ejected",
       {true, true, false},
       {false, false, false},
       true,
       {false, false, false}},
      {"down but not ejected counts as usable", {true, false}, {false, true}, false, {true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<EndpointSpec> specs;
    for (std::size_t i = 0; i < c.ejected.size(); ++i) {
      specs.push_back(spec(static_cast<std::uint8_t>(i + 1)));
      specs.back().down = c.down[i];
      // Weights start at 2 and only index 1 is a backup, so each target can be matched to its own
      // member.
      specs.back().weight = static_cast<std::uint32_t>(i + 2);
      specs.back().backup = i == 1;
    }
    UpstreamHealth h(specs);
    const auto set = h.endpoints();
    for (std::size_t i = 0; i < c.ejected.size(); ++i) {
      // One failure at 1000 ejects until 11000, so the check at 2000 falls inside the ejection and
      // the one at 20000 after it.
      if (c.ejected[i]) set->record_failure(i, 1000);
    }
    EXPECT_EQ(set->panicking(2000), c.panicking);
    // The leftover entry must be gone after the call, even for the empty set.
    std::vector<lb::Target> targets{lb::Target{9, 9, true, true}};
    set->fill_targets(targets, 2000);
    ASSERT_EQ(targets.size(), c.ejected.size());
    for (std::size_t i = 0; i < targets.size(); ++i) {
      EXPECT_EQ(targets[i].index, i);
      EXPECT_EQ(targets[i].weight, i + 2);
      EXPECT_EQ(targets[i].backup, i == 1);
      EXPECT_EQ(targets[i].unavailable, c.unavailable[i]) << i;
    }
    // After the fail timeout everything but the down members is usable again.
    set->fill_targets(targets, 20000);
    for (std::size_t i = 0; i < targets.size(); ++i) EXPECT_EQ(targets[i].unavailable, c.down[i]);
  }
}

TEST(Health, SameAddressTwiceGivesTwoMembers) {
  UpstreamHealth h(std::vector{spec(1), spec(2), spec(1)});
  const auto set = h.endpoints();
  ASSERT_EQ(set->size(), 3u);
  EXPECT_EQ(set->members[0].id(), (EndpointId{addr(1), 0}));
  EXPECT_EQ(set->members[2].id(), (EndpointId{addr(1), 1}));
  // Each copy of the address has its own cell, so the failure recorded below on one must not show
  // on the other.
  EXPECT_NE(set->members[0].health, set->members[2].health);
  set->record_failure(2, 100);
  EXPECT_EQ(set->members[0].health->fails.load(), 0u);
  EXPECT_EQ(set->members[2].health->fails.load(), 1u);
}

TEST(Health, EndpointUpdatesKeepCounters) {
  struct Case {
    std::string name;
    std::vector<EndpointSpec> before;
    std::vector<EndpointSpec> after;
    MembershipChange change;
    // For each new member: the old position whose cell it shares (-1: none), and
    // whether it carries the old counters.
    std::vector<int> shares;
    // Differs from shares only where the policy changed: the new member then has a cell of its
    // own, but starts from the old counts.
    std::vector<int> carries;
  };
  // Changes of weight, policy or order count as retained, since identity is address and ordinal.
  // When one of two copies of an address is dropped, the one left has ordinal 0 and so keeps the
  // first cell.
  const Case cases[] = {
      {"nothing changes", {spec(1), spec(2)}, {spec(1), spec(2)}, {0, 0, 2}, {0, 1}, {0, 1}},
      {"max_fails of one endpoint changes",
       {spec(1), spec(2)},
       {spec(1), spec(2, 5)},
       {0, 0, 2},
       {0, -1},
       {0, 1}},
      {"weight alone changes",
       {spec(1), spec(2)},
       {spec(1, 1, 10, 7), spec(2)},
       {0, 0, 2},
       {0, 1},
       {0, 1}},
      {"one of three replaced",
       {spec(1), spec(2), spec(3)},
       {spec(1), spec(3), spec(4)},
       {1, 1, 2},
       {0, 2, -1},
       {0, 2, -1}},
      {"reordered", {spec(1), spec(2)}, {spec(2), spec(1)}, {0, 0, 2}, {1, 0}, {1, 0}},
      {"second copy of an address dropped", {spec(1), spec(1)}, {spec(1)}, {0, 1, 1}, {0}, {0}},
      {"all removed", {spec(1), spec(2)}, {}, {0, 2, 0}, {}, {}},
      {"from empty", {}, {spec(1)}, {1, 0, 0}, {-1}, {-1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpstreamHealth h(c.before);
    const auto old = h.endpoints();
    for (std::size_t i = 0; i < old->size(); ++i) {
      // The time 100 + i marks which old member a cell came from, as the other two counters are 1
      // for all of them.
      old->record_failure(i, 100 + i);
      old->attempt_started(i);
    }
    // Read after the failures, because each of them reached the limit of 1 and moved the
    // generation too.
    const std::uint64_t generation = old->generation();
    EXPECT_EQ(h.apply_endpoints(c.after), c.change);
    const auto now = h.endpoints();
    EXPECT_EQ(now->pool, old->pool);
    EXPECT_EQ(now->generation(), generation + (c.change.is_noop() ? 0 : 1));
    ASSERT_EQ(now->size(), c.after.size());
    for (std::size_t i = 0; i < now->size(); ++i) {
      const Member& m = now->members[i];
      EXPECT_EQ(m.addr, c.after[i].addr);
      EXPECT_EQ(m.weight, c.after[i].weight);
      EXPECT_EQ(m.health->policy, c.after[i].policy());
      if (c.shares[i] >= 0) {
        EXPECT_EQ(m.health, old->members[static_cast<std::size_t>(c.shares[i])].health);
      } else {
        // A member that shares nothing must differ from every old cell, also when its counts were
        // copied.
        for (const Member& o : old->members) EXPECT_NE(m.health, o.health);
      }
      const int from = c.carries[i];
      EXPECT_EQ(m.health->fails.load(), from >= 0 ? 1u : 0u) << i;
      EXPECT_EQ(m.health->in_flight.load(), from >= 0 ? 1u : 0u) << i;
      EXPECT_EQ(m.health->last_failure_ms.load(),
                from >= 0 ? 100u + static_cast<unsigned>(from) : 0u)
          << i;
    }
    // A reader of the old set keeps it whole.
    EXPECT_EQ(old->size(), c.before.size());
  }
}

TEST(Health, BuiltFromTheConfiguration) {
  std::vector<morv_ir::Endpoint> eps(2);
  eps[0].addr = addr(1);
  eps[0].weight = 2;
  eps[1].addr = addr(2);
  eps[1].weight = 3;
  eps[1].down = true;
  const auto h = UpstreamHealth::for_upstream(eps);
  const auto set = h->endpoints();
  ASSERT_EQ(set->size(), 2u);
  EXPECT_EQ(set->members[1].weight, 3u);
  EXPECT_TRUE(set->members[1].down);
  eps.pop_back();
  // Dropping the second address gives 0 added, 1 removed and 1 retained.
  EXPECT_EQ(h->apply_ir_endpoints(eps), (MembershipChange{0, 1, 1}));
  EXPECT_EQ(h->endpoints()->members[0].health, set->members[0].health);
  std::vector<std::uint32_t> in_flight{7, 7, 7};
  // The old set still holds the removed member, so its attempt is counted there. The three
  // leftover values must be replaced by one entry per member, in index order.
  set->attempt_started(1);
  set->fill_in_flight(in_flight);
  EXPECT_EQ(in_flight, (std::vector<std::uint32_t>{0, 1}));
}

}  // namespace
}  // namespace morv_engine::health
