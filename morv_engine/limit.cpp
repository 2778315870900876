#include "morv_engine/limit.hpp"

#include <limits>

namespace morv_engine::limit {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  return (b != 0 && a > kMax / b) ? kMax : a * b;
}

std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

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
      const std::uint64_t leaked = sat_mul(sat_sub(now_ms, b.last_ms), rate_x1000_) / 1000;
      level = sat_sub(b.excess, leaked);
      if (level > static_cast<std::uint64_t>(burst) * 1000) return LimitOutcome::reject();
      it->second = Bucket{now_ms, sat_add(level, 1000)};
    } else {
      if (buckets_.size() >= capacity_ && !buckets_.empty()) buckets_.erase(buckets_.begin());
      buckets_.emplace(std::string(key), Bucket{now_ms, 1000});
    }
  }

  if (nodelay || level == 0) return LimitOutcome::allow();
  return LimitOutcome::delay(sat_mul(level, 1000) / rate_x1000_);
}

}  // namespace morv_engine::limit
