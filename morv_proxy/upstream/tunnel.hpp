#pragma once
// A client connection that switched protocols, joined to the upstream
// connection that agreed to the switch: bytes flow both ways until both sides
// have ended their streams (the end of one is passed on as a half close and the
// other direction goes on), either side fails, or nothing moved for the idle
// limit.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>

#include "morv_proxy/http/request.hpp"
#include "morv_proxy/http/stream.hpp"

namespace morv_proxy::upstream::tunnel {

using http::Duration;

// When bytes last moved in either direction.
class Activity {
 public:
  using clock = std::chrono::steady_clock;
  void touch() noexcept { last_ = clock::now(); }
  clock::time_point last() const noexcept { return last_; }

 private:
  clock::time_point last_ = clock::now();
};

enum class TunnelEnd : std::uint8_t {
  Closed,       // both directions reached the end of their streams
  IdleTimeout,  // nothing moved for the idle limit
  Failed,       // one direction failed
};

// Runs the tunnel. Bytes already read from the upstream after its 101 head (its
// read buffer) reach the client before anything read later. An idle limit of 0
// never ends the tunnel; it counts from the last byte that moved either way, so
// a half-closed tunnel whose open side falls silent ends there too. At the end
// both sending sides are shut down, the upstream's TLS close under a bounded
// wait.
boost::asio::awaitable<TunnelEnd> tunnel(http::UpgradedIo& client, http::UpStream& upstream,
                                         Duration idle);

// Completes once nothing moved for `idle`; never for 0.
boost::asio::awaitable<void> watch_idle(Duration idle, const Activity& activity);

}  // namespace morv_proxy::upstream::tunnel
