#pragma once
// Configured periods in whole seconds, as the durations the timers and clocks take.
#include <algorithm>
#include <chrono>
#include <cstdint>

namespace morv_core {

// A century: longer than any real setting, and short enough that now() plus it stays inside a
// nanosecond clock, which overflows after about 292 years.
inline constexpr std::chrono::seconds kLongestPeriod{100LL * 365 * 24 * 3600};

// Whole seconds as a duration; anything past kLongestPeriod acts as no limit and is capped there.
constexpr std::chrono::seconds seconds_capped(std::uint64_t secs) noexcept {
  constexpr auto kMax = static_cast<std::uint64_t>(kLongestPeriod.count());
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, kMax)));
}

}  // namespace morv_core
