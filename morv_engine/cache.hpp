#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morv_engine/attempt_outcome.hpp"
#include "morv_engine/headers.hpp"
#include "morv_ir/ir.hpp"

// Per-location response cache policy: which requests may use the cache,
// which upstream responses may be stored and for how long.
namespace morv_engine::cache {

// The cache outcome of one request.
enum class CacheStatus : std::uint8_t { Miss, Hit, Expired, Bypass, Stale, Updating, Revalidated };

// "MISS", "HIT", "EXPIRED", "BYPASS", "STALE", "UPDATING", "REVALIDATED".
std::string_view as_str(CacheStatus status);

// A status list (empty matches every status) and the seconds a response with
// such a status stays fresh.
using ValidRule = std::pair<std::vector<std::uint16_t>, std::uint64_t>;

// A location's cache settings without zone and key.
struct CachePolicy {
  std::vector<ValidRule> valid;
  std::vector<std::string> methods;
  morv_ir::CacheUseStale use_stale;
  bool lock = false;
  std::uint64_t lock_timeout_ms = 0;
  std::uint64_t lock_age_ms = 0;
  std::uint32_t min_uses = 0;
  bool revalidate = false;
  bool background_update = false;

  static CachePolicy from(const morv_ir::CacheConfig& config);
};

// An empty list allows exactly "GET" and "HEAD"; otherwise exact membership.
bool method_allowed(std::string_view method, std::span<const std::string> methods);

// Seconds of the first rule whose status list is empty or holds `status`.
std::optional<std::uint64_t> valid_secs(std::span<const ValidRule> valid, std::uint16_t status);

// The time to live in seconds of an upstream response, or nothing when it
// must not be stored.
std::optional<std::uint64_t> cacheability(std::string_view method,
                                          std::span<const std::string> methods,
                                          std::uint16_t status,
                                          std::span<const headers::Header> response_headers,
                                          std::span<const ValidRule> valid);

// The seconds of the first usable max-age directive of a lower-cased Cache-Control value.
std::optional<std::uint64_t> parse_max_age(std::string_view lowered);

// Whether a stale copy may answer for this failed attempt.
bool use_stale_permits(const upstream::AttemptOutcome& outcome,
                       const morv_ir::CacheUseStale& use_stale);

}  // namespace morv_engine::cache
