/*
 * Counts failures and running attempts per endpoint, takes an endpoint out of use once its
 * failures reach a limit, and carries the counters over when the endpoint list is replaced.
 * Outcomes come in by member index and land in a cell that old and new lists may share. A failure
 * that reaches the limit moves the pool's generation and brings its recheck time forward; tick
 * later finds the ejections that have ended and moves the generation again. The fill methods turn
 * the cells into the input for balancing.
 */
#include "morv_engine/health.hpp"

#include <algorithm>

#include "morv_ir/arith.hpp"
#include "morv_ir/ir.hpp"

namespace morv_engine::health {
namespace {

using morv_ir::saturating_add;

// Gives 0 when the failure time is later than now, since the unsigned difference would wrap to a
// huge age and end the ejection. With now 100 and a failure at 50000 the age is 0.
std::uint64_t elapsed(std::uint64_t now_ms, std::uint64_t since_ms) {
  return now_ms > since_ms ? now_ms - since_ms : 0;
}

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= h >> 31;
  h *= 0xbf58476d1ce4e5b9ULL;
  return h ^ (h >> 29);
}

// Each step feeds the earlier hash into the next, so the result depends on the order of the octets
// and fields.
std::uint64_t addr_hash(const SocketAddr& addr) {
  std::uint64_t h = static_cast<std::uint64_t>(addr.ip().family());
  for (std::uint8_t b : addr.ip().octets()) h = mix(h, b);
  h = mix(h, addr.port());
  h = mix(h, addr.flowinfo());
  return mix(h, addr.scope_id());
}

struct AddrHash {
  std::size_t operator()(const SocketAddr& addr) const noexcept { return addr_hash(addr); }
};

}  // namespace

EndpointSpec EndpointSpec::from(const morv_ir::Endpoint& e) {
  return EndpointSpec{e.addr, e.weight, e.max_fails, e.fail_timeout_secs, e.backup, e.down};
}

FailPolicy EndpointSpec::policy() const {
  // The limit is divided rather than the seconds multiplied, so the test itself cannot overflow.
  // 10 seconds give 10000 ms; anything above kNever / 1000 becomes kNever.
  const std::uint64_t ms = fail_timeout_secs > kNever / 1000 ? kNever : fail_timeout_secs * 1000;
  return FailPolicy{ms, max_fails};
}

std::vector<EndpointSpec> specs_of(const std::vector<morv_ir::Endpoint>& endpoints) {
  std::vector<EndpointSpec> out;
  out.reserve(endpoints.size());
  for (const auto& e : endpoints) out.push_back(EndpointSpec::from(e));
  return out;
}

std::shared_ptr<EndpointHealth> EndpointHealth::rebased(FailPolicy new_policy) const {
  auto cell = std::make_shared<EndpointHealth>(new_policy);
  // The stores can be relaxed because no other thread can reach the new cell before it is
  // returned.
  cell->last_failure_ms.store(last_failure_ms.load(std::memory_order_acquire),
                              std::memory_order_relaxed);
  cell->fails.store(fails.load(std::memory_order_acquire), std::memory_order_relaxed);
  cell->in_flight.store(in_flight.load(std::memory_order_acquire), std::memory_order_relaxed);
  return cell;
}

bool ejected_cell(const EndpointHealth& cell, std::uint64_t now_ms) {
  // Without this line a limit of 0 would be met by a count of 0, and the endpoint could be
  // ejected.
  if (cell.policy.max_fails == 0) return false;
  // The count is read before the time, the reverse of the order in record_failure. A reader that
  // sees a new count therefore also sees the time stored before it.
  if (cell.fails.load(std::memory_order_acquire) < cell.policy.max_fails) return false;
  // The end is exclusive: after a failure at 1000 with a timeout of 10000, the endpoint is out at
  // 10999 and back at 11000.
  return elapsed(now_ms, cell.last_failure_ms.load(std::memory_order_acquire)) <
         cell.policy.fail_timeout_ms;
}

void EndpointHealth::attempt_started() { in_flight.fetch_add(1, std::memory_order_acq_rel); }

