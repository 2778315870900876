#pragma once
// The wake-up notification shared by the watch tasks and the reconcile loop:
// wake-one, with at most one stored wake-up. A wake-up given while nobody waits
// is kept and satisfies the next wait at once; further wake-ups before that
// wait are absorbed into it. Safe to use from any thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "morv_k8s/kube/completion.hpp"

namespace morv_k8s::kube {

class Notify {
 public:
  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Wakes the longest-waiting waiter, or stores one wake-up when none waits.
  void notify_one();
  // Takes the stored wake-up, if there is one, without waiting.
  bool try_wait();

  // Completes with true on a wake-up, or with false once `deadline` passed
  // (a waiter without a deadline waits for ever). The handler runs on its own
  // executor; a deadline needs one that can run a timer.
  template <class Token>
  auto async_wait(std::optional<std::chrono::steady_clock::time_point> deadline, Token&& token) {
    return boost::asio::async_initiate<Token, void(bool)>(
        [state = state_](auto handler, std::optional<std::chrono::steady_clock::time_point> at) {
          auto ex = boost::asio::get_associated_executor(handler);
          auto id = State::add(state, detail::make_pending<bool>(std::move(handler)));
          if (id && at) State::arm(state, *id, boost::asio::any_io_executor(ex), *at);
        },
        token, deadline);
  }

  // Waits for a wake-up.
  boost::asio::awaitable<void> wait();
  // Waits for a wake-up for at most `limit`; true when woken, false when the
  // time ran out.
  boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration limit);

  struct State {
    std::mutex mu;
    bool stored = false;
    std::uint64_t next_id = 1;
    std::deque<std::pair<std::uint64_t, std::unique_ptr<detail::PendingOp<bool>>>> waiters;

    // Completes `op` at once when a wake-up is stored, else queues it and
    // returns its id.
    static std::optional<std::uint64_t> add(const std::shared_ptr<State>& state,
                                            std::unique_ptr<detail::PendingOp<bool>> op);
    // Starts the timer that ends waiter `id` with false.
    static void arm(const std::shared_ptr<State>& state, std::uint64_t id,
                    boost::asio::any_io_executor ex, std::chrono::steady_clock::time_point at);
  };

 private:
  std::shared_ptr<State> state_;
};

}  // namespace morv_k8s::kube
