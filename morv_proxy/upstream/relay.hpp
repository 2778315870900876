#pragma once
// The response body after the exchange: pumped from the upstream connection to
// the client's body channel (declared length, chunked, or until the upstream
// closes), after which the connection returns to the pool when it ended exactly
// at its framing.
#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "morv_core/error.hpp"
#include "morv_proxy/http/body.hpp"
#include "morv_proxy/http/request.hpp"
#include "morv_proxy/http/responses.hpp"
#include "morv_proxy/upstream/exchange.hpp"
#include "morv_proxy/upstream/pool.hpp"

namespace morv_proxy::upstream {

using namespace morv_proxy::http;

// Bounds the TLS close_notify exchange when a tunnelled or upstream connection ends.
inline constexpr Duration kShutdownTimeout = std::chrono::seconds(5);

// What bounds the reads of a response body: each read, and the request's deadline, after which
// the body is cut off. The read period alone is the idle limit of an upgrade's tunnel.
struct BodyTimeouts {
  Duration read{};
  RequestDeadline deadline{};
};

// Turns an exchange's outcome into the client response: pools a completed
// connection, starts the body pump for a streamed body, or hands a 101's
// connection to the client's upgrade (`upgrade` is null when the request did not
// ask for one, or on a later attempt).
Response finish(BodyOutcome&& outcome, const PoolKey& key, KeepIdle keep, BodyTimeouts timeouts,
                PendingUpgrade* upgrade);

// Pumps the body by its framing; the bytes after the head wait in the
// connection's buffer. Returns whether the body ended exactly at its framing
// (nothing read past it). Errors: "upstream timed out", "request timed out" (the deadline
// passed), "upstream closed mid-response", the chunked decoder's, and the connection's own; a
// client that went away ends the pump with the error "client went away" (kind broken pipe).
boost::asio::awaitable<morv_core::IoResult<bool>> pump(UpStream& conn, Framing framing,
                                                       std::uint64_t length, BodySender& sender,
                                                       BodyTimeouts timeouts);

}  // namespace morv_proxy::upstream
