#include "morv_proxy/throttle.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace morv_proxy::throttle {
namespace {

std::int64_t this_second() noexcept {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::optional<std::uint64_t> Line::pass() noexcept {
  const std::int64_t now = this_second();
  std::int64_t last = logged_second_.load(std::memory_order_relaxed);
  // One thread wins the second; the others count themselves into the next line.
  if (last == now ||
      !logged_second_.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    quiet_.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  return quiet_.exchange(0, std::memory_order_relaxed);
}

std::optional<std::uint64_t> Lines::pass(std::string_view reason) {
  const std::int64_t now = this_second();
  const std::lock_guard lock(mutex_);
  auto slot = std::ranges::find(slots_, reason, &Slot::reason);
  if (slot == slots_.end()) {
    if (slots_.size() < capacity_) {
      slot = slots_.insert(slots_.end(), Slot{});
    } else {
      slot = std::ranges::min_element(slots_, {}, &Slot::seen_second);
      *slot = Slot{};
    }
    slot->reason.assign(reason);
  }
  slot->seen_second = now;
  if (slot->logged_second == now) {
    ++slot->quiet;
    return std::nullopt;
  }
  slot->logged_second = now;
  return std::exchange(slot->quiet, 0);
}

}  // namespace morv_proxy::throttle
