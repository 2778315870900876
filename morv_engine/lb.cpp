/*
 * Chooses which target gets an attempt, returning its index, or nothing when none qualifies.
 * select is the entry: it syncs the cached tier, eligible list and totals to the target set, then
 * runs the routine for the policy. The pickers read that cache, so a direct call needs sync first.
 * Round robin and least connections share the running weights in LbState, and the hash policies
 * end in round robin when the key is absent or every round hits an unavailable target.
 */
#include "morv_engine/lb.hpp"

#include <algorithm>

#include "morv_engine/siphash.hpp"

namespace morv_engine::lb {

bool backups_promoted(std::span<const Target> targets) {
  for (const Target& t : targets) {
    if (!t.unavailable && !t.backup) return false;
  }
  return true;
}

bool is_eligible(const Target& target, bool promoted) {
  return !target.unavailable && target.backup == promoted;
}

void LbState::sync(const TargetSet& set) {
  const auto key = std::pair{set.generation, set.targets.size()};
  // Targets edited in place under the same generation and count keep the old lists, so a caller
  // must change the generation for an edit to count.
  if (synced == key) return;
  promoted = backups_promoted(set.targets);
  eligible.clear();
  total = 0;
  tier_total = 0;
  for (std::size_t i = 0; i < set.targets.size(); ++i) {
    const Target& t = set.targets[i];
    if (t.backup != promoted) continue;
    // Unavailable targets stay in this sum, so a hash maps to the same weight range while a target
    // is down.
    tier_total += t.weight;
    if (!t.unavailable) {
      eligible.push_back(i);
      total += t.weight;
    }
  }
  // Running weights survive a change of the same size; a new size zeroes them and lets the thread
  // phase apply again.
  if (current.size() != set.targets.size()) {
    current.assign(set.targets.size(), 0);
    fresh = true;
  }
  synced = key;
}

namespace {

thread_local std::uint32_t t_phase = 0;

std::optional<std::size_t> smooth_pick(std::span<const Target> targets, LbState& state);

}  // namespace

void set_thread_phase(std::uint32_t phase) noexcept { t_phase = phase; }

std::optional<std::size_t> round_robin(std::span<const Target> targets, LbState& state) {
  if (state.total == 0) return std::nullopt;
  if (state.fresh) {
    state.fresh = false;
    // The cycle repeats after total picks, so the phase is reduced first: weights 3 and 1 with
    // phase 6 skip 2 picks.
    const auto skip = static_cast<std::uint64_t>(t_phase) % static_cast<std::uint64_t>(state.total);
    for (std::uint64_t i = 0; i < skip; ++i) smooth_pick(targets, state);
  }
  return smooth_pick(targets, state);
}

namespace {

std::optional<std::size_t> smooth_pick(std::span<const Target> targets, LbState& state) {
  const std::size_t n = std::min(targets.size(), state.current.size());
  std::int64_t* current = state.current.data();
  std::size_t best = n;
  std::int64_t best_value = 0;
  for (std::size_t i : state.eligible) {
    if (i >= n) continue;
    const std::uint32_t w = targets[i].weight;
    if (w == 0) continue;
    // Each candidate gains its weight and the winner then pays the total, so a pick leaves their
    // sum unchanged. Weights 5, 1, 1 first reach 5, 1, 1 and pick the first target, leaving -2, 1,
    // 1; the third round reaches 1, 3, 3, where the strict comparison keeps the earlier of the
    // tie.
    const std::int64_t v = current[i] += w;
    if (best == n || v > best_value) {
      best = i;
      best_value = v;
    }
  }
  if (best == n) return std::nullopt;
  current[best] -= state.total;
  return targets[best].index;
}

}  // namespace

std::optional<std::size_t> least_connections(std::span<const Target> targets, LbState& state,
                                             std::span<const std::uint32_t> in_flight) {
  const auto load = [&](std::size_t i) -> std::uint32_t {
    return i < in_flight.size() ? in_flight[i] : 0;
  };
  std::optional<std::uint32_t> least;
  for (std::size_t i : state.eligible) {
    if (i >= targets.size()) continue;
    // Weight-zero targets count here, though the second pass never picks them.
    if (!least || load(i) < *least) least = load(i);
  }
  if (!least) return std::nullopt;
  std::int64_t sum = 0;
  std::optional<std::size_t> best;
  for (std::size_t i : state.eligible) {
    if (i >= targets.size() || i >= state.current.size() || load(i) != *least) continue;
    const std::uint32_t w = targets[i].weight;
    if (w == 0) continue;
    sum += w;
    state.current[i] += w;
    if (!best || state.current[i] > state.current[*best]) best = i;
  }
  if (!best) return std::nullopt;
  // Only the tied targets gained weight, so the winner gives back their sum instead of
  // state.total.
  state.current[*best] -= sum;
  return targets[*best].index;
}

std::uint64_t rehash(std::uint64_t hash) { return hash * 1103515245ULL + 12345ULL; }

std::optional<std::size_t> hash_pick(std::span<const Target> targets, LbState& state,
                                     std::uint64_t hash) {
  if (state.tier_total <= 0) return std::nullopt;
  const auto tier_total = static_cast<std::uint64_t>(state.tier_total);
  for (int round = 0; round < kHashRounds; ++round) {
    // The remainder falls into consecutive weight ranges: with weights 1, 2, 1 a remainder of 2
    // becomes 1, then -1, and selects the second target.
    auto p = static_cast<std::int64_t>(hash % tier_total);
    for (const Target& t : targets) {
      if (t.backup != state.promoted || t.weight == 0) continue;
      p -= t.weight;
      if (p < 0) {
        if (!t.unavailable) return t.index;
        // Only keys that land on an unavailable target are rehashed; the others keep their place.
        break;
      }
    }
    hash = rehash(hash);
  }
  return round_robin(targets, state);
}

std::array<std::uint8_t, 16> ip_hash_key(const morv_ir::IpAddr& client) {
  std::array<std::uint8_t, 16> key{};
  const auto octets = client.octets();
  const std::size_t n = client.is_v4() ? 3 : 16;
  for (std::size_t i = 0; i < n && i < octets.size(); ++i) key[i] = octets[i];
  return key;
}

std::uint64_t hash_of(const std::array<std::uint8_t, 16>& ip_key) {
  siphash::Hasher13 h;
  h.write_u64_le(ip_key.size());
  h.write(ip_key);
  return h.finish();
}

std::uint64_t hash_of(std::string_view key) {
  siphash::Hasher13 h;
  h.write(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
  h.write_u8(0xFF);
  return h.finish();
}

std::uint64_t next_random(LbState& state) {
  // Xorshift never leaves zero, so a zero state must be seeded before the shifts.
  if (state.rng == 0) state.rng = kRandomSeed;
  state.rng ^= state.rng << 13;
  state.rng ^= state.rng >> 7;
  state.rng ^= state.rng << 17;
  return state.rng;
}

std::optional<std::size_t> weighted_random(std::span<const Target> targets, LbState& state) {
  if (state.total <= 0) return std::nullopt;
  const std::uint64_t r = next_random(state) % static_cast<std::uint64_t>(state.total);
  std::uint64_t sum = 0;
  std::optional<std::size_t> last;
  for (std::size_t i : state.eligible) {
    if (i >= targets.size()) continue;
    last = i;
    if (targets[i].weight == 0) continue;
    sum += targets[i].weight;
    // With weights 3 and 1, r of 0 to 2 takes the first target and 3 the second.
    if (sum > r) return targets[i].index;
  }
  if (!last) return std::nullopt;
  return targets[*last].index;
}

std::optional<std::size_t> random_pick(Policy policy, std::span<const Target> targets,
                                       LbState& state, std::span<const std::uint32_t> in_flight) {
  const auto a = weighted_random(targets, state);
  if (policy != Policy::RandomTwoChoices || !a) return a;
  const auto b = weighted_random(targets, state);
  if (!b) return a;
  const auto load = [&](std::size_t i) -> std::uint32_t {
    return i < in_flight.size() ? in_flight[i] : 0;
  };
  // Both draws may hit the same target; on equal load the first draw stands.
  return load(*b) < load(*a) ? b : a;
}

std::optional<std::size_t> select(Policy policy, const TargetSet& set, LbState& state,
                                  const Inputs& inputs) {
  state.sync(set);
  const auto targets = set.targets;
  switch (policy) {
    case Policy::RoundRobin:
      return round_robin(targets, state);
    case Policy::LeastConnections:
      return least_connections(targets, state, inputs.in_flight);
    case Policy::IpHash:
      if (!inputs.client) return round_robin(targets, state);
      return hash_pick(targets, state, hash_of(ip_hash_key(*inputs.client)));
    case Policy::Hash:
      if (!inputs.key) return round_robin(targets, state);
      return hash_pick(targets, state, hash_of(*inputs.key));
    case Policy::Random:
    case Policy::RandomTwoChoices:
      return random_pick(policy, targets, state, inputs.in_flight);
  }
  return std::nullopt;
}

}  // namespace morv_engine::lb
