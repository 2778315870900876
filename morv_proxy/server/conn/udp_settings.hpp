#pragma once
// The settings of the UDP relay that the command line gives: how long an idle session lives and
// how many sessions the process keeps.
#include <chrono>
#include <cstddef>

namespace morv_proxy::server::conn {

inline constexpr std::chrono::seconds kUdpIdleDefault{60};
inline constexpr std::size_t kUdpSessionsDefault = 65536;

struct UdpSettings {
  // A session in which no datagram moved either way for this long ends.
  std::chrono::milliseconds idle = kUdpIdleDefault;
  // Sessions open at once in the process, over all UDP listeners; each holds a descriptor.
  std::size_t max_sessions = kUdpSessionsDefault;
};

}  // namespace morv_proxy::server::conn
