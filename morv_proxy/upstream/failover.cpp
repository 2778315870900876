#include "morv_proxy/upstream/failover.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "morv_core/pooled_frame.hpp"
#include "morv_proxy/http/locals.hpp"
#include "morv_proxy/metrics.hpp"

namespace morv_proxy::upstream {

using namespace morv_proxy::http;

namespace asio = boost::asio;

Forwarded with_attempts(Forwarded forwarded, UpstreamAttempts attempts) {
  add_attempts(forwarded, std::move(attempts));
  return forwarded;
}

void add_attempts(Forwarded& forwarded, UpstreamAttempts attempts) {
  if (attempts.empty()) return;
  auto& logged = forwarded.response.upstreams;
  if (!logged) {
    logged = std::make_shared<LoggedUpstreams>();
  } else if (logged.use_count() > 1) {
    logged = std::make_shared<LoggedUpstreams>(*logged);
  }
  logged->groups.push_back(std::move(attempts));
}

std::string render_upstream_time(std::optional<std::uint64_t> ms) {
  if (!ms) return "-";
  return fmt::format("{}.{:03}", *ms / 1000, *ms % 1000);
}

namespace {

// Whether a retry after `backoff_ms` would still start before the deadline.
bool retry_fits(const RequestDeadline& deadline, std::uint64_t backoff_ms) {
  if (!deadline.at) return true;
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(backoff_ms) < *deadline.at;
}

Forwarded no_endpoint(const AttemptRequest& attempt) {
  attempt.diag.diag(fmt::format("no endpoint available upstream={}", attempt.upstream.name));
  Forwarded none;
  none.response = build_status(502, attempt.presentation);
  return none;
}

}  // namespace

}  // namespace morv_proxy::upstream

// The frame of every proxied request's failover loop comes from the thread's free list: it is
// larger than Asio recycles.
template <>
struct std::coroutine_traits<boost::asio::awaitable<void>,
                             const morv_proxy::upstream::FailoverRequest&,
                             morv_proxy::http::UpstreamBody, morv_proxy::http::PendingUpgrade*,
                             morv_proxy::upstream::Forwarded&> {
  using promise_type = morv_core::PooledFrame<void>;
};

namespace morv_proxy::upstream {

asio::awaitable<void> proxy_with_failover(const FailoverRequest& request, UpstreamBody body,
                                          PendingUpgrade* upgrade, Forwarded& out) {
  const AttemptRequest& attempt = request.attempt;
  const morv_ir::Limits& limits = request.limits;
  // A buffered body can be sent again by sharing its bytes; a stream cannot, once an attempt has
  // begun to read it. A stream to an HTTP/2 upstream is read by a task that the attempt starts
  // once its stream is open: until then (the endpoint could not be reached) it goes to the next
  // endpoint as it stands.
  std::optional<Bytes> replay;
  if (const Bytes* bytes = body.bytes()) replay = *bytes;
  std::optional<UpstreamBody> unread_stream;
  if (body.is_streaming() && attempt.upstream.protocol == morv_ir::UpstreamProtocol::H2c) {
    unread_stream = body;
  }
  // One clock read for the set of attempts and the first of them: nothing waits in between.
  const std::uint64_t begun = now_ms();
  morv_engine::upstream::Attempts attempts(
      attempt.upstream.policy, request.health, limits.proxy_next_upstream,
      limits.proxy_next_upstream_timeout_ms, limits.proxy_next_upstream_tries, request.method,
      begun, limits.proxy_next_upstream_repeat);
  // Idle connections to endpoints that left the upstream are not handed out.
  local<ConnPool>().prune(attempt.slot, attempts.set());

  metrics::UpstreamCounts* counted = nullptr;
  if (metrics::GenerationCounts* counts = metrics::current()) {
    counted = &counts->upstream(attempt.upstream.name);
  }

  // `out` holds the last attempt's result while another endpoint is looked for.
  bool first = true;
  UpstreamAttempts tried;
  while (true) {
    std::uint64_t started = first ? begun : now_ms();
    std::optional<morv_engine::upstream::Pick> pick;
    {
      auto& selector = local<Selectors>().by_slot[attempt.slot];
      pick = attempts.next(selector, started, request.hash_key, request.client_ip);
    }
    if (!pick) {
      if (first) {
        out = no_endpoint(attempt);
      } else {
        add_attempts(out, std::move(tried));
      }
      co_return;
    }
    // A retry that could not end before the request's deadline is not begun: the last answer
    // stands.
    if (!first && !retry_fits(attempt.timeouts.deadline, limits.proxy_next_upstream_backoff_ms)) {
      attempts.release_outstanding();
      add_attempts(out, std::move(tried));
      co_return;
    }
    // A retry waits at least the backoff, once it is known that there is an endpoint to go to.
    if (!first && limits.proxy_next_upstream_backoff_ms != 0) {
      const auto executor = co_await asio::this_coro::executor;
      asio::steady_timer backoff(executor,
                                 std::chrono::milliseconds(limits.proxy_next_upstream_backoff_ms));
      co_await backoff.async_wait(asio::as_tuple(asio::use_awaitable));
      started = now_ms();
    }

    const bool streamed = body.is_streaming();
    PendingUpgrade* handle = std::exchange(upgrade, nullptr);
    // The common attempt, an exchange on an idle pooled connection, is awaited in this frame.
    if (std::optional<UpStream> pooled = take_pooled(attempt, pick->addr, body)) {
      ExchangeProgress progress;
      auto outcome = co_await exchange(std::move(*pooled), attempt.timeouts, body, attempt.head,
                                       attempt.head_request, &progress);
      if (outcome) {
        attempt_answered(attempt, pick->addr, std::move(*outcome), started, 0, handle, out);
      } else {
        co_await after_pooled_failure(attempt, pick->addr, outcome.error(), progress,
                                      std::move(body), handle, started, out);
      }
    } else {
      co_await forward_unpooled(attempt, pick->addr, std::move(body), handle, started, out);
    }
    first = false;

    const std::uint64_t ended = now_ms();
    tried.push_back(UpstreamAttempt{pick->addr, out.response.status,
                                    ended > started ? ended - started : 0, out.connect_ms,
                                    out.header_ms});
    if (out.client_fault) {
      // Nothing about the endpoint was learnt.
      attempts.release_outstanding();
      add_attempts(out, std::move(tried));
      co_return;
    }
    if (counted != nullptr) {
      counted->attempts.add();
      if (!out.outcome.is_status()) counted->failures.add();
    }
    const bool unread = unread_stream && unread_stream->source()->reader == nullptr;
    const bool sent = out.request_sent || (streamed && !unread);
    const bool again = attempts.record(pick->index, out.outcome, ended, !sent);
    if (!again || (!replay && !unread)) {
      add_attempts(out, std::move(tried));
      co_return;
    }
    // This result is kept until the next attempt answers, which sends the buffered body again
    // from its shared bytes, or the stream nobody has read yet.
    body = replay ? UpstreamBody::buffered(*replay) : *unread_stream;
  }
}

}  // namespace morv_proxy::upstream
