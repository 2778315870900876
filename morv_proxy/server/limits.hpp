#pragma once
// The request-rate zones of a data-plane generation: one engine zone per
// configured limit_req zone, kept across live changes while its name and rate
// stay the same, and the rate-limiter service the engine asks.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "morv_engine/limit.hpp"
#include "morv_engine/phases.hpp"
#include "morv_engine/shared_slot.hpp"
#include "morv_ir/ir.hpp"

namespace morv_proxy::server {

using morv_engine::limit::LimitOutcome;

// The number of keys a zone of `size_bytes` keeps: one per 128 bytes, within
// 1024..1000000.
std::uint64_t max_entries(std::uint64_t size_bytes);

// One limit_req zone of a generation.
struct LimitZone {
  LimitZone(std::uint64_t rate, std::size_t capacity) : rate_x1000(rate), zone(rate, capacity) {}

  const std::uint64_t rate_x1000;
  morv_engine::limit::Zone zone;
};

struct ZoneNameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

using ZoneMap =
    std::unordered_map<std::string, std::shared_ptr<LimitZone>, ZoneNameHash, std::equal_to<>>;

// The zones of one generation, shared by every runtime state and server handle
// of it. The map is replaced whole, so a check sees the old map or the new one;
// a kept zone is the same object in both.
class SharedLimits final : public morv_engine::phases::RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  SharedLimits(ZoneMap zones, Clock::time_point start);

  // An unknown zone is refused (and logged); otherwise the zone decides.
  LimitOutcome check(std::string_view zone, std::string_view key, std::uint32_t burst,
                     bool nodelay) override;
  // As `check`, at a given time in milliseconds since `start`.
  LimitOutcome check_at(std::string_view zone, std::string_view key, std::uint32_t burst,
                        bool nodelay, std::uint64_t now_ms);

  // Publishes one zone per configured zone: the current zone of the same name
  // and rate (its buckets and capacity carry on), else a new one.
  void reconcile(std::span<const morv_ir::LimitReqZone> zones);

  std::shared_ptr<const ZoneMap> zones() const { return zones_.load(); }
  Clock::time_point start() const { return start_; }

 private:
  morv_engine::SharedSlot<const ZoneMap> zones_;
  const Clock::time_point start_;
};

// New zones for every configured zone (a later zone of the same name wins),
// started now.
std::shared_ptr<SharedLimits> build_limits(std::span<const morv_ir::LimitReqZone> zones);

}  // namespace morv_proxy::server
