/*
 * Carries one request through its upstream attempts. `next` checks the budget, asks the balancer
 * for an endpoint not yet tried and counts it as in flight; `record` ends that attempt, feeds the
 * outcome to the health state and says whether to go on. At most one attempt is outstanding per
 * `Attempts`, held in `pending`, and `release_outstanding` gives its count back. The balancing
 * state lives in the caller's `Selector` and outlasts the request.
 */
#include "morv_engine/upstream.hpp"

#include <utility>
#include <variant>

namespace morv_engine::upstream {

lb::Policy policy_of(const morv_ir::LbPolicy& policy) {
  using P = morv_ir::LbPolicy;
  if (policy.get_if<P::LeastConnections>()) return lb::Policy::LeastConnections;
  if (policy.get_if<P::IpHash>()) return lb::Policy::IpHash;
  if (policy.get_if<P::Hash>()) return lb::Policy::Hash;
  if (const auto* random = policy.get_if<P::Random>()) {
    return random->two_choices ? lb::Policy::RandomTwoChoices : lb::Policy::Random;
  }
  // Round robin also serves as the fallback for a policy matched by none of the checks above.
  return lb::Policy::RoundRobin;
}

// Sets one bit per index. Index 1000 is bit 40 of word 15; with four inline words that is
// spill[11], so the spill grows to 12 words.
void TriedSet::mark(std::size_t index) {
  const std::size_t word = index / 64;
  const std::uint64_t bit = std::uint64_t{1} << (index % 64);
  if (word < kInlineWords) {
    words[word] |= bit;
    return;
  }
  const std::size_t at = word - kInlineWords;
  if (at >= spill.size()) spill.resize(at + 1, 0);
  spill[at] |= bit;
}

bool TriedSet::contains(std::size_t index) const {
  const std::size_t word = index / 64;
  const std::uint64_t bit = std::uint64_t{1} << (index % 64);
  if (word < kInlineWords) return (words[word] & bit) != 0;
  // A word past the end of the spill was never marked, so it is answered without growing anything.
  const std::size_t at = word - kInlineWords;
  return at < spill.size() && (spill[at] & bit) != 0;
}

// Takes the endpoint set once, so indexes keep their meaning for the whole request even if the
// upstream is updated. Repeating needs a limit of tries, because the tried set no longer ends the
// attempts.
Attempts::Attempts(const morv_ir::LbPolicy& policy, const health::UpstreamHealth& upstream,
                   const morv_ir::NextUpstream& next_upstream,
                   std::uint64_t next_upstream_timeout_ms, std::uint32_t next_upstream_tries,
                   std::string_view method, std::uint64_t now_ms, bool repeat_tried)
    : endpoints(upstream.endpoints()),
      spent{next_upstream_timeout_ms, next_upstream_tries, now_ms, 0},
      flags(next_upstream),
      idempotent_method(retry::method_is_idempotent(method)),
      repeat(repeat_tried && next_upstream_tries != 0),
      balancing(policy_of(policy)) {}

// A request dropped in the middle of an attempt still gives back its in-flight count.
Attempts::~Attempts() { release_outstanding(); }

// The exchange empties the source's `pending`; moving the optional would leave it engaged, and
// both destructors would release the same attempt. The set pointer is copied, so the source still
// has a set.
Attempts::Attempts(Attempts&& other) noexcept
    : pending(std::exchange(other.pending, std::nullopt)),
      endpoints(other.endpoints),
      spent(other.spent),
      picked(std::move(other.picked)),
      flags(other.flags),
      handed_out(other.handed_out),
      idempotent_method(other.idempotent_method),
      repeat(other.repeat),
      balancing(other.balancing) {}

Attempts& Attempts::operator=(Attempts&& other) noexcept {
  if (this != &other) {
    // Must come before `pending` and `endpoints` are overwritten, since the old attempt is counted
    // in the old set.
    release_outstanding();
    pending = std::exchange(other.pending, std::nullopt);
    endpoints = other.endpoints;
    spent = other.spent;
    picked = std::move(other.picked);
    flags = other.flags;
    handed_out = other.handed_out;
    idempotent_method = other.idempotent_method;
    repeat = other.repeat;
    balancing = other.balancing;
  }
  return *this;
}

std::optional<Pick> Attempts::next(Selector& selector, std::uint64_t now_ms,
                                   std::optional<std::string_view> hash_key,
                                   std::optional<morv_ir::IpAddr> client) {
  if (!spent.may_attempt(now_ms)) return std::nullopt;
  const health::EndpointSet& set = *endpoints;
  set.tick(now_ms);
  set.fill_targets(selector.targets, now_ms);
  // Only these two policies look at the loads; the others skip a pass over the cells.
  if (balancing == lb::Policy::LeastConnections || balancing == lb::Policy::RandomTwoChoices) {
    set.fill_in_flight(selector.in_flight);
  } else {
    // The selector is reused between requests, so loads left by an earlier call must not reach the
    // balancer.
    selector.in_flight.clear();
  }
  if (handed_out > 0) {
    for (lb::Target& t : selector.targets) {
      if (picked.contains(t.index)) t.unavailable = true;
    }
  }

  lb::LbState* state = &selector.first;
  // First attempts pass the set's own generation, so their balancing state can carry on from
  // request to request while the set stays the same.
  std::uint64_t generation = set.generation();
  if (handed_out > 0) {
    // Tried endpoints differ from request to request, so a retry always resynchronises.
    state = &selector.retry;
    generation = ++selector.retries;
  }
  auto chosen = lb::select(balancing, lb::TargetSet::make(selector.targets, generation), *state,
                           lb::Inputs{selector.in_flight, hash_key, client});
  if (!chosen && repeat && handed_out > 0) {
    // Every endpoint that can take the request has had it: the retry goes to one of them again.
    set.fill_targets(selector.targets, now_ms);
    // The refill drops the marks made for tried endpoints. The list has changed again, so it gets
    // another new generation.
    chosen = lb::select(balancing, lb::TargetSet::make(selector.targets, ++selector.retries),
                        *state, lb::Inputs{selector.in_flight, hash_key, client});
  }
  if (!chosen) return std::nullopt;
  const health::Member* member = set.get(*chosen);
  if (!member) return std::nullopt;

  picked.mark(*chosen);
  // Stops at the maximum, as wrapping to 0 would make a long request look new to the budget.
  if (spent.attempts < UINT32_MAX) ++spent.attempts;
  ++handed_out;
  // Done only once a new endpoint is certain: the returns above leave the earlier attempt
  // outstanding. `pending` holds a single index, so the old one must be released before it is
  // replaced.
  release_outstanding();
  set.attempt_started(*chosen);
  pending = *chosen;
  return Pick{member->addr, *chosen, member->id()};
}

bool Attempts::record(std::size_t index, const AttemptOutcome& outcome, std::uint64_t now_ms,
                      bool replay_safe) {
  // A late record for another index, or one with nothing outstanding, releases nothing but still
  // counts towards health below.
  if (pending == index) release_outstanding();
  if (retry::counts_as_fail(outcome, flags)) {
    endpoints->record_failure(index, now_ms);
  } else {
    endpoints->record_success(index, now_ms);
  }
  // Decided apart from the failure count: a 404 may be retried without counting as a failure, and
  // an error may count without being retried.
  return retry::should_retry(outcome, flags, idempotent_method, replay_safe);
}

void Attempts::release_outstanding() {
  if (pending && endpoints) endpoints->attempt_finished(*pending);
  // Clearing the index makes a second call do nothing, so `record`, `next` and the destructor can
  // each call this.
  pending.reset();
}

}  // namespace morv_engine::upstream
