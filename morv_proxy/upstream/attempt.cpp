#include "morv_proxy/upstream/attempt.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "morv_proxy/http/descriptors.hpp"
#include "morv_proxy/http/locals.hpp"
#include "morv_proxy/throttle.hpp"
#include "morv_proxy/upstream/exchange.hpp"
#include "morv_proxy/upstream/h2_client.hpp"
#include "morv_proxy/upstream/relay.hpp"
#include "morv_proxy/upstream/tls_connect.hpp"

namespace morv_proxy::upstream {

using namespace morv_proxy::http;
namespace {

namespace asio = boost::asio;
using morv_core::ErrorKind;

std::uint64_t since(std::uint64_t start) noexcept {
  const std::uint64_t now = now_ms();
  return now > start ? now - start : 0;
}

bool timed_out(const morv_core::IoError& e) { return e.kind() == ErrorKind::TimedOut; }

// How long after the request went out on a pooled connection its closing still counts as the
// keep-alive race: the upstream closed an idle connection as the request arrived, and cannot
// have read it. Later, the upstream may have acted on it.
constexpr std::uint64_t kRaceWindowMs = 100;

using namespace detail;

// A fresh connection (with its TLS handshake), then the exchange on it.
asio::awaitable<void> forward_fresh(const AttemptRequest& r, const morv_ir::SocketAddr& addr,
                                    UpstreamBody body, PendingUpgrade* upgrade, std::uint64_t start,
                                    Forwarded& out) {
  const PoolKey key = pool_key(r, addr);
  auto conn = co_await UpStream::connect(addr, r.timeouts.left(r.timeouts.connect));
  if (!conn) {
    out = connect_failed(r, addr, conn.error());
    co_return;
  }
  if (r.tls) {
    auto shaken =
        co_await tls_handshake(*conn, *key.tls, *r.tls, r.timeouts.left(r.timeouts.connect));
    if (!shaken) {
      // A client that went away ends the handshake by cancelling it: no fault of the endpoint.
      const bool gone = co_await abandoned();
      if (gone) {
        out = client_failed(r, kClientGone, std::nullopt);
      } else {
        out = handshake_failed(r, addr, shaken.error());
      }
      co_return;
    }
  }
  const std::uint64_t connect_ms = since(start);

  auto outcome =
      co_await exchange(std::move(*conn), r.timeouts, std::move(body), r.head, r.head_request);
  if (outcome) {
    attempt_answered(r, addr, std::move(*outcome), start, connect_ms, upgrade, out);
    co_return;
  }
  if (const auto status = client_fault_status(outcome.error())) {
    out = client_failed(r, *status, connect_ms);
    co_return;
  }
  const bool gone = co_await abandoned();
  if (gone) {
    out = client_failed(r, kClientGone, connect_ms);
  } else if (timed_out(outcome.error())) {
    out = failed(r, 504, fmt::format("upstream timed out addr={}", addr.to_string()),
                 AttemptOutcome::timeout(), connect_ms, true);
  } else {
    out = failed(r, 502,
                 fmt::format("upstream exchange failed addr={} err={}", addr.to_string(),
                             outcome.error().message()),
                 AttemptOutcome::error(), connect_ms, true);
  }
}

}  // namespace

namespace detail {

PoolKey pool_key(const AttemptRequest& r, const morv_ir::SocketAddr& addr) {
  PoolKey key{r.slot, addr, std::nullopt};
  if (r.tls) key.tls = TlsIdentity::of(*r.tls, r.upstream.name);
  return key;
}

Forwarded handshake_failed(const AttemptRequest& r, const morv_ir::SocketAddr& addr,
                           const morv_core::IoError& error) {
  // A backend that fails every handshake would write a line per attempt: one a second per
  // reason (the TLS library's text) goes out, with the count of those held back.
  static throttle::Lines lines(32);
  const bool late = timed_out(error);
  const std::string reason = late ? std::string("timed out") : error.message();
  std::string line;
  if (const std::optional<std::uint64_t> suppressed = lines.pass(reason)) {
    line = late ? fmt::format("upstream TLS handshake timed out addr={} suppressed={}",
                              addr.to_string(), *suppressed)
                : fmt::format("upstream TLS handshake failed addr={} err={} suppressed={}",
                              addr.to_string(), reason, *suppressed);
  }
  return failed(r, late ? 504 : 502, line,
                late ? AttemptOutcome::timeout() : AttemptOutcome::error(), std::nullopt, false);
}

Forwarded connect_failed(const AttemptRequest& r, const morv_ir::SocketAddr& addr,
                         const morv_core::IoError& error) {
  if (morv_proxy::http::descriptors::share_spent(error.message())) {
    // The process's own shortage: the endpoint is not to blame, and no other would fare better.
    Forwarded f = failed(
        r, 503,
        fmt::format("upstream connect failed addr={} err={}", addr.to_string(), error.message()),
        AttemptOutcome::error(), std::nullopt, false);
    f.client_fault = true;
    return f;
  }
  if (timed_out(error)) {
    return failed(r, 504, fmt::format("upstream connect timed out addr={}", addr.to_string()),
                  AttemptOutcome::timeout(), std::nullopt, false);
  }
  return failed(
      r, 502,
      fmt::format("upstream connect failed addr={} err={}", addr.to_string(), error.message()),
      AttemptOutcome::error(), std::nullopt, false);
}

Forwarded failed(const AttemptRequest& r, std::uint16_t status, std::string_view line,
                 AttemptOutcome outcome, std::optional<std::uint64_t> connect_ms, bool sent) {
  if (!line.empty()) r.diag.diag(line);
  Forwarded f;
  f.connect_ms = connect_ms;
  f.response = build_status(status, r.presentation);
  f.outcome = outcome;
  f.request_sent = sent;
  return f;
}

// The client failed the exchange while its body streamed: no upstream error line, and the answer
// (when the client is still there to read it) says whose fault it was.
Forwarded client_failed(const AttemptRequest& r, std::uint16_t status,
                        std::optional<std::uint64_t> connect_ms) {
  Forwarded f;
  f.connect_ms = connect_ms;
  // A body still coming when the request's own time ran out ends the request as any other wait
  // past that time does.
  if (status == 408 && r.timeouts.deadline.passed()) status = 504;
  f.response = build_status(status, r.presentation);
  f.request_sent = true;
  f.client_fault = true;
  return f;
}

// Whether the task this runs in was cancelled: the client went away (an HTTP/2 stream reset, an
// HTTP/1 connection closed while it waited), and a failure that follows is no endpoint's.
asio::awaitable<bool> abandoned() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace detail

std::uint64_t now_ms() noexcept {
  using clock = std::chrono::steady_clock;
  static const clock::time_point start = clock::now();
  const auto elapsed = clock::now() - start;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

Forwarded Forwarded::from_response(Response response) {
  Forwarded f;
  f.outcome = AttemptOutcome::with_status(response.status);
  f.request_sent = true;
  f.response = std::move(response);
  return f;
}

// The key is made again rather than kept in the frame of the attempt: for plain connections it
// is a few words, and the frame stays small. Every field of `out` is written, in place: the
// response is moved once, not through a result of its own.
void attempt_answered(const AttemptRequest& r, const morv_ir::SocketAddr& addr,
                      BodyOutcome&& outcome, std::uint64_t start,
                      std::optional<std::uint64_t> connect_ms, PendingUpgrade* upgrade,
                      Forwarded& out) {
  const std::uint64_t header_ms = since(start);
  const PoolKey key = pool_key(r, addr);
  Response response = finish(std::move(outcome), key, KeepIdle::of(r.upstream),
                             BodyTimeouts{r.timeouts.body_wait(), r.timeouts.deadline}, upgrade);
  out.outcome = AttemptOutcome::with_status(response.status);
  out.request_sent = true;
  out.response = std::move(response);
  out.connect_ms = connect_ms;
  out.header_ms = header_ms;
}

std::optional<UpStream> take_pooled(const AttemptRequest& r, const morv_ir::SocketAddr& addr,
                                    const UpstreamBody& body) {
  if (r.upstream.protocol == morv_ir::UpstreamProtocol::H2c || body.is_streaming()) {
    return std::nullopt;
  }
  return local<ConnPool>().take(pool_key(r, addr));
}

asio::awaitable<void> after_pooled_failure(const AttemptRequest& r, const morv_ir::SocketAddr& addr,
                                           morv_core::IoError error, ExchangeProgress progress,
                                           UpstreamBody body, PendingUpgrade* upgrade,
                                           std::uint64_t start, Forwarded& out) {
  const bool gone = co_await abandoned();
  if (gone) {
    out = client_failed(r, kClientGone, 0);
    co_return;
  }
  // The request may have reached the upstream: a timeout is not repeated.
  if (timed_out(error)) {
    out = failed(r, 504,
                 fmt::format("upstream timed out on pooled connection addr={}", addr.to_string()),
                 AttemptOutcome::timeout(), 0, true);
    co_return;
  }
  // Only a connection the upstream closed before answering is the keep-alive race that a fresh
  // connection repairs; once a byte of an answer came, the request was taken, and sending it
  // again would repeat what it did. A request that must not run twice is sent again only when
  // the connection failed on the write, or closed at once after it: one the upstream held for a
  // while may have done its work.
  const bool held = progress.written && !r.idempotent && since(start) > kRaceWindowMs;
  if (progress.responded || held) {
    out = failed(
        r, 502,
        fmt::format("upstream exchange failed addr={} err={}", addr.to_string(), error.message()),
        AttemptOutcome::error(), 0, true);
    co_return;
  }
  co_await forward_fresh(r, addr, std::move(body), upgrade, start, out);
}

asio::awaitable<void> forward_unpooled(const AttemptRequest& r, const morv_ir::SocketAddr& addr,
                                       UpstreamBody body, PendingUpgrade* upgrade,
                                       std::uint64_t start, Forwarded& out) {
  if (r.upstream.protocol == morv_ir::UpstreamProtocol::H2c) {
    return forward_h2(r, addr, std::move(body), out);
  }
  return forward_fresh(r, addr, std::move(body), upgrade, start, out);
}

}  // namespace morv_proxy::upstream
