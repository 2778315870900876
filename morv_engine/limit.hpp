#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

// Leaky-bucket state of one request-rate zone.
namespace morv_engine::limit {

// The answer for one request against a zone. The phase runner's rate-limiter
// service hands it on unchanged.
struct LimitOutcome {
  enum class Kind : std::uint8_t { Allow, Delay, Reject };
  Kind kind = Kind::Allow;
  // Milliseconds to wait before serving; only for Delay.
  std::uint64_t ms = 0;

  static LimitOutcome allow() { return {Kind::Allow, 0}; }
  static LimitOutcome delay(std::uint64_t ms) { return {Kind::Delay, ms}; }
  static LimitOutcome reject() { return {Kind::Reject, 0}; }
  friend bool operator==(const LimitOutcome&, const LimitOutcome&) = default;
};

struct Bucket {
  // Time of the last accepted request of the key, on the caller's clock.
  std::uint64_t last_ms = 0;
  // Level in thousandths of a request right after that request was counted.
  std::uint64_t excess = 0;
};

class Zone {
 public:
  // `capacity` is the most keys the zone tracks; a new key beyond it evicts
  // one other key.
  Zone(std::uint64_t rate_x1000, std::size_t capacity);

  Zone(const Zone&) = delete;
  Zone& operator=(const Zone&) = delete;

  // `burst` is in whole requests; `now_ms` never runs backwards.
  LimitOutcome check(std::string_view key, std::uint32_t burst, bool nodelay, std::uint64_t now_ms);

  std::uint64_t rate_x1000() const { return rate_x1000_; }
  std::size_t capacity() const { return capacity_; }
  // Number of keys tracked now.
  std::size_t size() const;

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  const std::uint64_t rate_x1000_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Bucket, KeyHash, std::equal_to<>> buckets_;
};

}  // namespace morv_engine::limit
