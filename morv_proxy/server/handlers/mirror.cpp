#include "morv_proxy/server/handlers/mirror.hpp"

#include <boost/asio/co_spawn.hpp>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "morv_core/event.hpp"
#include "morv_core/task.hpp"
#include "morv_engine/retry.hpp"
#include "morv_ir/matcher.hpp"
#include "morv_proxy/http/events.hpp"
#include "morv_proxy/http/locals.hpp"
#include "morv_proxy/metrics.hpp"
#include "morv_proxy/upstream/failover.hpp"
#include "morv_proxy/upstream/request_head.hpp"

namespace morv_proxy::server::handlers {

using namespace morv_proxy::http;
using namespace morv_proxy::upstream;
namespace {

namespace asio = boost::asio;
using morv_core::event::kv;

// The copies in flight on one generation thread. Shared with each copy, whose frame may be
// destroyed with the event loop after the generation's state is gone.
struct MirrorLoad {
  std::shared_ptr<std::size_t> in_flight = std::make_shared<std::size_t>(0);
};

// Ends the in-flight mark of one copy.
class InFlightMark {
 public:
  explicit InFlightMark(std::shared_ptr<std::size_t> count) : count_(std::move(count)) {
    ++*count_;
  }
  InFlightMark(InFlightMark&& other) noexcept = default;
  InFlightMark& operator=(InFlightMark&&) = delete;
  ~InFlightMark() {
    if (count_) --*count_;
  }

 private:
  std::shared_ptr<std::size_t> count_;
};

// A mirror's failures are its own: they go to the debug log, not to the error log of the route.
class MirrorDiag final : public DiagSink {
 public:
  void diag(std::string_view message) override {
    server_events().debug("mirror request failed", kv("message", message));
  }
};

// Everything one copy needs, owned by its task.
struct MirrorJob {
  RoutingPtr routing;
  const morv_ir::Upstream* upstream = nullptr;
  UpstreamStatePtr state;
  std::optional<morv_ir::UpstreamTls> tls;
  std::string head;
  Bytes body;
  morv_ir::Limits limits;
  std::string method;
  morv_ir::IpAddr client_ip;
  InFlightMark mark;
  bool te_trailers = false;
};

asio::awaitable<void> run_mirror(MirrorJob job) {
  const UpstreamTimeouts timeouts = UpstreamTimeouts::from_secs(
      job.limits.proxy_connect_timeout_secs, job.limits.proxy_send_timeout_secs,
      job.limits.proxy_read_timeout_secs, job.routing->config->globals.client_body_timeout_secs);
  MirrorDiag diag;
  const morv_engine::response::Presentation presentation;
  const FailoverRequest request{
      AttemptRequest{timeouts, job.head, *job.upstream, job.tls, job.state->slot,
                     job.method == "HEAD", morv_engine::retry::method_is_idempotent(job.method),
                     presentation, diag, job.te_trailers, nullptr},
      job.state->health,
      job.limits,
      job.method,
      std::nullopt,
      job.client_ip};
  Forwarded forwarded;
  UpstreamBody body = UpstreamBody::buffered(std::move(job.body));
  co_await proxy_with_failover(request, std::move(body), nullptr, forwarded);
  // The answer is read to its end, so that its connection can serve the next copy.
  Body& answer = forwarded.response.body;
  for (;;) {
    const Body::Frame frame = co_await answer.next_frame();
    if (frame.kind != Body::Frame::Kind::Data) break;
  }
  server_events().debug("mirror request answered", kv("upstream", job.upstream->name),
                        kv("status", forwarded.response.status));
}

// Whether a mirror of `share` millionths takes this request.
bool mirror_draws(std::uint32_t share) {
  if (share >= morv_ir::matcher::kShareScale) return true;
  if (share == 0) return false;
  // Each thread draws from its own generator, seeded once from the system's entropy.
  thread_local std::minstd_rand draw{std::random_device{}()};
  return std::uniform_int_distribution<std::uint32_t>(0, morv_ir::matcher::kShareScale - 1)(draw) <
         share;
}

void skip_mirror(metrics::MirrorSkip why, std::string_view upstream, std::string_view reason) {
  if (metrics::GenerationCounts* counts = metrics::current()) counts->mirror_skips(why).add();
  server_events().debug("mirror request skipped", kv("upstream", upstream), kv("reason", reason));
}

}  // namespace

void start_mirrors(const asio::any_io_executor& executor, const MirrorSource& source) {
  const morv_engine::phases::Proxy& verdict = source.verdict;
  const Routing& routing = *source.routing;
  MirrorLoad& load = local<MirrorLoad>();
  const Bytes* bytes = source.body.bytes();
  for (const morv_ir::phase::ProxyMirror& mirror : verdict.mirrors) {
    if (!mirror_draws(mirror.share)) continue;
    const morv_ir::Upstream* upstream = routing.config->find_upstream(mirror.upstream);
    UpstreamStatePtr state = routing.upstreams.by_ref(mirror.upstream);
    if (upstream == nullptr || !state) continue;
    if (bytes == nullptr || bytes->size() > kMirrorBodyMax) {
      // A body that goes on as it arrives (to an HTTP/2 backend) is not held for a copy either.
      skip_mirror(metrics::MirrorSkip::BodyTooLarge, upstream->name,
                  bytes == nullptr && source.body.len() <= kMirrorBodyMax
                      ? "request body streamed as it arrives"
                      : "request body longer than 65536 bytes");
      continue;
    }
    if (*load.in_flight >= kMirrorsInFlight) {
      skip_mirror(metrics::MirrorSkip::TooManyInFlight, upstream->name,
                  "256 mirror requests in flight on this thread");
      continue;
    }
    morv_ir::Limits limits = verdict.limits;
    // A copy goes to one endpoint, once.
    limits.proxy_next_upstream = {};
    limits.proxy_next_upstream_tries = 1;
    limits.proxy_next_upstream_backoff_ms = 0;
    std::string head = build_proxy_request({.method = source.method,
                                            .headers = source.headers,
                                            .uri = verdict.target,
                                            .edits = verdict.request_headers,
                                            .content_length = bytes->size(),
                                            .http11 = verdict.http_version_11,
                                            .host = upstream->name});
    // Named: g++ 12 may destroy a temporary passed to a coroutine twice.
    MirrorJob job{source.routing,    upstream,
                  std::move(state),  mirror.tls,
                  std::move(head),   *bytes,
                  std::move(limits), std::string(source.method),
                  verdict.client_ip, InFlightMark(load.in_flight),
                  source.te_trailers};
    asio::co_spawn(executor, run_mirror(std::move(job)),
                   morv_core::task::logged(server_events(), "mirror"));
  }
}

}  // namespace morv_proxy::server::handlers
