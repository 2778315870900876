#pragma once
// Passive health of an upstream's endpoints: failure and in-flight counters
// shared between the controller thread (which replaces the endpoint list) and
// the data-plane thread (which picks endpoints and records outcomes).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "morv_engine/lb.hpp"
#include "morv_engine/shared_slot.hpp"
#include "morv_ir/net.hpp"

namespace morv_ir {
struct Endpoint;
}

namespace morv_engine::health {

using morv_ir::SocketAddr;

inline constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

struct FailPolicy {
  std::uint64_t fail_timeout_ms = 0;
  std::uint32_t max_fails = 0;  // 0 never ejects

  friend bool operator==(const FailPolicy&, const FailPolicy&) = default;
};

// The settings of one endpoint, as the configuration gives them.
struct EndpointSpec {
  SocketAddr addr;
  std::uint32_t weight = 0;
  std::uint32_t max_fails = 0;
  std::uint64_t fail_timeout_secs = 0;
  bool backup = false;
  bool down = false;

  static EndpointSpec from(const morv_ir::Endpoint& endpoint);
  FailPolicy policy() const;
};

std::vector<EndpointSpec> specs_of(const std::vector<morv_ir::Endpoint>& endpoints);

// The counters of one endpoint; every field but `policy` is updated lock-free.
struct EndpointHealth {
  explicit EndpointHealth(FailPolicy fail_policy) : policy(fail_policy) {}

  const FailPolicy policy;
  std::atomic<std::uint64_t> last_failure_ms{0};
  std::atomic<std::uint32_t> fails{0};
  std::atomic<std::uint32_t> in_flight{0};

  // A new cell with another policy that starts from this cell's current counts.
  std::shared_ptr<EndpointHealth> rebased(FailPolicy new_policy) const;
  void attempt_started();
  // Never goes below 0.
  void attempt_finished();
};

// Whether the endpoint is out of use at `now_ms` because of recent failures.
bool ejected_cell(const EndpointHealth& cell, std::uint64_t now_ms);

// An endpoint's identity across updates: its address and how many earlier
// entries of the list have the same address.
struct EndpointId {
  SocketAddr addr;
  std::uint32_t ordinal = 0;

  friend bool operator==(const EndpointId&, const EndpointId&) = default;
};

struct EndpointIdHash {
  std::size_t operator()(const EndpointId& id) const noexcept;
};

using CellMap = std::unordered_map<EndpointId, std::shared_ptr<EndpointHealth>, EndpointIdHash>;

struct Member {
  std::shared_ptr<EndpointHealth> health;
  SocketAddr addr;
  std::uint32_t ordinal = 0;
  std::uint32_t weight = 0;
  bool down = false;
  bool backup = false;

  EndpointId id() const { return EndpointId{addr, ordinal}; }
};

// Shared by every endpoint set of one upstream.
struct Pool {
  // Moves whenever the set of usable endpoints may have changed.
  std::atomic<std::uint64_t> generation{1};
  // Earliest end of a pending ejection; kNever when none is pending.
  std::atomic<std::uint64_t> recheck_at_ms{kNever};

  void bump() { generation.fetch_add(1, std::memory_order_acq_rel); }
  void lower_recheck(std::uint64_t at_ms);
};

// One immutable endpoint list with its cells; a member's position is its index.
class EndpointSet {
 public:
  EndpointSet(std::vector<Member> members, std::shared_ptr<Pool> pool);

  const std::vector<Member> members;
  const std::shared_ptr<Pool> pool;

  std::size_t size() const { return members.size(); }
  // nullptr for an index outside the set.
  const Member* get(std::size_t index) const;
  std::uint64_t generation() const;

  // Indexes outside the set are ignored by all of these.
  void record_failure(std::size_t index, std::uint64_t now_ms) const;
  void record_success(std::size_t index, std::uint64_t now_ms) const;
  void attempt_started(std::size_t index) const;
  void attempt_finished(std::size_t index) const;
  bool ejected_by_policy(std::size_t index, std::uint64_t now_ms) const;

  // Ends the ejections that have run out, so that the balancers see them again.
  void tick(std::uint64_t now_ms) const;
  // Fewer than half of the members (rounded up) are usable; then ejections are ignored.
  bool panicking(std::uint64_t now_ms) const;
  void fill_targets(std::vector<lb::Target>& out, std::uint64_t now_ms) const;
  void fill_in_flight(std::vector<std::uint32_t>& out) const;
};

struct MembershipChange {
  std::size_t added = 0;
  std::size_t removed = 0;
  std::size_t retained = 0;

  bool is_noop() const { return added == 0 && removed == 0; }
  friend bool operator==(const MembershipChange&, const MembershipChange&) = default;
};

// Members for `specs`; endpoints found in `previous` keep their counters.
std::vector<Member> build_members(std::span<const EndpointSpec> specs, const CellMap& previous);

// The health state of one upstream. Endpoint lists are replaced by one writer
// at a time; readers on any thread take the current set and keep it as long as they use it.
class UpstreamHealth {
 public:
  explicit UpstreamHealth(std::span<const EndpointSpec> specs);
  static std::shared_ptr<UpstreamHealth> for_upstream(
      const std::vector<morv_ir::Endpoint>& endpoints);

  UpstreamHealth(const UpstreamHealth&) = delete;
  UpstreamHealth& operator=(const UpstreamHealth&) = delete;

  MembershipChange apply_endpoints(std::span<const EndpointSpec> specs);
  MembershipChange apply_ir_endpoints(const std::vector<morv_ir::Endpoint>& endpoints);
  std::shared_ptr<const EndpointSet> endpoints() const;

  const std::shared_ptr<Pool> pool;

 private:
  SharedSlot<const EndpointSet> current;
};

}  // namespace morv_engine::health
