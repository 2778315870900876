#include "morv_engine/cache.hpp"

#include <algorithm>
#include <limits>

#include "morv_engine/cache_control.hpp"

namespace morv_engine::cache {
namespace {

bool holds(std::span<const std::uint16_t> statuses, std::uint16_t status) {
  return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
}

}  // namespace

std::string_view as_str(CacheStatus status) {
  switch (status) {
    case CacheStatus::Miss:
      return "MISS";
    case CacheStatus::Hit:
      return "HIT";
    case CacheStatus::Expired:
      return "EXPIRED";
    case CacheStatus::Bypass:
      return "BYPASS";
    case CacheStatus::Stale:
      return "STALE";
    case CacheStatus::Updating:
      return "UPDATING";
    case CacheStatus::Revalidated:
      return "REVALIDATED";
  }
  return "MISS";
}

CachePolicy CachePolicy::from(const morv_ir::CacheConfig& config) {
  // Binds every field of the configuration by position: a field added there stops this from
  // compiling until it is carried over here too, instead of being dropped without a word.
  [[maybe_unused]] const auto& [zone, key, valid, methods, use_stale, lock, lock_timeout_ms,
                                lock_age_ms, min_uses, revalidate, background_update,
                                bypass_header] = config;
  return CachePolicy{
      .valid = valid,
      .methods = methods,
      .use_stale = use_stale,
      .lock = lock,
      .lock_timeout_ms = lock_timeout_ms,
      .lock_age_ms = lock_age_ms,
      .min_uses = min_uses,
      .revalidate = revalidate,
      .background_update = background_update,
  };
}

bool method_allowed(std::string_view method, std::span<const std::string> methods) {
  if (methods.empty()) return method == "GET" || method == "HEAD";
  return std::find(methods.begin(), methods.end(), method) != methods.end();
}

std::optional<std::uint64_t> valid_secs(std::span<const ValidRule> valid, std::uint16_t status) {
  for (const auto& [statuses, secs] : valid) {
    if (statuses.empty() || holds(statuses, status)) return secs;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> cacheability(std::string_view method,
                                          std::span<const std::string> methods,
                                          std::uint16_t status,
                                          std::span<const headers::Header> response_headers,
                                          std::span<const ValidRule> valid) {
  if (!method_allowed(method, methods)) return std::nullopt;
  // A refusal anywhere in the head wins over a lifetime given earlier: one user's cookie or a
  // private answer must never be served to others because of the order the upstream wrote.
  // Several fields make one directive list; the first usable max-age among them counts.
  cache_control::Directives directives;
  for (const headers::Header& h : response_headers) {
    if (headers::iequals(h.name, "set-cookie")) return std::nullopt;
    if (headers::iequals(h.name, "cache-control")) cache_control::read(h.value, directives);
  }
  if (directives.no_store || directives.no_cache || directives.private_) return std::nullopt;
  if (directives.max_age) return directives.max_age;
  return valid_secs(valid, status);
}

std::optional<std::uint64_t> parse_max_age(std::string_view lowered) {
  return cache_control::max_age(lowered);
}

bool use_stale_permits(const upstream::AttemptOutcome& outcome,
                       const morv_ir::CacheUseStale& use_stale) {
  using Kind = upstream::AttemptOutcome::Kind;
  switch (outcome.kind) {
    case Kind::Error:
      return use_stale.error;
    case Kind::Timeout:
      return use_stale.timeout;
    case Kind::InvalidHeader:
      return use_stale.invalid_header;
    case Kind::Status:
      return holds(use_stale.statuses, outcome.status);
  }
  return false;
}

}  // namespace morv_engine::cache
