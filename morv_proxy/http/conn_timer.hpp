#pragma once
// The one timer of a client connection. Arming it stores a deadline; the timer underneath wakes,
// compares the stored deadlines with the clock and sleeps again, so moving a deadline on every
// request head or stalled write costs one clock read, not a timer operation. When a deadline
// passes, every operation pending on the socket is cancelled and `fired` tells the waiter why it
// woke. Reads (the request head, the TLS handshake) and writes (a stalled response) have a
// deadline each, since a TLS layer may write while a read is pending.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

namespace morv_proxy::http {

class ConnTimer {
 public:
  using clock = std::chrono::steady_clock;
  enum Slot : std::uint8_t { Read = 0, Write = 1 };

  explicit ConnTimer(boost::asio::ip::tcp::socket& socket);
  ~ConnTimer();
  ConnTimer(const ConnTimer&) = delete;
  ConnTimer& operator=(const ConnTimer&) = delete;

  // Sets the slot's deadline to now + `period` (replacing an earlier one) and clears its `fired`.
  void arm(Slot slot, clock::duration period);
  // Keeps a running deadline; otherwise arms one. The stall timer of writes measures from the
  // first write that found the socket full.
  void arm_once(Slot slot, clock::duration period);
  void disarm(Slot slot) noexcept;
  bool armed(Slot slot) const noexcept;
  // The slot's deadline passed and the socket's pending operations were cancelled for it.
  bool fired(Slot slot) const noexcept;

 private:
  struct State;
  static void wait(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

}  // namespace morv_proxy::http
