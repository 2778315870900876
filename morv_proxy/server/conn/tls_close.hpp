#pragma once
// The orderly end of a client TLS session. Every connection that ends without a fault sends
// close_notify: a client can then tell a body that ends with the connection from a cut one, and
// the session stays in the server's cache for resumption (the TLS library drops a session whose
// connection ended without it).
#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "morv_proxy/http/conn_timer.hpp"
#include "morv_proxy/http/send.hpp"
#include "morv_proxy/server/conn/tls_wire.hpp"

namespace morv_proxy::server::conn {

using namespace morv_proxy::http;

// How long a closing connection may take to hand its close_notify to a client that reads
// nothing.
inline constexpr std::chrono::seconds kCloseNotifyTime{1};

// Sends close_notify once, without waiting for the client's own: the connection is ending and
// nothing more is read through TLS. Bounded by kCloseNotifyTime on the timer's write slot; errors
// are dropped. A connection that ends on a fault must not call it, so that the client sees the
// cut.
boost::asio::awaitable<void> close_tls(TlsWire& stream, ConnTimer& timer);

}  // namespace morv_proxy::server::conn
