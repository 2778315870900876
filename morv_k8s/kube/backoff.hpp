#pragma once
// The back-off between failed list or watch attempts, and the clock it runs on
// (injectable, so tests can step through the delays).

#include <chrono>
#include <optional>

#include "morv_k8s/kube/transport.hpp"

namespace morv_k8s::kube {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() = 0;
  // Waits `d`; false when `stop` fired first.
  virtual bool sleep_for(std::chrono::milliseconds d, Interrupt& stop) = 0;
};

class SystemClock final : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  bool sleep_for(std::chrono::milliseconds d, Interrupt& stop) override {
    return stop.sleep_for(d);
  }
};

// 100 ms, then twice the previous delay while it is below the 30 s cap, no
// jitter, no end. Every success starts over, and so does a delay taken more
// than 120 s after the previous one.
class Backoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{100};
  static constexpr std::chrono::milliseconds kCap{30'000};
  static constexpr std::chrono::seconds kQuiet{120};

  // The delay to take now, after a failure.
  std::chrono::milliseconds next(Clock::time_point now);
  void reset() { previous_.reset(); }

 private:
  std::optional<std::chrono::milliseconds> previous_;
  std::optional<Clock::time_point> taken_at_;
};

}  // namespace morv_k8s::kube
