#pragma once
// The end of a request's time as a whole, shared by the reads of its client body and the waits on
// its backend.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

namespace morv_proxy::http {

// The end of a request's time as a whole, from its head to the last byte of its answer; none
// when nothing bounds it. Waits on the client body and on the backend are shortened to end by
// it, so it costs no timer of its own.
struct RequestDeadline {
  using Duration = std::chrono::steady_clock::duration;

  std::optional<std::chrono::steady_clock::time_point> at{};

  // Ends `ms` milliseconds from now; 0: no deadline.
  static RequestDeadline after_ms(std::uint64_t ms) noexcept {
    if (ms == 0) return {};
    return {std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)};
  }
  bool passed() const noexcept { return at && std::chrono::steady_clock::now() >= *at; }
  // `period`, or the time left before the deadline when that is shorter (zero once past).
  Duration left(Duration period) const noexcept {
    if (!at) return period;
    const Duration rest = *at - std::chrono::steady_clock::now();
    if (rest <= Duration::zero()) return Duration::zero();
    return std::min(period, rest);
  }
};

}  // namespace morv_proxy::http