// A failed exchange reloads n, so the test for 0 is repeated on the current value. A plain
// subtraction would wrap to the largest count when a finish has no matching start.
void EndpointHealth::attempt_finished() {
  std::uint32_t n = in_flight.load(std::memory_order_acquire);
  while (n > 0 && !in_flight.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) {
  }
}

std::size_t EndpointIdHash::operator()(const EndpointId& id) const noexcept {
  return mix(addr_hash(id.addr), id.ordinal);
}

// An atomic minimum: a failed exchange reloads cur, and the loop ends as soon as the stored time
// is no later than at_ms.
void Pool::lower_recheck(std::uint64_t at_ms) {
  std::uint64_t cur = recheck_at_ms.load(std::memory_order_acquire);
  while (at_ms < cur &&
         !recheck_at_ms.compare_exchange_weak(cur, at_ms, std::memory_order_acq_rel)) {
  }
}

EndpointSet::EndpointSet(std::vector<Member> endpoints, std::shared_ptr<Pool> shared_pool)
    : members(std::move(endpoints)), pool(std::move(shared_pool)) {}

const Member* EndpointSet::get(std::size_t index) const {
  return index < members.size() ? &members[index] : nullptr;
}

std::uint64_t EndpointSet::generation() const {
  return pool->generation.load(std::memory_order_acquire);
}

void EndpointSet::record_failure(std::size_t index, std::uint64_t now_ms) const {
  const Member* m = get(index);
  if (!m) return;
  EndpointHealth& cell = *m->health;
  // The time goes first so that a reader never pairs a new count with an old time.
  cell.last_failure_ms.store(now_ms, std::memory_order_release);
  // fetch_add returns the count before the addition, so 1 is added to get the count that this call
  // produced.
  const std::uint32_t fails = cell.fails.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (cell.policy.max_fails > 0 && fails >= cell.policy.max_fails) {
    pool->bump();
    pool->lower_recheck(saturating_add(now_ms, cell.policy.fail_timeout_ms));
  }
}

void EndpointSet::record_success(std::size_t index, std::uint64_t now_ms) const {
  const Member* m = get(index);
  if (!m) return;
  EndpointHealth& cell = *m->health;
  // A success inside the timeout leaves the count alone, so it cannot end an ejection early. The
  // reset needs no bump, because a cell whose timeout has passed is already usable.
  if (cell.fails.load(std::memory_order_acquire) > 0 &&
      elapsed(now_ms, cell.last_failure_ms.load(std::memory_order_acquire)) >=
          cell.policy.fail_timeout_ms) {
    cell.fails.store(0, std::memory_order_release);
  }
}

void EndpointSet::attempt_started(std::size_t index) const {
  if (const Member* m = get(index)) m->health->attempt_started();
}

void EndpointSet::attempt_finished(std::size_t index) const {
  if (const Member* m = get(index)) m->health->attempt_finished();
}

bool EndpointSet::ejected_by_policy(std::size_t index, std::uint64_t now_ms) const {
  const Member* m = get(index);
  return m && ejected_cell(*m->health, now_ms);
}

void EndpointSet::tick(std::uint64_t now_ms) const {
  std::uint64_t cur = pool->recheck_at_ms.load(std::memory_order_acquire);
  if (now_ms < cur) return;
  std::uint64_t earliest = kNever;
  for (const Member& m : members) {
    if (!ejected_cell(*m.health, now_ms)) continue;
    const std::uint64_t end =
        saturating_add(m.health->last_failure_ms.load(), m.health->policy.fail_timeout_ms);
    // An end that is not after now would make the next tick due at once, so it is left out.
    if (end > now_ms) earliest = std::min(earliest, end);
  }
  // A value above now was lowered by a failure recorded meanwhile; keep the earlier of the two.
  for (;;) {
    // On the first pass cur is at most now, so earliest is taken. A failed exchange reloads cur,
    // and the choice is made again.
    const std::uint64_t want = cur > now_ms ? std::min(cur, earliest) : earliest;
    if (pool->recheck_at_ms.compare_exchange_weak(cur, want, std::memory_order_acq_rel)) break;
  }
  pool->bump();
}

