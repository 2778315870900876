#include "morv_proxy/http/conn_timer.hpp"

#include <array>

namespace morv_proxy::http {

struct ConnTimer::State {
  explicit State(boost::asio::ip::tcp::socket& s) : timer(s.get_executor()), socket(&s) {}

  // The earliest armed deadline, when any.
  bool next(clock::time_point& at) const noexcept {
    bool any = false;
    for (std::size_t i = 0; i < 2; ++i) {
      if (armed[i] && (!any || deadline[i] < at)) {
        at = deadline[i];
        any = true;
      }
    }
    return any;
  }

  boost::asio::steady_timer timer;
  // Null once the connection is gone; a late wake-up then does nothing.
  boost::asio::ip::tcp::socket* socket;
  std::array<clock::time_point, 2> deadline{};
  std::array<bool, 2> armed{};
  std::array<bool, 2> fired{};
  // The expiry of the wait in flight, when one is.
  clock::time_point waiting_until{};
  // Tells a superseded wait's wake-up from the current one.
  std::uint64_t wait_id = 0;
  bool waiting = false;
};

ConnTimer::ConnTimer(boost::asio::ip::tcp::socket& socket)
    : state_(std::make_shared<State>(socket)) {}

ConnTimer::~ConnTimer() {
  state_->socket = nullptr;
  state_->armed = {};
  if (state_->waiting) state_->timer.cancel();
}

void ConnTimer::wait(const std::shared_ptr<State>& state) {
  clock::time_point at{};
  if (!state->next(at)) return;
  state->waiting = true;
  state->waiting_until = at;
  const std::uint64_t id = ++state->wait_id;
  state->timer.expires_at(at);
  state->timer.async_wait([state, id](const boost::system::error_code&) {
    if (id != state->wait_id) return;
    state->waiting = false;
    if (state->socket == nullptr) return;
    const clock::time_point now = clock::now();
    bool due = false;
    for (std::size_t i = 0; i < 2; ++i) {
      if (state->armed[i] && now >= state->deadline[i]) {
        state->armed[i] = false;
        state->fired[i] = true;
        due = true;
      }
    }
    if (due) {
      boost::system::error_code ignored;
      state->socket->cancel(ignored);
    }
    wait(state);
  });
}

void ConnTimer::arm(Slot slot, clock::duration period) {
  State& s = *state_;
  s.deadline[slot] = clock::now() + period;
  s.armed[slot] = true;
  s.fired[slot] = false;
  // A wait that ends before the new deadline wakes, looks and waits again; only a wait that would
  // end too late must be replaced.
  if (!s.waiting || s.waiting_until > s.deadline[slot]) wait(state_);
}

void ConnTimer::arm_once(Slot slot, clock::duration period) {
  if (!state_->armed[slot]) arm(slot, period);
}

void ConnTimer::disarm(Slot slot) noexcept { state_->armed[slot] = false; }

bool ConnTimer::armed(Slot slot) const noexcept { return state_->armed[slot]; }

bool ConnTimer::fired(Slot slot) const noexcept { return state_->fired[slot]; }

}  // namespace morv_proxy::http
