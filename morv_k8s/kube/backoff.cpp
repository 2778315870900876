/*
 * Derives each retry delay from the one before: 25.6 s would double to 51.2 s, so it is cut to 30
 * s.
 */
#include "morv_k8s/kube/backoff.hpp"

#include <algorithm>

namespace morv_k8s::kube {

std::chrono::milliseconds Backoff::next(Clock::time_point now) {
  if (taken_at_ && now - *taken_at_ > kQuiet) previous_.reset();
  std::chrono::milliseconds delay = kFirst;
  if (previous_) delay = *previous_ < kCap ? std::min(*previous_ * 2, kCap) : *previous_;
  previous_ = delay;
  taken_at_ = now;
  return delay;
}

}  // namespace morv_k8s::kube
