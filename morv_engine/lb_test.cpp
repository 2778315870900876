/*
 * Checks the pickers, mostly through select and often as exact index sequences, since state,
 * thread phase, target set and inputs determine the picks. targets_of builds a list from short
 * literals and picks runs select repeatedly on one state, so a test continues or restarts a cycle
 * by keeping or replacing its LbState. Changes to a list between picks go with a new generation,
 * except where the caching itself is under test. The hash and random tests compare runs with each
 * other or check shares.
 */
#include "morv_engine/lb.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "morv_engine/siphash.hpp"

namespace morv_engine::lb {
namespace {

using morv_ir::IpAddr;

// Target literal without an index: {1, true} is weight 1 and unavailable.
struct T {
  std::uint32_t weight = 1;
  bool unavailable = false;
  bool backup = false;
};

std::vector<Target> targets_of(std::initializer_list<T> list) {
  std::vector<Target> out;
  for (const T& t : list) out.push_back(Target{out.size(), t.weight, t.unavailable, t.backup});
  return out;
}

// The state is carried across calls, so a second run continues the sequence of the first.
std::vector<std::optional<std::size_t>> picks(Policy policy, const std::vector<Target>& targets,
                                              LbState& state, int n, const Inputs& inputs = {},
                                              std::uint64_t generation = 1) {
  std::vector<std::optional<std::size_t>> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(select(policy, TargetSet::make(targets, generation), state, inputs));
  }
  return out;
}

using Seq = std::vector<std::optional<std::size_t>>;

constexpr Policy kAllPolicies[] = {Policy::Random,     Policy::RandomTwoChoices,
                                   Policy::RoundRobin, Policy::LeastConnections,
                                   Policy::IpHash,     Policy::Hash};

Inputs hash_inputs() {
  // Inputs keeps only a view of the key, so the string has to outlive the call.
  static const std::string key = "some-key";
  return Inputs{{}, key, IpAddr::v4(192, 0, 2, 10)};
}

TEST(LbRoundRobin, SmoothWeightedSequences) {
  struct Case {
    std::vector<Target> targets;
    Seq expected;
  };
  // In the third case weights 2 and 1 give running weights 2, 1, then 1, 2, then 3, 0 before each
  // pick, so 0, 2, 0 repeats; the weight-zero target is skipped. In the fourth the unavailable
  // target leaves a total of 6 and a tie at 3, 3 on the third pick, which goes to the earlier
  // target.
  const Case cases[] = {
      {targets_of({{5}, {1}, {1}}), {0, 0, 1, 0, 2, 0, 0, 0, 0, 1}},
      {targets_of({{1}, {1}, {1}}), {0, 1, 2, 0, 1, 2}},
      {targets_of({{2}, {0}, {1}}), {0, 2, 0, 0, 2, 0}},
      {targets_of({{5}, {1, true}, {1}}), {0, 0, 0, 2, 0, 0, 0}},
      {targets_of({{1, true}, {1, true}}), {std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    LbState state;
    EXPECT_EQ(picks(Policy::RoundRobin, c.targets, state, static_cast<int>(c.expected.size())),
              c.expected);
  }
}

// Each worker thread starts its cycle at its own place: the first picks of four threads follow
// the weights as one thread's first four picks do, and each thread's own sequence stays smooth.
TEST(LbRoundRobin, ThreadsStartTheirCyclesApart) {
  const std::vector<Target> targets = targets_of({{3}, {1}});
  Seq firsts;
  for (std::uint32_t phase = 0; phase < 4; ++phase) {
    set_thread_phase(phase);
    LbState state;
    const Seq seq = picks(Policy::RoundRobin, targets, state, 8);
    firsts.push_back(seq.front());
    // Eight picks are two whole cycles of total weight 4, each with three picks of target 0
    // wherever it starts.
    EXPECT_EQ(std::ranges::count(seq, std::optional<std::size_t>{0}), 6) << phase;
  }
  // The phase belongs to the thread and would shift the sequences of later tests.
  set_thread_phase(0);
  // One cycle is 0, 0, 1, 0, and phases 0 to 3 start at its successive places.
  EXPECT_EQ(std::ranges::count(firsts, std::optional<std::size_t>{0}), 3);
  EXPECT_EQ(std::ranges::count(firsts, std::optional<std::size_t>{1}), 1);
}

TEST(LbSelect, AllWeightsZeroGiveNothing) {
  const auto targets = targets_of({{0}, {0}, {0, false, true}});
  for (Policy p : kAllPolicies) {
    LbState state;
    EXPECT_EQ(select(p, TargetSet::make(targets, 1), state, hash_inputs()), std::nullopt)
        << static_cast<int>(p);
  }
}

TEST(LbSelect, BackupsPromotedOnlyWhileNoPrimaryIsAvailable) {
  auto targets = targets_of({{1, true}, {1, true}, {1, false, true}});
  for (Policy p : kAllPolicies) {
    LbState state;
    for (auto got : picks(p, targets, state, 5, hash_inputs(), 1)) EXPECT_EQ(got, 2u);
    EXPECT_TRUE(state.promoted);
    targets[1].unavailable = false;
    // For the hash policies the primary tier weighs 2 and rehash flips the low bit of the hash, so
    // the available target is hit by the second round.
    for (auto got : picks(p, targets, state, 5, hash_inputs(), 2)) EXPECT_EQ(got, 1u);
    EXPECT_FALSE(state.promoted);
    // Puts the shared list back for the next policy, which starts with an empty state and so may
    // reuse generation 1.
    targets[1].unavailable = true;
  }
}

TEST(LbSelect, CachedListsFollowTheGenerationAndSize) {
  auto targets = targets_of({{1}, {1}});
  LbState state;
  EXPECT_EQ(picks(Policy::RoundRobin, targets, state, 2), (Seq{0, 1}));
  // Same generation and size: the eligible list is not recomputed.
  targets[0].unavailable = true;
  EXPECT_EQ(picks(Policy::RoundRobin, targets, state, 2, {}, 1), (Seq{0, 1}));
  EXPECT_EQ(picks(Policy::RoundRobin, targets, state, 2, {}, 2), (Seq{1, 1}));
  // Running weights survive a resynchronisation of the same size...
  targets = targets_of({{5}, {1}, {1}});
  EXPECT_EQ(picks(Policy::RoundRobin, targets, state, 3, {}, 3), (Seq{0, 0, 1}));
  // The three picks before left 1, -4, 3, so these four finish the seven-pick cycle instead of
  // starting with 0, 0, 1.
  EXPECT_EQ(picks(Policy::RoundRobin, targets, state, 4, {}, 4), (Seq{0, 2, 0, 0}));
  // ...and restart from zero when the size changes, even with the same generation.
  targets = targets_of({{5}, {1}, {1}, {0}});
  EXPECT_EQ(picks(Policy::RoundRobin, targets, state, 7, {}, 4), (Seq{0, 0, 1, 0, 2, 0, 0}));
}

TEST(LbLeastConnections, OnlyTheLeastLoadedCompete) {
  struct Case {
    std::vector<Target> targets;
    std::vector<std::uint32_t> in_flight;
    std::map<std::size_t, int> counts;  // over 8 picks
  };
  // Counts follow the weights among the tied targets only: in the first case weights 1 and 3 share
  // 8 picks as 2 and 6. In the fourth the idle target is unavailable, so the least load is 1.
  const Case cases[] = {
      {targets_of({{1}, {1}, {3}}), {2, 0, 0}, {{1, 2}, {2, 6}}},
      {targets_of({{1}, {1}, {1}}), {1, 1, 1}, {{0, 3}, {1, 3}, {2, 2}}},
      {targets_of({{4}, {1}}), {}, {{0, 6}, {1, 2}}},  // missing counts are 0
      {targets_of({{1}, {1, true}, {1}}), {3, 0, 1}, {{2, 8}}},
      {targets_of({{5}, {0}, {0}}), {1, 0, 0}, {{-1, 8}}},  // least loaded all weight 0
  };
  for (const Case& c : cases) {
    LbState state;
    std::map<std::size_t, int> counts;
    for (int i = 0; i < 8; ++i) {
      const auto got = select(Policy::LeastConnections, TargetSet::make(c.targets, 1), state,
                              Inputs{c.in_flight, {}, {}});
      // No pick is counted under the largest size_t, which is what -1 in the table converts to.
      ++counts[got.value_or(static_cast<std::size_t>(-1))];
    }
    EXPECT_EQ(counts, c.counts);
  }
}

TEST(LbHash, ClientKeysShareOneSlash24) {
  const IpAddr a = IpAddr::v4(192, 0, 2, 10);
  const IpAddr b = IpAddr::v4(192, 0, 2, 200);
  EXPECT_EQ(ip_hash_key(a), ip_hash_key(b));
  EXPECT_EQ(ip_hash_key(a),
            (std::array<std::uint8_t, 16>{192, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  std::array<std::uint8_t, 16> v6{0x20, 0x01, 0x0d, 0xb8};
  v6[15] = 7;
  EXPECT_EQ(ip_hash_key(IpAddr::v6(v6)), v6);

  const auto targets = targets_of({{1}, {2}, {1}, {3}, {1}});
  LbState state;
  for (int c = 0; c < 50; ++c) {
    const auto third = static_cast<std::uint8_t>(c);
    const auto first = select(Policy::IpHash, TargetSet::make(targets, 1), state,
                              Inputs{{}, {}, IpAddr::v4(10, 1, third, 10)});
    // The state is shared by all clients, so equal answers also show that earlier picks don't
    // matter.
    for (std::uint8_t last : std::initializer_list<std::uint8_t>{0, 1, 99, 255}) {
      EXPECT_EQ(select(Policy::IpHash, TargetSet::make(targets, 1), state,
                       Inputs{{}, {}, IpAddr::v4(10, 1, third, last)}),
                first);
    }
  }
  // An IPv6 client's last octet takes part in the choice.
  std::map<std::size_t, int> seen;
  for (int last = 0; last < 64; ++last) {
    v6[15] = static_cast<std::uint8_t>(last);
    ++seen[*select(Policy::IpHash, TargetSet::make(targets, 1), state,
                   Inputs{{}, {}, IpAddr::v6(v6)})];
  }
  EXPECT_GT(seen.size(), 1u);
}

TEST(LbHash, KeysStayPutAndOnlyAnUnavailableEndpointsKeysMove) {
  auto targets = targets_of({{1}, {1}, {2}, {1}});
  std::vector<std::string> keys;
  for (int i = 0; i < 200; ++i) keys.push_back("/item/" + std::to_string(i));
  const auto map_keys = [&](std::uint64_t generation) {
    // A new state per run keeps the mapping from resting on earlier picks.
    LbState state;
    std::vector<std::size_t> out;
    for (const auto& k : keys) {
      out.push_back(
          *select(Policy::Hash, TargetSet::make(targets, generation), state, Inputs{{}, k, {}}));
      // Asking again gives the same answer.
      EXPECT_EQ(
          select(Policy::Hash, TargetSet::make(targets, generation), state, Inputs{{}, k, {}}),
          out.back());
    }
    return out;
  };
  const auto before = map_keys(1);
  std::map<std::size_t, int> share;
  for (auto i : before) ++share[i];
  EXPECT_EQ(share.size(), 4u);
  EXPECT_GT(share[2], share[0]);

  // The unavailable target keeps its weight range, so keys of the others must not move; only its
  // own are rehashed.
  targets[2].unavailable = true;
  const auto during = map_keys(2);
  const auto during_again = map_keys(3);
  EXPECT_EQ(during, during_again);  // the substitute is deterministic
  for (std::size_t k = 0; k < keys.size(); ++k) {
    EXPECT_NE(during[k], 2u);
    if (before[k] != 2) {
      EXPECT_EQ(during[k], before[k]) << keys[k];
    }
  }
  targets[2].unavailable = false;
  EXPECT_EQ(map_keys(4), before);
}

TEST(LbHash, FallsBackToRoundRobin) {
  const auto rr_targets = targets_of({{5}, {1}, {1}});
  const Seq rr{0, 0, 1, 0, 2, 0, 0};
  for (Policy p : {Policy::Hash, Policy::IpHash}) {
    LbState state;  // no key, no client address
    EXPECT_EQ(picks(p, rr_targets, state, 7), rr);
  }
  // A heavy unavailable target catches nearly every round; after the last rehash the round robin
  // finds the light available one.
  const auto heavy = targets_of({{1000000, true}, {1}});
  // The tier weighs 1000001 and only remainder 1000000 reaches the light target.
  for (Policy p : {Policy::Hash, Policy::IpHash}) {
    LbState state;
    EXPECT_EQ(picks(p, heavy, state, 3, hash_inputs()), (Seq{1, 1, 1}));
  }
  // With no primary available the empty backup tier is promoted, so tier_total is 0 and hash_pick
  // returns before its first round.
  const auto none = targets_of({{1, true}, {2, true}});
  for (Policy p : {Policy::Hash, Policy::IpHash}) {
    LbState state;
    EXPECT_EQ(picks(p, none, state, 1, hash_inputs()), (Seq{std::nullopt}));
  }
}

TEST(LbHash, HashedBytesAreLengthPrefixedOrTerminated) {
  const std::uint8_t text[] = {'a', 'b', 0xFF};
  EXPECT_EQ(hash_of(std::string_view("ab")), siphash::siphash13(text));
  // Eight little-endian bytes of length, here 16, come before the key, so its first byte lands at
  // offset 8.
  std::array<std::uint8_t, 24> ip_bytes{16};
  ip_bytes[8] = 10;
  std::array<std::uint8_t, 16> key{10};
  EXPECT_EQ(hash_of(key), siphash::siphash13(ip_bytes));
}

TEST(LbRandom, ReproducibleWeightedDraws) {
  const auto targets = targets_of({{3}, {1}, {0}, {1, true}});
  LbState a;
  LbState b;
  const auto seq_a = picks(Policy::Random, targets, a, 4000);
  // Both states start with rng 0 and get the same default seed.
  EXPECT_EQ(picks(Policy::Random, targets, b, 4000), seq_a);
  std::map<std::size_t, int> counts;
  for (auto i : seq_a) ++counts[*i];
  EXPECT_EQ(counts.size(), 2u);
  // Weights 3 and 1 give three quarters of 4000 draws; the zero-weight and the unavailable target
  // get none.
  EXPECT_NEAR(counts[0], 3000, 150);

  // A seed injected into the state changes the sequence reproducibly.
  LbState c;
  LbState d;
  c.rng = d.rng = 12345;
  const auto seq_c = picks(Policy::Random, targets, c, 64);
  EXPECT_EQ(picks(Policy::Random, targets, d, 64), seq_c);
  EXPECT_NE(seq_c, Seq(seq_a.begin(), seq_a.begin() + 64));
}

TEST(LbRandom, TwoChoicesPrefersTheStrictlyLessLoadedDraw) {
  const auto targets = targets_of({{1}, {1}, {1}, {1}});
  struct Case {
    std::vector<std::uint32_t> in_flight;
  };
  const Case cases[] = {{{0, 0, 0, 0}}, {{5, 1, 3, 0}}, {{0, 9, 9, 9}}};
  for (const Case& c : cases) {
    LbState two;
    // Replays by hand the draws behind each select: both states start from the same seed and use
    // two draws per round, so they stay in step.
    LbState draws;
    for (int i = 0; i < 50; ++i) {
      const auto got = select(Policy::RandomTwoChoices, TargetSet::make(targets, 1), two,
                              Inputs{c.in_flight, {}, {}});
      // weighted_random reads the cached lists but doesn't fill them.
      draws.sync(TargetSet::make(targets, 1));
      const auto first = *weighted_random(targets, draws);
      const auto second = *weighted_random(targets, draws);
      EXPECT_EQ(got, c.in_flight[second] < c.in_flight[first] ? second : first);
    }
  }
}

}  // namespace
}  // namespace morv_engine::lb
