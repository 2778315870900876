#pragma once
// The FastCGI hand-off: which targets a request tries and in what order, the loop over them with
// its statuses, and the client response built from the application's head.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "morv_engine/phases.hpp"
#include "morv_ir/ir.hpp"
#include "morv_proxy/fastcgi/client.hpp"
#include "morv_proxy/http/meter.hpp"
#include "morv_proxy/http/request.hpp"
#include "morv_proxy/http/responses.hpp"

namespace morv_proxy::fastcgi::serve {

// Per-generation round-robin position of each FastCGI upstream, by upstream id.
struct Cursor {
  std::vector<std::pair<std::uint32_t, std::uint64_t>> next;
};

// The targets of one request: the socket path, or every endpoint of the upstream not marked down,
// starting one further on for each request to that upstream on this thread. Empty when the
// upstream does not exist or has no endpoint left.
std::vector<client::Target> targets(const std::vector<morv_ir::Upstream>& upstreams,
                                    const morv_ir::phase::FastCgiTarget& target);

// Durations in whole seconds from the configuration; too large a value saturates.
client::Timeouts timeouts_from(std::uint64_t connect_secs, std::uint64_t read_secs,
                               std::uint64_t send_secs);

// Diagnostics as events of "morv_proxy::fastcgi::serve": Error and worse as ERROR, the rest as
// WARN.
client::Diag tracing_diag();

// The client response: the head's status, its valid headers except hidden ones and framing ones
// (the connection frames the body itself), then the location's header operations as the proxy
// applies them to an upstream's answer.
http::Response build(client::Served served, std::span<const std::string> hidden,
                       const morv_engine::response::HeaderChanges& changes);

// Tries the targets in order; moves on after connect failures and timeouts only.
boost::asio::awaitable<std::expected<http::Response, std::uint16_t>> dispatch(
    std::span<const params::Pair> params, const morv_engine::response::HeaderChanges& changes,
    const client::Timeouts& timeouts, const std::vector<morv_ir::Upstream>& upstreams,
    const morv_ir::phase::FastCgiTarget& target, std::span<const std::uint8_t> body,
    std::span<const std::string> hidden, client::Diag diag);

// What the hand-off reads of the request besides its verdict; all of it outlives the hand-off.
struct HandOff {
  // Its upstreams and the client-body timeout.
  const morv_ir::IrConfig& config;
  const morv_engine::headers::HeaderMap& headers;
  // Null reads as an empty body.
  http::RequestBody* body;
  // Gets the length of the body passed on.
  const http::RequestMeter& meter;
  // For the pages of error statuses.
  const morv_engine::response::Presentation& presentation;
};

// The FastCGI verdict as a client response: 413 for a declared length over the body limit (also
// when the body is not passed on), the body collected under that limit, then `dispatch`; every
// failure is a page of its status.
boost::asio::awaitable<http::Response> hand_off(const morv_engine::phases::FastCgi& verdict,
                                                  const HandOff& request);

}  // namespace morv_proxy::fastcgi::serve
