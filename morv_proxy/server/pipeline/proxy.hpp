#pragma once
// The proxy hand-off: the engine's proxy verdict carried to its client response. Finds the
// upstream, decides how the client body travels, builds the upstream request head, runs the
// failover loop, and finishes the upstream's response (internal redirects by X-Accel-Redirect,
// hidden headers, rewritten redirects, the location's added headers).
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "morv_engine/phases.hpp"
#include "morv_engine/response.hpp"
#include "morv_ir/net.hpp"
#include "morv_proxy/fileio.hpp"
#include "morv_proxy/http/request.hpp"
#include "morv_proxy/http/request_body.hpp"
#include "morv_proxy/http/responses.hpp"
#include "morv_proxy/server/pipeline/flow.hpp"
#include "morv_proxy/server/runtime.hpp"
#include "morv_proxy/upstream/attempt.hpp"

namespace morv_proxy::server::pipeline {

using namespace morv_proxy::http;
using namespace morv_proxy::upstream;

// What the hand-off uses of its server and of the request's surroundings.
struct ProxyEnv {
  // The connection's bound snapshot: configuration and upstream states.
  const Routing& routing;
  DiagSink& diag;
  // The engine's services for an internal redirect's run.
  morv_engine::phases::FileSystem& fs;
  morv_engine::phases::Credentials& creds;
  morv_engine::phases::RateLimiter& limits;
  std::uint64_t listener = 0;
  // Reads the file an internal redirect names.
  const fileio::FileIo& file_io;
  // The bound snapshot shared, and the generation's state (resolvers, response cache): kept by
  // a background cache refresh. Without a state, names are not resolved and nothing is cached.
  RoutingPtr shared_routing{};
  StatePtr state{};
};

// The request as the hand-off sees it.
struct ProxiedRequest {
  Request& request;
  morv_ir::SocketAddr client;
  std::string_view scheme;
  const RequestMeter& meter;
  // The base presentation of the request.
  const morv_engine::response::Presentation& presentation;
  // From a WithStatus verdict: the status every answer ends with.
  std::optional<std::uint16_t> status_override{};
};

// Bodies with a declared length above this are streamed to the upstream; smaller ones, and bodies
// without a declared length, are held so that a retry can send them again.
inline constexpr std::uint64_t kBufferedBodyMax = 65536;

// Carries out `verdict`, which must outlive the call, and gives the answer its final status; never
// fails, every failure is a response. The environment and the request are copied: what they refer
// to must outlive the call.
boost::asio::awaitable<Response> proxy_hand_off(ProxyEnv env, const ProxiedRequest& request,
                                                const morv_engine::phases::Proxy& verdict);

// Answers an X-Accel-Redirect `value` with one engine run for its path (normalised like a client
// path) as an internal request: a ready response or a file read whole; any other verdict is 500.
boost::asio::awaitable<Response> serve_internal(const ProxyEnv& env, const ProxiedRequest& request,
                                                std::string_view value);

// The upstream response as the client receives it: hidden headers removed, location and refresh
// values rewritten by the verdict's rules, then the location's header operations: a set value
// replaces the upstream's, an added one follows them, a removal takes every value away.
void finish_proxied(Response& response, const morv_engine::phases::Proxy& verdict,
                    const morv_engine::response::Presentation& presentation);

}  // namespace morv_proxy::server::pipeline
