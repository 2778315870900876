#pragma once
// The guards of a connection that waits for its client's first flight (a TLS handshake, or the
// ClientHello of a relayed stream): the drain and the connection budget may cut it.
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>

#include "morv_core/duration.hpp"
#include "morv_proxy/http/conn_timer.hpp"
#include "morv_proxy/refusals.hpp"
#include "morv_proxy/server/conn/budget.hpp"
#include "morv_proxy/server/drain.hpp"

namespace morv_proxy::server::conn {

using namespace morv_proxy::http;

// How long a client may take for its TLS handshake or a request head: `client_header_timeout_secs`
// 0 is no limit, as 0 is for the other timeouts.
inline std::chrono::seconds header_timeout(std::uint64_t client_header_timeout_secs) noexcept {
  return client_header_timeout_secs == 0 ? morv_core::kLongestPeriod
                                         : morv_core::seconds_capped(client_header_timeout_secs);
}

// A TLS handshake under way counts as an idle connection for the drain: it has the grace to
// finish, then it is cut, so that a client that never finishes it holds no drain. One that
// finishes within the grace starts drained.
class HandshakeDrain final : public Drain::Member {
 public:
  HandshakeDrain(ConnTimer& timer, Drain* drain) : Member(drain), timer_(timer) {
    if (drain_begun()) on_drain();
  }
  void on_drain() override { timer_.arm(ConnTimer::Read, kDrainGrace); }

 private:
  ConnTimer& timer_;
};

// A TLS handshake under way waits without progress as far as the connection budget is concerned:
// near the budget it is cut like a request head that does not come.
class HandshakeWaiter final : public Waiter {
 public:
  HandshakeWaiter(boost::asio::ip::tcp::socket& socket, ConnTimer& timer) : timer_(timer) {
    start_waiting(socket);
  }

 private:
  refusals::Reason close_for_room() override {
    timer_.arm(ConnTimer::Read, ConnTimer::clock::duration{});
    return refusals::Reason::SlowClose;
  }

  ConnTimer& timer_;
};

}  // namespace morv_proxy::server::conn
