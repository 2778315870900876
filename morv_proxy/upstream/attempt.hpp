#pragma once
// One attempt to carry a proxied request to one endpoint: an idle pooled
// connection or a fresh one (with TLS when the location asks for it), the
// exchange, and the client response with the facts the failover loop records.
// Every failure becomes a 502 or 504 response with one error-log line.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "morv_engine/attempt_outcome.hpp"
#include "morv_engine/response.hpp"
#include "morv_ir/ir.hpp"
#include "morv_ir/net.hpp"
#include "morv_proxy/http/errorlog.hpp"
#include "morv_proxy/http/request.hpp"
#include "morv_proxy/http/request_body.hpp"
#include "morv_proxy/http/responses.hpp"
#include "morv_proxy/upstream/exchange.hpp"
#include "morv_proxy/upstream/pool.hpp"
#include "morv_proxy/upstream/request_head.hpp"

namespace morv_proxy::upstream {

using namespace morv_proxy::http;

using morv_engine::upstream::AttemptOutcome;

// Milliseconds on the monotonic clock since the process first asked; every
// upstream time is one of these.
std::uint64_t now_ms() noexcept;

// The result of one attempt, and of a whole failover run.
struct Forwarded {
  // Time to obtain the connection (0 for a pooled one).
  std::optional<std::uint64_t> connect_ms;
  // Time until the response head arrived.
  std::optional<std::uint64_t> header_ms;
  Response response;
  AttemptOutcome outcome = AttemptOutcome::error();
  // The exchange began: the request may have reached the upstream.
  bool request_sent = false;
  // The client's side failed (its body broke off, was malformed or stalled): the endpoint is not
  // to blame, and no other is tried.
  bool client_fault = false;

  static Forwarded from_response(Response response);
};

// What every attempt of one request shares.
struct AttemptRequest {
  const UpstreamTimeouts& timeouts;
  // The request head, built once per request; for an HTTP/2 upstream `fields` may stand instead,
  // the head's parts, from which the upstream's header block is built without the text between.
  std::string_view head;
  // Its name (the default TLS name) and idle-connection limit are used.
  const morv_ir::Upstream& upstream;
  const std::optional<morv_ir::UpstreamTls>& tls;
  std::uint64_t slot;
  bool head_request;
  // A request that may be sent twice (RFC 9110 section 9.2.2); any other is sent again only when
  // its pooled connection failed in the keep-alive race.
  bool idempotent;
  // For the 502 and 504 pages.
  const morv_engine::response::Presentation& presentation;
  DiagSink& diag;
  // The client accepts trailers (its TE field names them): an HTTP/2 upstream is told so, as
  // gRPC servers require.
  bool te_trailers = false;
  const ProxyRequestInput* fields = nullptr;
};

// One attempt against `addr` is made in steps, whose result is assigned to `out`: the failover
// loop awaits the common one, an exchange on an idle pooled connection, in its own frame, since a
// coroutine around it would cost every proxied request one more frame. A returned result would
// likewise be stored in the frames of both coroutines.
//
// A buffered body first tries an idle pooled connection, taken here (never for an HTTP/2
// upstream or a streamed body). The attempt began at `start`, as `now_ms` gives it.
std::optional<UpStream> take_pooled(const AttemptRequest& request, const morv_ir::SocketAddr& addr,
                                    const UpstreamBody& body);
// An exchange that answered: the client response and the attempt's facts. `connect_ms` is 0 for a
// pooled connection; `upgrade` goes to the tunnel of a 101.
void attempt_answered(const AttemptRequest& request, const morv_ir::SocketAddr& addr,
                      BodyOutcome&& outcome, std::uint64_t start,
                      std::optional<std::uint64_t> connect_ms, PendingUpgrade* upgrade,
                      Forwarded& out);
// A pooled exchange that failed with `error`: other than by a timeout, and in the keep-alive race
// (`progress`), it is followed by one fresh connection.
boost::asio::awaitable<void> after_pooled_failure(const AttemptRequest& request,
                                                  const morv_ir::SocketAddr& addr,
                                                  morv_core::IoError error,
                                                  ExchangeProgress progress, UpstreamBody body,
                                                  PendingUpgrade* upgrade, std::uint64_t start,
                                                  Forwarded& out);
// The attempt without a pooled connection: an HTTP/2 stream, or a fresh connection.
boost::asio::awaitable<void> forward_unpooled(const AttemptRequest& request,
                                              const morv_ir::SocketAddr& addr, UpstreamBody body,
                                              PendingUpgrade* upgrade, std::uint64_t start,
                                              Forwarded& out);

namespace detail {

// What is logged for a request whose client went away before its answer: no client reads it.
inline constexpr std::uint16_t kClientGone = 400;

// The key of the connections of the attempt's upstream, endpoint and TLS identity.
PoolKey pool_key(const AttemptRequest& r, const morv_ir::SocketAddr& addr);
// A connection that could not be made: 504 for a timeout, else 502.
Forwarded connect_failed(const AttemptRequest& r, const morv_ir::SocketAddr& addr,
                         const morv_core::IoError& error);
// A TLS handshake that failed with `error` (the endpoint's fault): 504 for a timeout, else 502;
// its error-log line goes out at most once a second for each reason.
Forwarded handshake_failed(const AttemptRequest& r, const morv_ir::SocketAddr& addr,
                           const morv_core::IoError& error);
// A failed attempt: one error-log line (none when `line` is empty) and the status page.
Forwarded failed(const AttemptRequest& r, std::uint16_t status, std::string_view line,
                 AttemptOutcome outcome, std::optional<std::uint64_t> connect_ms, bool sent);
// The client failed the exchange (its body, or it went away): the endpoint is not to blame.
Forwarded client_failed(const AttemptRequest& r, std::uint16_t status,
                        std::optional<std::uint64_t> connect_ms);
// Whether the task this runs in was cancelled: the client went away.
boost::asio::awaitable<bool> abandoned();

}  // namespace detail

}  // namespace morv_proxy::upstream
