#include "morv_proxy/upstream/failover.hpp"

#include <fmt/format.h>

#include "morv_proxy/server/locals.hpp"

namespace morv_proxy::server {

namespace asio = boost::asio;

Forwarded with_attempts(Forwarded forwarded, std::vector<UpstreamAttempt> attempts) {
  if (attempts.empty()) return forwarded;
  auto& logged = forwarded.response.upstreams;
  if (!logged) {
    logged = std::make_shared<LoggedUpstreams>();
  } else if (logged.use_count() > 1) {
    logged = std::make_shared<LoggedUpstreams>(*logged);
  }
  logged->groups.push_back(std::move(attempts));
  return forwarded;
}

std::string render_upstream_time(std::optional<std::uint64_t> ms) {
  if (!ms) return "-";
  return fmt::format("{}.{:03}", *ms / 1000, *ms % 1000);
}

asio::awaitable<Forwarded> proxy_with_failover(const FailoverRequest& request, UpstreamBody body,
                                               PendingUpgrade* upgrade) {
  const AttemptRequest& attempt = request.attempt;
  const morv_ir::Limits& limits = request.limits;
  // A buffered body can be sent again by sharing its bytes; a stream cannot.
  std::optional<Bytes> replay;
  if (const Bytes* bytes = body.bytes()) replay = *bytes;
  morv_engine::upstream::Attempts attempts(
      attempt.upstream.policy, request.health, limits.proxy_next_upstream,
      limits.proxy_next_upstream_timeout_ms, limits.proxy_next_upstream_tries, request.method,
      now_ms());
  // Idle connections to endpoints that left the upstream are not handed out.
  local<ConnPool>().prune(attempt.slot, attempts.set());

  std::optional<UpstreamBody> first_body(std::move(body));
  std::optional<Forwarded> retained;
  std::vector<UpstreamAttempt> tried;
  while (true) {
    const std::uint64_t started = now_ms();
    std::optional<morv_engine::upstream::Pick> pick;
    {
      auto& selector = local<Selectors>().by_slot[attempt.slot];
      pick = attempts.next(selector, started, request.hash_key, request.client_ip);
    }
    if (!pick) {
      if (retained) co_return with_attempts(std::move(*retained), std::move(tried));
      attempt.diag.diag(fmt::format("no endpoint available upstream={}", attempt.upstream.name));
      Forwarded none;
      none.response = build_status(502, attempt.presentation);
      co_return none;
    }

    UpstreamBody this_body;
    bool streamed = false;
    if (first_body) {
      this_body = std::move(*first_body);
      first_body.reset();
      streamed = this_body.is_streaming();
    } else if (replay) {
      this_body = UpstreamBody::buffered(*replay);
    }
    PendingUpgrade* handle = std::exchange(upgrade, nullptr);
    Forwarded f = co_await forward(attempt, pick->addr, std::move(this_body), handle);

    const std::uint64_t ended = now_ms();
    tried.push_back(UpstreamAttempt{pick->addr, f.response.status,
                                    ended > started ? ended - started : 0, f.connect_ms,
                                    f.header_ms});
    const bool sent = f.request_sent || streamed;
    const bool again = attempts.record(pick->index, f.outcome, ended, !sent);
    if (!again || !replay) co_return with_attempts(std::move(f), std::move(tried));
    // The earlier result's response (and a body it streams) is dropped.
    retained = std::move(f);
  }
}

}  // namespace morv_proxy::server
