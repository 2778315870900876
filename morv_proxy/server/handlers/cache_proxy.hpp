#pragma once
// The upstream side of the response cache for the proxy hand-off: the client's request forwarded
// through the failover loop with the cache's conditional headers, and the same request as a
// background refresh that owns everything it needs and finds its upstream again.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "morv_engine/headers.hpp"
#include "morv_engine/phases.hpp"
#include "morv_engine/response.hpp"
#include "morv_proxy/http/request.hpp"
#include "morv_proxy/http/request_body.hpp"
#include "morv_proxy/server/handlers/cache.hpp"
#include "morv_proxy/server/runtime.hpp"
#include "morv_proxy/upstream/attempt.hpp"
#include "morv_proxy/upstream/pool.hpp"

namespace morv_proxy::server::handlers {

using namespace morv_proxy::http;
using namespace morv_proxy::upstream;

// What the proxy hand-off has in hand once it found the upstream and took the body.
struct ProxyFetchInputs {
  const morv_engine::headers::HeaderMap& headers;
  std::string_view method;
  const morv_engine::phases::Proxy& verdict;
  const morv_ir::Upstream& upstream;
  const UpstreamState& upstream_state;
  // Moved into the failover loop by the first forward.
  UpstreamBody& body;
  PendingUpgrade* upgrade = nullptr;
  const UpstreamTimeouts& timeouts;
  const morv_engine::response::Presentation& presentation;
  DiagSink& diag;
  // Kept by a background refresh: the routing it finds configured upstreams in, and the state
  // whose resolvers find request-time ones.
  RoutingPtr routing;
  StatePtr state;
};

class ProxyCacheFetch final : public CacheFetch {
 public:
  explicit ProxyCacheFetch(const ProxyFetchInputs& in) : in_(in) {}

  boost::asio::awaitable<Forwarded> forward(std::vector<HeaderEdit> revalidation) override;
  RefreshFetch detach(std::vector<HeaderEdit> revalidation) override;

 private:
  const ProxyFetchInputs& in_;
};

// The presentation of a refresh's own error pages, which nobody sees.
morv_engine::response::Presentation discarded_presentation();

// How long a background refresh may hold its refresh mark: every wait of one attempt at its
// limit, for every try the location allows (at least one), and never less than a minute.
std::chrono::milliseconds refresh_limit(const UpstreamTimeouts& timeouts,
                                        const morv_ir::Limits& limits);

}  // namespace morv_proxy::server::handlers
