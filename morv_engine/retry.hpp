#pragma once
// When a failed upstream attempt counts against the endpoint, when the request
// may go on to another endpoint, and how many attempts a request may make.

#include <cstdint>
#include <string_view>

#include "morv_engine/attempt_outcome.hpp"
#include "morv_ir/ir.hpp"

namespace morv_engine::retry {

using upstream::AttemptOutcome;

struct RetryBudget {
  std::uint64_t timeout_ms = 0;  // 0 = no time limit
  std::uint32_t tries = 0;       // 0 = no limit
  std::uint64_t started_ms = 0;
  std::uint32_t attempts = 0;  // made so far

  // The first attempt is never refused by the time limit.
  bool may_attempt(std::uint64_t now_ms) const;
};

bool status_listed(std::uint16_t status, const morv_ir::NextUpstream& flags);
// Whether the outcome raises the endpoint's failure count.
bool counts_as_fail(const AttemptOutcome& outcome, const morv_ir::NextUpstream& flags);
// Whether the request may be sent to the next endpoint after this outcome.
bool should_retry(const AttemptOutcome& outcome, const morv_ir::NextUpstream& flags,
                  bool idempotent, bool replay_safe);
// False for exactly "POST", "LOCK" and "PATCH".
bool method_is_idempotent(std::string_view method);

}  // namespace morv_engine::retry
