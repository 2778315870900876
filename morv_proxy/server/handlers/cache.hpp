#pragma once
// The response cache around the proxy hand-off: a request with a cache decision is answered from
// the generation's store when it holds a fresh (or permitted stale) copy, waits while another
// request fills the key under its lock, revalidates an expired copy with conditional headers,
// refreshes it in the background, and otherwise goes to the upstream and offers the answer to
// the store. The upstream side is a `CacheFetch` supplied by the hand-off, so the glue never
// knows how the upstream is found or spoken to.
//
// Every response that comes out of `serve_with_cache` carries its cache status for the access
// log. The caller applies the same finishing steps (internal redirect, hidden and added headers)
// to a cached answer as to a fresh one, so nothing the location hides can leak from the store.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "morv_engine/cache.hpp"
#include "morv_engine/cache_store.hpp"
#include "morv_engine/phases.hpp"
#include "morv_proxy/http/responses.hpp"
#include "morv_proxy/upstream/attempt.hpp"

namespace morv_proxy::server::handlers {

using namespace morv_proxy::http;
using namespace morv_proxy::upstream;

using morv_engine::cache::CacheStatus;
using morv_engine::cache::ValidRule;
using morv_engine::cache_store::Fill;
using morv_engine::cache_store::SharedResponse;
using morv_engine::phases::HeaderEdit;

// A fetch that runs after the client was answered and owns copies of everything it needs (the
// server handle, the destination, the request head, the settings). It finds the upstream again
// itself; none when it cannot (the refresh then ends without touching the store).
using RefreshFetch = std::move_only_function<boost::asio::awaitable<std::optional<Forwarded>>()>;

// The upstream side of a cached request, supplied by the proxy hand-off.
class CacheFetch {
 public:
  virtual ~CacheFetch() = default;
  // Forwards the client's request with `revalidation` appended to the verdict's set-header list.
  virtual boost::asio::awaitable<Forwarded> forward(std::vector<HeaderEdit> revalidation) = 0;
  // The same request as a background refresh: no client body, no upgrade, and generated error
  // pages that nobody sees.
  virtual RefreshFetch detach(std::vector<HeaderEdit> revalidation) = 0;
};

struct CacheRequest {
  std::shared_ptr<morv_engine::cache_store::CacheStore> store;
  std::string_view method;
  const morv_engine::phases::CacheDecision& decision;
  // The client sent Authorization: its answer is stored only when the upstream says it may be
  // shared ("public" or "s-maxage").
  bool authorization = false;
  // A background refresh that has not finished by then gives its refresh mark back, so the
  // entry does not stay stale for ever behind an upstream that never answers.
  std::chrono::milliseconds refresh_limit = std::chrono::seconds(180);
};

// Whether a request uses the cache at all: it has a decision and its method is one of the
// decision's methods.
bool uses_cache(std::string_view method,
                const std::optional<morv_engine::phases::CacheDecision>& decision) noexcept;

// The client response, from the store or from `fetch`, with its cache status. Never fails.
// `request.decision` and `fetch` must outlive the call; a background refresh copies what it
// needs.
boost::asio::awaitable<Response> serve_with_cache(CacheRequest request, CacheFetch& fetch);

// The same in two steps, so that a hit costs neither a coroutine nor the upstream side:
// `open_with_cache` answers at once from a fresh (or permitted stale) copy; otherwise it hands
// back the store's first answer (none when the method bypasses the cache), which must then go
// to `continue_with_cache` with the same request, since it may hold a ticket.
using FirstAnswer = std::optional<morv_engine::cache_store::Serve>;
std::variant<Response, FirstAnswer> open_with_cache(const CacheRequest& request);
boost::asio::awaitable<Response> continue_with_cache(CacheRequest request, CacheFetch& fetch,
                                                     FirstAnswer first);

// The upstream result as the store's fill, and the response the client gets in any case.
// Only a body held whole in memory can be stored.
std::pair<Fill, Response> split_for_cache(Forwarded forwarded, std::string_view method,
                                          std::span<const std::string> methods,
                                          std::span<const ValidRule> valid, bool revalidating,
                                          bool authorization);

// The lifetime of the first rule matching `status`; 0 when none does.
std::uint64_t ttl_for(std::span<const ValidRule> valid, std::uint16_t status);

// A stored response as a client response: its headers without the framing and server lines,
// the server token, its length, its body (shared with the store, not copied), and the cache status.
Response cached_response(const SharedResponse& stored, CacheStatus status);

Response with_cache_status(Response response, CacheStatus status);

// The conditional headers that revalidate a stored copy: If-Modified-Since from its
// last-modified value, If-None-Match from its etag.
std::vector<HeaderEdit> revalidation_headers(
    const std::optional<morv_engine::cache_store::Validators>& validators);

}  // namespace morv_proxy::server::handlers
