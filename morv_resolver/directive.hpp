#pragma once
// The settings one resolver is built from, taken from a location's resolver configuration.
#include <chrono>
#include <optional>
#include <vector>

#include "morv_ir/net.hpp"
#include "morv_ir/phase.hpp"

namespace morv_resolver::directive {

struct ResolverSettings {
  // Name servers in configuration order; each is asked over UDP and TCP on its port.
  std::vector<morv_ir::SocketAddr> servers{};
  // When set, the lifetime of every cached answer instead of its records' TTL.
  std::optional<std::chrono::milliseconds> valid{};
  // Ask for AAAA records as well as A records.
  bool ipv6 = false;

  // The lifetime of an answer whose records carry `ttl`: the override when set, else the TTL.
  std::chrono::milliseconds lifetime_for(std::chrono::seconds ttl) const;

  // The servers, the validity override and the ipv6 flag of a configuration (its timeout is
  // the resolver's own argument).
  static ResolverSettings from_config(const morv_ir::phase::ResolverConfig& config);

  friend bool operator==(const ResolverSettings&, const ResolverSettings&) = default;
};

// Whole milliseconds as a duration, saturated where the count does not fit.
std::chrono::milliseconds millis(std::uint64_t ms);

}  // namespace morv_resolver::directive
