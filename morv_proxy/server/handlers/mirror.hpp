#pragma once
// Request mirrors: a copy of a proxied request sent to another upstream by a task of its own,
// whose answer is read and dropped. The main request never waits for a copy, and nothing a
// mirror does (a refused connection, a timeout, an answer that never comes) reaches its client.
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "morv_engine/headers.hpp"
#include "morv_engine/phases.hpp"
#include "morv_proxy/http/request_body.hpp"
#include "morv_proxy/server/runtime.hpp"

namespace morv_proxy::server::handlers {

using namespace morv_proxy::http;

// The largest body a copy carries: bodies up to this size are held whole for the main request
// anyway, so a copy shares their bytes. A request with a longer body is not mirrored.
inline constexpr std::uint64_t kMirrorBodyMax = 65536;

// Copies in flight per generation thread; past this, further copies are not sent.
inline constexpr std::size_t kMirrorsInFlight = 256;

// What a copy is made of: the request as the main upstream receives it.
struct MirrorSource {
  // Keeps the configuration (and the mirrors' upstreams) alive while the copies run.
  RoutingPtr routing;
  const morv_engine::phases::Proxy& verdict;
  std::string_view method;
  const morv_engine::headers::HeaderMap& headers;
  // The body the main request sends: a buffered one is shared, a streamed one is not held.
  const UpstreamBody& body;
  // The client's TE names trailers: the copy says so too, as gRPC servers require.
  bool te_trailers = false;
};

// Starts a copy for each mirror of the verdict that draws this request (by its share, drawn
// afresh for each mirror), on `executor`. A skipped copy is counted and logged at debug.
void start_mirrors(const boost::asio::any_io_executor& executor, const MirrorSource& source);

}  // namespace morv_proxy::server::handlers
