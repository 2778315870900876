/*
 * Answers each request against a per-key leaky bucket that drains with the caller's clock,
 * allowing, delaying or rejecting it, with the key table guarded by one mutex.
 */
#include "morv_engine/limit.hpp"

#include <limits>

#include "morv_ir/arith.hpp"

namespace morv_engine::limit {
namespace {

using morv_ir::saturating_add;
using morv_ir::saturating_mul;
using morv_ir::saturating_sub;

}  // namespace

Zone::Zone(std::uint64_t rate_x1000, std::size_t capacity)
    : rate_x1000_(rate_x1000), capacity_(capacity) {}

std::size_t Zone::size() const {
  std::lock_guard lock(mutex_);
  return buckets_.size();
}

LimitOutcome Zone::check(std::string_view key, std::uint32_t burst, bool nodelay,
                         std::uint64_t now_ms) {
  if (rate_x1000_ == 0) return LimitOutcome::reject();

  std::uint64_t level = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = buckets_.find(key);
    if (it != buckets_.end()) {
      const Bucket& b = it->second;
      // Milliseconds times thousandths per second, over 1000, gives thousandths leaked: 500 ms at
      // rate 1000 drains 500.
      const std::uint64_t leaked =
          saturating_mul(saturating_sub(now_ms, b.last_ms), rate_x1000_) / 1000;
      level = saturating_sub(b.excess, leaked);
      // Returning before the store leaves the bucket untouched, so refused retries don't postpone
      // recovery.
      if (level > static_cast<std::uint64_t>(burst) * 1000) return LimitOutcome::reject();
      it->second = Bucket{now_ms, saturating_add(level, 1000)};
    } else {
      if (buckets_.size() >= capacity_ && !buckets_.empty()) buckets_.erase(buckets_.begin());
      buckets_.emplace(std::string(key), Bucket{now_ms, 1000});
    }
  }

  if (nodelay || level == 0) return LimitOutcome::allow();
  // The wait drains what was queued earlier: level 1000 at rate 500 takes 2000 ms.
  return LimitOutcome::delay(saturating_mul(level, 1000) / rate_x1000_);
}

}  // namespace morv_engine::limit
