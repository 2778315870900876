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
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "morv_engine/headers.hpp"
#include "morv_engine/phases.hpp"
#include "morv_engine/response.hpp"
#include "morv_ir/ir.hpp"
#include "morv_ir/net.hpp"
#include "morv_proxy/http/errorlog.hpp"
#include "morv_proxy/http/meter.hpp"
#include "morv_proxy/http/request.hpp"
#include "morv_proxy/http/responses.hpp"
#include "morv_proxy/http/send.hpp"
#include "morv_proxy/local_content/files.hpp"
#include "morv_proxy/server/credentials.hpp"

namespace morv_proxy::server {
class ProxyServer;
}  // namespace morv_proxy::server

namespace morv_proxy::server::pipeline {

using namespace morv_proxy::http;

// The protocol text of a request version, always eight characters ("HTTP/1.1").
std::string_view proto_str(HttpVersion version) noexcept;

// The host a request names: its one Host header (validated), replaced by the host of an
// absolute-form target; empty when neither names one (allowed below HTTP/1.1). The error is one
// of "duplicate Host header", "invalid Host header", "missing Host header" and
// "invalid host in request target".
std::expected<std::string, std::string_view> validate_client_host(
    const morv_engine::headers::HeaderMap& headers, const http::http1::Target& target,
    HttpVersion version);

// "duplicate Authorization header" or "duplicate Proxy-Authorization header" for a request that
// carries either field more than once: a check would pass on one identity while the backend may
// read another; nothing otherwise.
std::optional<std::string_view> repeated_credentials(
    const morv_engine::headers::HeaderMap& headers) noexcept;

// How redirects of a verdict are made absolute.
morv_ir::RedirectPolicy policy(const morv_engine::phases::Action& action) noexcept;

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

// Writes to the error log in force for one request's scope.
class ScopedDiag final : public DiagSink {
 public:
  ScopedDiag(const ProxyServer& server, const MatchedScope& scope) noexcept
      : server_(server), scope_(scope) {}
  void diag(std::string_view message) override;

 private:
  const ProxyServer& server_;
  const MatchedScope& scope_;
};

// The services the engine and the handlers use for one request, the stand-ins included for a
// server without credentials or limits. They live with the flow, so that a handler that hands
// them on needs no frame of its own to keep them.
struct FlowServices {
  FlowServices(const ProxyServer& server, const MatchedScope& scope) noexcept;

  ScopedDiag diag;
  local_content::RealFs fs;
  NoAuthCreds no_creds;
  morv_engine::phases::NoLimits no_limits;
  // The server's services, or the stand-ins.
  morv_engine::phases::Credentials& creds;
  morv_engine::phases::RateLimiter& limits;
};

// What the request flow knows of one request once the engine has answered: handed to the handler
// of the verdict. Lives in the flow's frame for the whole request.
struct Flow {
  const std::shared_ptr<const ProxyServer>& server;
  Request& request;
  const morv_ir::SocketAddr& client;
  // "http" or "https".
  std::string_view scheme;
  MatchedScope& scope;
  const RequestMeter& meter;
  // Present on plain HTTP/1.x connections.
  const std::shared_ptr<sendfile::Queue>& queue;
  // Absent when missing or not visible ASCII text.
  std::optional<std::string_view> accept_encoding{};
  // As received; "/" when the target has no path.
  std::string_view target{};
  // Validated; may be empty.
  std::string host{};
  // Normalised, without the query.
  std::string path{};
  // Without "?"; empty when absent.
  std::string_view query{};
  // From a WithStatus verdict: the status every answer ends with.
  std::optional<std::uint16_t> status_override{};
  // A status override outside 200..299: a file is served whole under it.
  bool error_override = false;
  morv_engine::response::Presentation presentation{};
  FlowServices services{*server, scope};

  bool http11() const noexcept {
    return request.version != HttpVersion::Http09 && request.version != HttpVersion::Http10;
  }
  const morv_engine::headers::HeaderMap& headers() const noexcept { return *request.headers; }
};

// How the Delay verdicts (limit_req) of a generation wait, kept among its locals: on the loop's
// timer, unless a test has put its own wait here to hold delayed requests for as long as it needs.
struct DelayWait {
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> wait;
};

// The engine's verdict carried out: the base presentation, the Delay and WithStatus wrappers
// unwrapped, the handler of what is left and the final-status step.
// `verdict` and `flow` must outlive the operation.
boost::asio::awaitable<Response> carry_out(morv_engine::phases::Action& verdict, Flow& flow);

// Carries one request through the pipeline; never fails (every failure is a response). `queue` is
// the connection's sendfile queue, present on plain HTTP/1.x connections only.
boost::asio::awaitable<Response> handle_request(const std::shared_ptr<const ProxyServer>& server,
                                                Request& request, const morv_ir::SocketAddr& client,
                                                std::string_view scheme, MatchedScope& scope,
                                                const RequestMeter& meter,
                                                const std::shared_ptr<sendfile::Queue>& queue);

// What went to the client of an answer whose body was streamed, counted once the body ended.
struct StreamedBody {
  // Body bytes written, without the framing of chunks or frames.
  std::uint64_t bytes = 0;
  // The fields that followed the body (a gRPC answer's status); null when none did.
  const Trailers* trailers = nullptr;
};

// Writes the access-log lines of a request; the line itself comes with the access-log work, this
// is where the connection calls it. `streamed`: the body as it went, for an answer logged once its
// streamed body has ended; without it the body is the one the response's length announces.
void log_access(const ProxyServer& server, const LogFacts& facts, const Response& response,
                std::chrono::steady_clock::duration elapsed, std::string_view scheme,
                const MatchedScope& scope, const RequestMeter& meter,
                const StreamedBody* streamed = nullptr);

}  // namespace morv_proxy::server::pipeline
