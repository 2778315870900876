/*
 * Decides after an upstream attempt whether the request may go on to another endpoint and whether
 * the failure is charged to this one. Both verdicts read the status flags through status_listed,
 * so a flag means the same to each. RetryBudget is a separate limit that may_attempt only reads,
 * so its counters must be kept up to date by the caller.
 */
#include "morv_engine/retry.hpp"

namespace morv_engine::retry {

bool RetryBudget::may_attempt(std::uint64_t now_ms) const {
  if (tries > 0 && attempts >= tries) return false;
  if (attempts > 0 && timeout_ms > 0) {
    // A clock behind started_ms counts as no time spent; the unsigned subtraction would otherwise
    // wrap to a huge value.
    const std::uint64_t spent = now_ms > started_ms ? now_ms - started_ms : 0;
    if (spent >= timeout_ms) return false;
  }
  return true;
}

bool status_listed(std::uint16_t status, const morv_ir::NextUpstream& flags) {
  switch (status) {
    case 500:
      return flags.http_500;
    case 502:
      return flags.http_502;
    case 503:
      return flags.http_503;
    case 504:
      return flags.http_504;
    case 403:
      return flags.http_403;
    case 404:
      return flags.http_404;
    case 429:
      return flags.http_429;
    default:
      // The range check keeps the index within 0 to 199; status 418 reads entry 18.
      return status >= 400 && status < 600 && flags.statuses[status - 400];
  }
}

bool counts_as_fail(const AttemptOutcome& outcome, const morv_ir::NextUpstream& flags) {
  using Kind = AttemptOutcome::Kind;
  switch (outcome.kind) {
    case Kind::Error:
    case Kind::Timeout:
    case Kind::InvalidHeader:
      return true;
    case Kind::Status:
      // 403 and 404 may be retried if listed, but they do not count against the endpoint.
      switch (outcome.status) {
        case 500:
        case 502:
        case 503:
        case 504:
        case 429:
          return status_listed(outcome.status, flags);
        default:
          return false;
      }
  }
  return false;
}

bool should_retry(const AttemptOutcome& outcome, const morv_ir::NextUpstream& flags,
                  bool idempotent, bool replay_safe) {
  if (flags.off) return false;
  if (!idempotent && !replay_safe && !flags.non_idempotent) return false;
  using Kind = AttemptOutcome::Kind;
  switch (outcome.kind) {
    case Kind::Error:
      return flags.error;
    case Kind::Timeout:
      return flags.timeout;
    case Kind::InvalidHeader:
      return flags.invalid_header;
    case Kind::Status:
      return status_listed(outcome.status, flags);
  }
  return false;
}

bool method_is_idempotent(std::string_view method) {
  return method != "POST" && method != "LOCK" && method != "PATCH";
}

}  // namespace morv_engine::retry
