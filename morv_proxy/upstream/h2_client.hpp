#pragma once
// Requests to an upstream that speaks HTTP/2 (a gRPC server above all), over cleartext with prior
// knowledge, or over TLS when the location asks for it: then verified as for HTTP/1.x upstreams,
// with "h2" offered by ALPN, and an upstream that does not select it fails the attempt. Streams
// are multiplexed over a few connections per endpoint, TLS identity and data-plane thread, each
// connection holding as many streams as its peer allows. Streams are full duplex: a streamed
// request body goes on as it arrives while the answer streams back, both under HTTP/2 flow
// control, and trailers follow the bodies both ways. A connection whose peer sends
// GOAWAY takes no new stream; the streams it did not process, and streams refused with
// REFUSED_STREAM, are sent again on another connection (a few times at most). Only the
// generation's own thread touches its connections.
#include <boost/asio/awaitable.hpp>

#include "morv_ir/net.hpp"
#include "morv_proxy/http/request_body.hpp"
#include "morv_proxy/upstream/attempt.hpp"

namespace morv_proxy::upstream {

using namespace morv_proxy::http;

// One attempt against `addr` over HTTP/2, with the same results and failures as `forward`: the
// HTTP/1.1 request head of `request` is carried over as the stream's header block.
boost::asio::awaitable<void> forward_h2(const AttemptRequest& request,
                                        const morv_ir::SocketAddr& addr, UpstreamBody body,
                                        Forwarded& out);

// Connections held to HTTP/2 upstreams by the calling generation thread (for tests).
std::size_t h2_connections();

}  // namespace morv_proxy::upstream
