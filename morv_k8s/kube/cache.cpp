#include "morv_k8s/kube/cache.hpp"

#include <functional>

namespace morv_k8s::kube {

std::size_t ObjectKeyHash::operator()(const world::ObjectKey& key) const noexcept {
  const std::size_t a = std::hash<std::string>{}(key.namespace_);
  const std::size_t b = std::hash<std::string>{}(key.name);
  return a ^ (b + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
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

void ReadySignal::add(std::unique_ptr<detail::PendingOp<bool>> op) {
  {
    std::lock_guard lock(mu_);
    if (state_ == State::Pending) {
      waiters_.push_back(std::move(op));
      return;
    }
  }
  op->complete(state() == State::Ready);
}

void ReadySignal::settle(State to) {
  std::vector<std::unique_ptr<detail::PendingOp<bool>>> waiters;
  {
    std::lock_guard lock(mu_);
    if (state_ != State::Pending) return;
    state_ = to;
    waiters.swap(waiters_);
  }
  cv_.notify_all();
  for (auto& op : waiters) op->complete(to == State::Ready);
}

}  // namespace morv_k8s::kube
