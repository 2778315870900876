#pragma once
// Choice of one endpoint of an upstream for one attempt. No I/O, no clock and
// no allocation once the state's lists have grown to the upstream's size.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "morv_ir/net.hpp"

namespace morv_engine::lb {

enum class Policy : std::uint8_t {
  Random = 0,
  RandomTwoChoices = 1,
  RoundRobin = 2,
  LeastConnections = 3,
  IpHash = 4,
  Hash = 5,
};

// One endpoint as the picker sees it, in the endpoint set's order.
struct Target {
  std::size_t index = 0;
  std::uint32_t weight = 0;
  bool unavailable = false;  // down, ejected or already tried in this request
  bool backup = false;
};

// The target list with a generation that changes whenever the targets'
// availability may have changed; the state's cached lists follow it.
struct TargetSet {
  std::span<const Target> targets;
  std::uint64_t generation = 0;

  static TargetSet make(std::span<const Target> targets, std::uint64_t generation) {
    return TargetSet{targets, generation};
  }
};

// Balancing state of one upstream and one use, kept between picks on one thread.
struct LbState {
  std::optional<std::pair<std::uint64_t, std::size_t>> synced;  // (generation, target count)
  std::vector<std::int64_t> current;  // smooth round-robin running weight per target
  std::vector<std::size_t> eligible;  // targets the policy may pick, in order
  std::int64_t total = 0;             // weight of the eligible targets
  std::int64_t tier_total = 0;        // weight of the active tier, available or not
  std::uint64_t rng = 0;              // random generator state; 0 = not yet seeded
  bool promoted = false;              // the backups are the active tier
  bool fresh = true;                  // no pick made since the running weights were reset

  // Recomputes the cached fields unless they were computed for this set.
  void sync(const TargetSet& set);
};

// What a pick looks at besides the targets.
struct Inputs {
  std::span<const std::uint32_t> in_flight;  // by target index; a missing entry counts as 0
  std::optional<std::string_view> key;       // Hash
  std::optional<morv_ir::IpAddr> client;     // IpHash
};

inline constexpr std::uint64_t kRandomSeed = 0x9e3779b97f4a7c15ULL;
inline constexpr int kHashRounds = 20;

// Where the round robins of the calling thread start in their cycle: each worker thread of a
// generation starts at its own place, so that the first requests of connections spread over the
// threads follow the weights instead of all going to the heaviest target first. A plain integer
// per thread, 0 until set.
void set_thread_phase(std::uint32_t phase) noexcept;

std::optional<std::size_t> select(Policy policy, const TargetSet& set, LbState& state,
                                  const Inputs& inputs);

// No target is both available and a primary.
bool backups_promoted(std::span<const Target> targets);
bool is_eligible(const Target& target, bool promoted);

std::optional<std::size_t> round_robin(std::span<const Target> targets, LbState& state);
std::optional<std::size_t> least_connections(std::span<const Target> targets, LbState& state,
                                             std::span<const std::uint32_t> in_flight);
std::optional<std::size_t> hash_pick(std::span<const Target> targets, LbState& state,
                                     std::uint64_t hash);
std::uint64_t rehash(std::uint64_t hash);

// Clients of one IPv4 /24 share a key; an IPv6 client's whole address counts.
std::array<std::uint8_t, 16> ip_hash_key(const morv_ir::IpAddr& client);
// SipHash-1-3 with a zero key over the length-prefixed client key.
std::uint64_t hash_of(const std::array<std::uint8_t, 16>& ip_key);
// SipHash-1-3 with a zero key over the text followed by one 0xFF byte.
std::uint64_t hash_of(std::string_view key);

std::uint64_t next_random(LbState& state);
std::optional<std::size_t> weighted_random(std::span<const Target> targets, LbState& state);
std::optional<std::size_t> random_pick(Policy policy, std::span<const Target> targets,
                                       LbState& state, std::span<const std::uint32_t> in_flight);

}  // namespace morv_engine::lb