bool EndpointSet::panicking(std::uint64_t now_ms) const {
  const std::size_t n = members.size();
  if (n == 0) return false;
  std::size_t usable = 0;
  for (const Member& m : members) usable += ejected_cell(*m.health, now_ms) ? 0u : 1u;
  // n - n / 2 is half rounded up: one usable member is enough out of two, but three members need
  // two. Members marked down still count as usable here, since only ejection is tested.
  return usable < n - n / 2;
}

void EndpointSet::fill_targets(std::vector<lb::Target>& out, std::uint64_t now_ms) const {
  // One pass reads each cell once; panic mode is known only at its end.
  out.clear();
  std::size_t usable = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const Member& m = members[i];
    const bool ejected = ejected_cell(*m.health, now_ms);
    usable += ejected ? 0 : 1;
    out.push_back(lb::Target{i, m.weight, m.down || ejected, m.backup});
  }
  const std::size_t n = members.size();
  if (n > 0 && usable < n - n / 2) {
    // In panic mode the ejections are dropped from the targets, but members set down by
    // configuration stay unavailable.
    for (std::size_t i = 0; i < n; ++i) out[i].unavailable = members[i].down;
  }
}

void EndpointSet::fill_in_flight(std::vector<std::uint32_t>& out) const {
  out.clear();
  for (const Member& m : members)
    out.push_back(m.health->in_flight.load(std::memory_order_acquire));
}

std::vector<Member> build_members(std::span<const EndpointSpec> specs, const CellMap& previous) {
  std::unordered_map<SocketAddr, std::uint32_t, AddrHash> seen;
  std::vector<Member> out;
  out.reserve(specs.size());
  for (const EndpointSpec& spec : specs) {
    // The lookup creates a 0 for a new address, and the increment returns the old value. Addresses
    // A, B, A get the ordinals 0, 0, 1.
    const std::uint32_t ordinal = seen[spec.addr]++;
    const FailPolicy policy = spec.policy();
    std::shared_ptr<EndpointHealth> cell;
    if (auto it = previous.find(EndpointId{spec.addr, ordinal}); it != previous.end()) {
      // With an equal policy both lists share one cell, so outcomes reported through the old set
      // still count in the new one. The policy of a cell is const, so another policy needs a copy.
      cell = it->second->policy == policy ? it->second : it->second->rebased(policy);
    } else {
      cell = std::make_shared<EndpointHealth>(policy);
    }
    out.push_back(Member{std::move(cell), spec.addr, ordinal, spec.weight, spec.down, spec.backup});
  }
  return out;
}

// pool is declared before current and so is initialized first, which the second initializer relies
// on.
UpstreamHealth::UpstreamHealth(std::span<const EndpointSpec> specs)
    : pool(std::make_shared<Pool>()),
      current(std::make_shared<const EndpointSet>(build_members(specs, {}), pool)) {}

std::shared_ptr<UpstreamHealth> UpstreamHealth::for_upstream(
    const std::vector<morv_ir::Endpoint>& endpoints) {
  return std::make_shared<UpstreamHealth>(specs_of(endpoints));
}

MembershipChange UpstreamHealth::apply_endpoints(std::span<const EndpointSpec> specs) {
  const auto old = endpoints();
  CellMap previous;
  previous.reserve(old->members.size());
  for (const Member& m : old->members) previous.emplace(m.id(), m.health);
  auto members = build_members(specs, previous);

  MembershipChange change;
  for (const Member& m : members) {
    // Ids are unique within a list, so retained is at most the size of either list and the
    // subtractions below cannot wrap. Going from addresses 1, 2, 3 to 1, 3, 4 retains 2, adds 1
    // and removes 1.
    if (previous.contains(m.id())) ++change.retained;
  }
  change.added = members.size() - change.retained;
  change.removed = old->members.size() - change.retained;

  // The new set is stored before the generation moves, so a reader that reacts to the new number
  // finds the new list.
  current.store(std::make_shared<const EndpointSet>(std::move(members), pool));
  if (!change.is_noop()) pool->bump();
  return change;
}

MembershipChange UpstreamHealth::apply_ir_endpoints(
    const std::vector<morv_ir::Endpoint>& endpoints) {
  return apply_endpoints(specs_of(endpoints));
}

std::shared_ptr<const EndpointSet> UpstreamHealth::endpoints() const { return current.load(); }

}  // namespace morv_engine::health
