/*
 * Tells status-only updates from real ones, and carries a cache's single move out of Pending to
 * those waiting on it. Blocking callers sleep on the condition variable while asynchronous ones
 * queue an operation, and settle() releases both. The first settlement wins, so a Writer destroyed
 * after readiness changes nothing.
 */
#include "morv_k8s/kube/cache.hpp"

#include <algorithm>
#include <functional>
#include <span>

namespace morv_k8s::kube {

std::size_t ObjectKeyHash::operator()(const world::ObjectKey& key) const noexcept {
  const std::size_t a = std::hash<std::string>{}(key.namespace_);
  const std::size_t b = std::hash<std::string>{}(key.name);
  return a ^ (b + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
}

bool same_meta_apart_from_version(const ObjectMeta& a, const ObjectMeta& b) {
  // With differing versions, both are cleared on copies so that only the remaining fields decide.
  if (a.resourceVersion == b.resourceVersion) return a == b;
  ObjectMeta x = a;
  ObjectMeta y = b;
  x.resourceVersion.reset();
  y.resourceVersion.reset();
  return x == y;
}

// A missing status equals one without addresses; order counts, so swapped addresses differ.
bool same_status_addresses(const api::Gateway& a, const api::Gateway& b) {
  const auto addresses = [](const api::Gateway& g) -> std::span<const api::GatewayAddress> {
    if (!g.status) return {};
    return g.status->addresses;
  };
  return std::ranges::equal(addresses(a), addresses(b));
}

void ReadySignal::fire() { settle(State::Ready); }
void ReadySignal::drop() { settle(State::Dropped); }

ReadySignal::State ReadySignal::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

ReadySignal::State ReadySignal::wait_for(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return state_ != State::Pending; });
  return state_;
}

Result<void> ready_result(ReadySignal::State state) {
  switch (state) {
    case ReadySignal::State::Ready:
      return {};
    case ReadySignal::State::Dropped:
      return std::unexpected(Error(Error::Kind::Stopped, std::string(kWriterDropped)));
    case ReadySignal::State::Pending:
      break;
  }
  return std::unexpected(Error(Error::Kind::TimedOut, "the cache is not ready yet"));
}

void ReadySignal::add(std::unique_ptr<detail::PendingOp<Result<void>>> op) {
  State now;
  {
    std::lock_guard lock(mu_);
    if (state_ == State::Pending) {
      waiters_.push_back(std::move(op));
      return;
    }
    now = state_;
  }
  // Runs after the lock is released, so a handler that calls state() inline cannot deadlock on
  // mu_.
  op->complete(ready_result(now));
}

void ReadySignal::settle(State to) {
  std::vector<std::unique_ptr<detail::PendingOp<Result<void>>>> waiters;
  {
    std::lock_guard lock(mu_);
    if (state_ != State::Pending) return;
    state_ = to;
    // Emptied under the same lock as the state change: a concurrent add() either joins this batch
    // or sees the settled state, so no waiter is stranded.
    waiters.swap(waiters_);
  }
  cv_.notify_all();
  for (auto& op : waiters) op->complete(ready_result(to));
}

}  // namespace morv_k8s::kube
