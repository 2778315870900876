/*
 * Copies a resolver configuration into settings and picks an answer's lifetime from them.
 */
#include "morv_resolver/directive.hpp"

#include <limits>

namespace morv_resolver::directive {

std::chrono::milliseconds ResolverSettings::lifetime_for(std::chrono::seconds ttl) const {
  // Presence decides, not the value: an override of 0 still replaces the TTL.
  if (valid) return *valid;
  return std::chrono::duration_cast<std::chrono::milliseconds>(ttl);
}

ResolverSettings ResolverSettings::from_config(const morv_ir::phase::ResolverConfig& config) {
  ResolverSettings s;
  s.servers = config.servers;
  if (config.valid_ms) s.valid = millis(*config.valid_ms);
  s.ipv6 = config.ipv6;
  return s;
}

std::chrono::milliseconds millis(std::uint64_t ms) {
  using Rep = std::chrono::milliseconds::rep;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max());
  // Clamped before the cast, as a count above the signed maximum would turn negative.
  return std::chrono::milliseconds(static_cast<Rep>(ms > kMax ? kMax : ms));
}

}  // namespace morv_resolver::directive
