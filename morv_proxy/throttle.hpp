#pragma once
// Log lines that a client or a backend can make as often as it likes go out at most once a second
// per reason; each line says how many of its reason were held back since the one before.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morv_proxy::throttle {

// One reason's line: lock-free, for reasons fixed at build time.
class Line {
 public:
  // The number held back since the last line, when a line may go out now; nothing when this one
  // is held back (and counted into the next).
  std::optional<std::uint64_t> pass() noexcept;

 private:
  std::atomic<std::int64_t> logged_second_{-1};
  std::atomic<std::uint64_t> quiet_{0};
};

// Lines whose reason is a text known only when it happens (a TLS library's error, say). At most
// `capacity` reasons are kept apart; past that, the reason seen longest ago gives its place up.
class Lines {
 public:
  explicit Lines(std::size_t capacity) : capacity_(capacity > 0 ? capacity : 1) {}
  std::optional<std::uint64_t> pass(std::string_view reason);

 private:
  struct Slot {
    std::string reason;
    std::int64_t logged_second = -1;
    std::int64_t seen_second = -1;
    std::uint64_t quiet = 0;
  };
  std::mutex mutex_;
  std::vector<Slot> slots_;
  std::size_t capacity_;
};

}  // namespace morv_proxy::throttle
