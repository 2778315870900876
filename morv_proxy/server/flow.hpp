#pragma once
// One client request from its parsed head to its response: Host validation, path normalisation,
// the engine run with the pipeline's services, the two wrapper verdicts (Delay, WithStatus), the
// handler of the remaining verdict and the final-status step. Also what the connection records
// per request for the logs: the head facts (LogFacts), the counters (RequestMeter) and which
// server and location the request matched (MatchedScope).
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "morv_engine/headers.hpp"
#include "morv_engine/phases.hpp"
#include "morv_ir/ir.hpp"
#include "morv_ir/net.hpp"
#include "morv_proxy/server/request.hpp"
#include "morv_proxy/server/responses.hpp"

namespace morv_proxy::server {

class ProxyServer;
struct MatchedScope;

// The protocol text of a request version, always eight characters ("HTTP/1.1").
std::string_view proto_str(HttpVersion version) noexcept;

// The host a request names: its one Host header (validated), replaced by the host of an
// absolute-form target; empty when neither names one (allowed below HTTP/1.1). The error is one
// of "duplicate Host header", "invalid Host header", "missing Host header" and
// "invalid host in request target".
std::expected<std::string, std::string_view> validate_client_host(
    const morv_engine::headers::HeaderMap& headers, const http1::Target& target,
    HttpVersion version);

// How redirects of a verdict are made absolute.
morv_ir::RedirectPolicy policy(const morv_engine::phases::Action& action) noexcept;

// The per-request counters the access log reads.
struct RequestMeter {
  std::uint64_t connection = 0;
  // 1 for the first request on the connection.
  std::uint64_t number = 0;
  std::uint64_t head_bytes = 0;
  // Stored by the hand-offs that read the request body.
  mutable std::uint64_t body_bytes = 0;
  // Wall clock, milliseconds since the Unix epoch (0 before 1970).
  std::uint64_t start_ms = 0;

  static RequestMeter make(std::uint64_t connection, std::uint64_t number,
                           std::uint64_t head_bytes);
};

// The length of the request line and header lines written out as HTTP/1.1 text.
std::uint64_t request_head_len(std::string_view method, std::string_view target,
                               const morv_engine::headers::HeaderMap& headers) noexcept;

// The request head as the access log sees it, taken before the request is handled.
struct LogFacts {
  morv_engine::headers::HeaderMap headers{};
  std::string method{};
  std::string target{};
  // Empty when the Host is invalid.
  std::string host{};
  morv_ir::SocketAddr client{};
  std::string_view protocol{};
  std::uint64_t head_len = 0;

  static LogFacts capture(const Request& request, const morv_ir::SocketAddr& client);
};

// The request target text the engine and the logs see: the path and query as received, "/" when
// the target has none.
std::string_view request_target(const Request& request) noexcept;

// Carries one request through the pipeline; never fails (every failure is a response). `queue` is
// the connection's sendfile queue, present on plain HTTP/1.x connections only.
boost::asio::awaitable<Response> handle_request(const std::shared_ptr<const ProxyServer>& server,
                                                Request& request, const morv_ir::SocketAddr& client,
                                                std::string_view scheme, MatchedScope& scope,
                                                const RequestMeter& meter,
                                                const std::shared_ptr<sendfile::Queue>& queue);

// Writes the access-log lines of a request; the line itself comes with the access-log work, this
// is where the connection calls it.
void log_access(const ProxyServer& server, const LogFacts& facts, const Response& response,
                std::chrono::steady_clock::duration elapsed, std::string_view scheme,
                const MatchedScope& scope, const RequestMeter& meter);

}  // namespace morv_proxy::server
