/*
 * Hands a wake-up either to the oldest queued waiter or to a single stored flag, both under one
 * mutex. A new wait takes the flag first and queues only when it is unset, so the flag is never
 * set while a waiter is queued. Whoever removes an operation from the queue completes it, so a
 * wake-up and a timeout cannot both end the same wait.
 */
#include "morv_k8s/kube/notify.hpp"

namespace morv_k8s::kube {

namespace asio = boost::asio;

Notify::Notify() : state_(std::make_shared<State>()) {}

void Notify::notify_one() {
  std::unique_ptr<detail::PendingOp<bool>> op;
  {
    std::lock_guard lock(state_->mu);
    if (state_->waiters.empty()) {
      state_->stored = true;
      return;
    }
    op = std::move(state_->waiters.front().second);
    state_->waiters.pop_front();
  }
  // Completed after the lock is released, so no completion work runs under the mutex.
  op->complete(true);
}

bool Notify::try_wait() {
  std::lock_guard lock(state_->mu);
  return std::exchange(state_->stored, false);
}

std::optional<std::uint64_t> Notify::State::add(const std::shared_ptr<State>& state,
                                                std::unique_ptr<detail::PendingOp<bool>> op) {
  {
    std::lock_guard lock(state->mu);
    if (!state->stored) {
      auto id = state->next_id++;
      state->waiters.emplace_back(id, std::move(op));
      return id;
    }
    state->stored = false;
  }
  op->complete(true);
  return std::nullopt;
}

void Notify::State::arm(const std::shared_ptr<State>& state, std::uint64_t id,
                        asio::any_io_executor ex, std::chrono::steady_clock::time_point at) {
  // The timer is never cancelled from the notifying thread: a waiter that was
  // woken first is simply gone when the timer fires.
  auto timer = std::make_shared<asio::steady_timer>(ex, at);
  // The handler's copy of `timer` keeps it alive: destroying it would cancel the wait and, with
  // the error code ignored, end the waiter early with false.
  timer->async_wait([state, id, timer](const boost::system::error_code&) {
    std::unique_ptr<detail::PendingOp<bool>> op;
    {
      std::lock_guard lock(state->mu);
      for (auto it = state->waiters.begin(); it != state->waiters.end(); ++it) {
        if (it->first == id) {
          op = std::move(it->second);
          state->waiters.erase(it);
          break;
        }
      }
    }
    if (op) op->complete(false);
  });
}

asio::awaitable<void> Notify::wait() { co_await async_wait(std::nullopt, asio::use_awaitable); }

asio::awaitable<bool> Notify::wait_for(std::chrono::steady_clock::duration limit) {
  co_return co_await async_wait(std::chrono::steady_clock::now() + limit, asio::use_awaitable);
}

}  // namespace morv_k8s::kube
