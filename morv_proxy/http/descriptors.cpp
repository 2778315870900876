/*
 * Keeps one process-wide count of held descriptors, raised when a Held is handed out and lowered
 * when its owner is destroyed; a backend connection gets one only while the count is below the
 * share.
 */
#include "morv_proxy/http/descriptors.hpp"

#include <atomic>
#include <limits>

namespace morv_proxy::http::descriptors {
namespace {

std::atomic<std::size_t> descriptor_share{std::numeric_limits<std::size_t>::max()};
std::atomic<std::size_t> descriptors_held{0};

}  // namespace

void set_share(std::size_t share) noexcept {
  descriptor_share.store(share, std::memory_order_relaxed);
}

std::size_t share() noexcept { return descriptor_share.load(std::memory_order_relaxed); }

std::size_t held() noexcept { return descriptors_held.load(std::memory_order_relaxed); }

Held Held::counted() noexcept {
  descriptors_held.fetch_add(1, std::memory_order_relaxed);
  return Held();
}

std::optional<Held> Held::within_share() noexcept {
  const std::size_t limit = share();
  std::size_t now = descriptors_held.load(std::memory_order_relaxed);
  // A failed exchange reloads `now`, so the limit is tested again: with a share of 10 and 9 held,
  // two racing callers cannot both get the tenth.
  do {
    if (now >= limit) return std::nullopt;
  } while (!descriptors_held.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
  return Held();
}

Held::~Held() {
  if (owns_) descriptors_held.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace morv_proxy::http::descriptors
