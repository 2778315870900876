/*
 * Sends the cache's upstream requests through the failover loop, either while the client waits or
 * after it was answered. The waiting kind borrows the hand-off's inputs and moves the client's
 * body into the loop. The background kind first copies what it needs into a job, and finds its
 * upstream again once the returned callable runs. Both build their request head through the same
 * helper, so they differ in body length and conditional headers but not in target or configured
 * edits. Neither touches the store: the answer goes back to the caller, which decides what to
 * keep.
 */
#include "morv_proxy/server/handlers/cache_proxy.hpp"

#include <algorithm>
#include <utility>

#include "morv_core/event.hpp"
#include "morv_engine/retry.hpp"
#include "morv_proxy/http/events.hpp"
#include "morv_proxy/http/hop.hpp"
#include "morv_proxy/server/handlers/dynamic.hpp"
#include "morv_proxy/upstream/failover.hpp"
#include "morv_proxy/upstream/request_head.hpp"

namespace morv_proxy::server::handlers {

using namespace morv_proxy::http;
using namespace morv_proxy::upstream;
namespace {

namespace asio = boost::asio;
namespace phases = morv_engine::phases;

// A refresh has no request scope: its failures go to the process log.
class RefreshDiag final : public DiagSink {
 public:
  void diag(std::string_view message) override {
    server_events().log(morv_core::event::Level::Error, message);
  }
};

// The conditional headers go after the location's own edits, in a copy of the list, so the shared
// verdict stays as it was for a later call. `content_length` is the caller's choice: the client
// body's framed length for a forward, 0 for a refresh.
std::string head_for(const ProxyFetchInputs& in, std::span<const HeaderEdit> revalidation,
                     std::optional<std::uint64_t> content_length) {
  std::vector<HeaderEdit> edits = in.verdict.request_headers;
  edits.insert(edits.end(), revalidation.begin(), revalidation.end());
  return build_proxy_request(ProxyRequestInput{
      .method = in.method,
      .headers = in.headers,
      .uri = in.verdict.target,
      .edits = edits,
      .content_length = content_length,
      .http11 = in.verdict.http_version_11,
      .host = in.upstream.name,
      .via = in.verdict.destination.get_if<phases::ProxyDestination::Dynamic>() != nullptr
                 ? hop_via()
                 : std::string_view(),
  });
}

// Owned copies of what a refresh needs once the client's request is gone.
struct RefreshJob {
  // Keeps the configuration alive while the refresh runs, since the upstream found by reference is
  // a plain pointer into its list.
  RoutingPtr routing;
  StatePtr state;
  phases::ProxyDestination destination;
  // Built while the client's header map still exists; the job keeps the finished text instead of
  // the map.
  std::string head;
  std::string method;
  morv_ir::Limits limits;
  std::optional<std::string> hash_key;
  morv_ir::IpAddr client_ip;
  std::optional<morv_ir::UpstreamTls> tls;
  UpstreamTimeouts timeouts;
};

// The job is taken by value so that it lives in the coroutine frame. The failover request below is
// built from its head, method and hash key, which have to last until the loop ends.
asio::awaitable<std::optional<Forwarded>> run_refresh_fetch(RefreshJob job) {
  // The upstream is found again as the request found it: by reference, by configured name, or
  // resolved now (a resolution that fails ends the refresh).
  const morv_ir::Upstream* upstream = nullptr;
  UpstreamStatePtr upstream_state;
  std::optional<DynamicUpstream> dynamic;
  if (!job.routing || !job.state) co_return std::nullopt;
  if (const auto* by_ref = job.destination.get_if<phases::ProxyDestination::Upstream>()) {
    const auto& list = job.routing->config->upstreams;
    // Matched by id, not by position in the list. An id that is gone, or one without state, ends
    // the refresh with no answer.
    const auto it = std::ranges::find_if(
        list, [&](const morv_ir::Upstream& u) { return u.id == by_ref->upstream.id; });
    upstream_state = job.routing->upstreams.by_ref(by_ref->upstream);
    if (it == list.end() || !upstream_state) co_return std::nullopt;
    upstream = &*it;
  } else {
    const auto& target = *job.destination.get_if<phases::ProxyDestination::Dynamic>();
    // A configured upstream of that name comes before resolving, so the refresh shares that
    // upstream's health and connection slot.
    if (auto named = job.routing->upstream_named(target.authority)) {
      upstream = named->first;
      upstream_state = std::move(named->second);
    } else {
      auto resolved = co_await resolve_dynamic(*job.state, target.authority, target.resolver,
                                               target.default_port, target.http2);
      if (!resolved) co_return std::nullopt;
      // Moved into the frame before its address is taken: `upstream` points into this object until
      // the loop ends.
      dynamic.emplace(std::move(*resolved));
      upstream = &dynamic->upstream;
      upstream_state = dynamic->state;
    }
  }

  RefreshDiag diag;
  const morv_engine::response::Presentation presentation = discarded_presentation();
  std::optional<std::string_view> hash_key;
  if (job.hash_key) hash_key = *job.hash_key;
  const FailoverRequest failover{
      AttemptRequest{job.timeouts, job.head, *upstream, job.tls, upstream_state->slot,
                     job.method == "HEAD", morv_engine::retry::method_is_idempotent(job.method),
                     presentation, diag, false, nullptr},
      upstream_state->health,
      job.limits,
      job.method,
      hash_key,
      job.client_ip};
  UpstreamBody no_body;
  // Starts engaged, because the loop writes its result into an existing object; the early exits
  // above are what return none.
  std::optional<Forwarded> forwarded(std::in_place);
  co_await proxy_with_failover(failover, std::move(no_body), nullptr, *forwarded);
  co_return forwarded;
}

}  // namespace

morv_engine::response::Presentation discarded_presentation() {
  morv_engine::response::Presentation p;
  p.default_type = "text/plain";
  p.signature = std::string(signature());
  return p;
}

// Adds up three waits of one attempt and multiplies by the tries. Waits of 10 s, 20 s and 60 s
// with 3 tries give 270 s; three waits of 1 s give 9 s, which is raised to the 60 s floor.
std::chrono::milliseconds refresh_limit(const UpstreamTimeouts& timeouts,
                                        const morv_ir::Limits& limits) {
  using std::chrono::milliseconds;
  // Each wait is held between zero and one hour and the tries between 1 and 16, so the product
  // cannot pass 48 hours, nor overflow on a huge configured value.
  const auto ms = [](Duration d) {
    return std::clamp(std::chrono::duration_cast<milliseconds>(d), milliseconds(0),
                      milliseconds(std::chrono::hours(1)));
  };
  const auto tries = std::clamp<std::int64_t>(limits.proxy_next_upstream_tries, 1, 16);
  const milliseconds one = ms(timeouts.connect) + ms(timeouts.send) + ms(timeouts.read);
  return std::max(milliseconds(std::chrono::minutes(1)), one * tries);
}

asio::awaitable<Forwarded> ProxyCacheFetch::forward(std::vector<HeaderEdit> revalidation) {
  // The framed length has to be read here, before the body is moved into the loop below. The head
  // is a local of the coroutine, so it stays valid across the wait.
  const std::string head = head_for(in_, revalidation, in_.body.framed_length());
  const phases::Proxy& verdict = in_.verdict;
  std::optional<std::string_view> hash_key;
  if (verdict.hash_key) hash_key = *verdict.hash_key;
  const FailoverRequest failover{
      AttemptRequest{in_.timeouts, head, in_.upstream, verdict.tls, in_.upstream_state.slot,
                     in_.method == "HEAD", morv_engine::retry::method_is_idempotent(in_.method),
                     in_.presentation, in_.diag, false, nullptr},
      in_.upstream_state.health,
      verdict.limits,
      in_.method,
      hash_key,
      verdict.client_ip};
  Forwarded forwarded;
  co_await proxy_with_failover(failover, std::move(in_.body), in_.upgrade, forwarded);
  co_return forwarded;
}

// Nothing is sent here. All copies are made now, while the borrowed inputs still exist, and the
// upstream lookup waits until the callable runs.
RefreshFetch ProxyCacheFetch::detach(std::vector<HeaderEdit> revalidation) {
  const phases::Proxy& verdict = in_.verdict;
  RefreshJob job{
      .routing = in_.routing,
      .state = in_.state,
      .destination = verdict.destination,
      // The refresh sends no body, whatever the client sent.
      .head = head_for(in_, revalidation, 0),
      .method = std::string(in_.method),
      .limits = verdict.limits,
      .hash_key = verdict.hash_key,
      .client_ip = verdict.client_ip,
      .tls = verdict.tls,
      .timeouts = in_.timeouts,
  };
  // Calling it moves the job into the coroutine's own parameter, so the callable itself may go
  // away while the fetch runs. For the same reason it can be called once.
  return [job = std::move(job)]() mutable { return run_refresh_fetch(std::move(job)); };
}

}  // namespace morv_proxy::server::handlers
