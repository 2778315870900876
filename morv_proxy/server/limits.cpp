/*
 * Answers rate checks by zone name from an immutable map that is swapped whole when the configured
 * zones change. A check turns the clock into milliseconds since start_, loads the map once and
 * lets the zone it finds decide. Reconciling leaves start_ alone, so a kept zone goes on receiving
 * times on the same scale.
 */
#include "morv_proxy/server/limits.hpp"

#include <algorithm>

#include "morv_core/event.hpp"
#include "morv_proxy/http/events.hpp"

namespace morv_proxy::server {

using namespace morv_proxy::http;
namespace {

std::shared_ptr<LimitZone> new_zone(const morv_ir::LimitReqZone& z) {
  return std::make_shared<LimitZone>(z.rate_x1000,
                                     static_cast<std::size_t>(max_entries(z.size_bytes)));
}

}  // namespace

std::uint64_t max_entries(std::uint64_t size_bytes) {
  // Rounds down: 131199 bytes give 1024 entries and 131200 give 1025.
  return std::clamp<std::uint64_t>(size_bytes >> 7, 1024, 1000000);
}

SharedLimits::SharedLimits(ZoneMap zones, Clock::time_point start)
    : zones_(std::make_shared<const ZoneMap>(std::move(zones))), start_(start) {}

LimitOutcome SharedLimits::check(std::string_view zone, std::string_view key, std::uint32_t burst,
                                 bool nodelay) {
  const auto elapsed = Clock::now() - start_;
  // A start later than now counts as 0; cast to unsigned, the negative difference would become a
  // huge time.
  const std::uint64_t now_ms =
      elapsed.count() < 0
          ? 0
          : static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  return check_at(zone, key, burst, nodelay, now_ms);
}

LimitOutcome SharedLimits::check_at(std::string_view zone, std::string_view key,
                                    std::uint32_t burst, bool nodelay, std::uint64_t now_ms) {
  // Held to the end of the call, so the zone outlives a reconcile that replaces the map meanwhile.
  const std::shared_ptr<const ZoneMap> map = zones_.load();
  const auto it = map->find(zone);
  if (it == map->end()) {
    server_events().warn("unknown limit_req zone", morv_core::event::kv("zone", zone));
    return LimitOutcome::reject();
  }
  return it->second->zone.check(key, burst, nodelay, now_ms);
}

void SharedLimits::reconcile(std::span<const morv_ir::LimitReqZone> zones) {
  const std::shared_ptr<const ZoneMap> current = zones_.load();
  ZoneMap next;
  for (const morv_ir::LimitReqZone& z : zones) {
    // Looks in the current map, not in next, so of two entries with one name the last alone
    // decides what is published.
    const auto kept = current->find(z.name);
    next.insert_or_assign(z.name, kept != current->end() && kept->second->rate_x1000 == z.rate_x1000
                                      ? kept->second
                                      : new_zone(z));
  }
  zones_.store(std::make_shared<const ZoneMap>(std::move(next)));
}

std::shared_ptr<SharedLimits> build_limits(std::span<const morv_ir::LimitReqZone> zones) {
  ZoneMap map;
  for (const morv_ir::LimitReqZone& z : zones) map.insert_or_assign(z.name, new_zone(z));
  return std::make_shared<SharedLimits>(std::move(map), SharedLimits::Clock::now());
}

}  // namespace morv_proxy::server
