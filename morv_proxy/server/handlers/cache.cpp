/*
 * Answers requests from the response cache and fills it from upstream. `open_with_cache` settles
 * without suspending what the store can answer at once; the rest goes to `continue_with_cache`,
 * which waits, fetches, or serves a stale answer while a background refresh runs. A ticket from
 * the store stands for the right to fetch a key, and it is either handed back through `finish`
 * with a fill or given up by being destroyed. `split_for_cache` decides for both kinds of fetch
 * what may be stored.
 */
#include "morv_proxy/server/handlers/cache.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>
#include <string>
#include <variant>

#include "morv_core/task.hpp"
#include "morv_engine/cache_control.hpp"
#include "morv_engine/headers.hpp"
#include "morv_engine/response.hpp"
#include "morv_ir/arith.hpp"
#include "morv_proxy/http/events.hpp"

namespace morv_proxy::server::handlers {

using namespace morv_proxy::http;
namespace {

namespace asio = boost::asio;
namespace store = morv_engine::cache_store;
namespace headers = morv_engine::headers;
using morv_engine::cache::CachePolicy;

// An answer that the upstream marks as shareable between users.
bool shareable(std::span<const headers::Header> pairs) {
  // One set of directives gathers every Cache-Control line, so `public` counts even when it stands
  // in the second of two lines.
  morv_engine::cache_control::Directives directives;
  for (const headers::Header& h : pairs) {
    if (headers::iequals(h.name, "cache-control")) {
      morv_engine::cache_control::read(h.value, directives);
    }
  }
  return directives.public_ || directives.s_maxage;
}

bool has_header(std::span<const headers::Header> pairs, std::string_view name) {
  for (const headers::Header& h : pairs) {
    if (headers::iequals(h.name, name)) return true;
  }
  return false;
}

morv_engine::response::Presentation plain_presentation() {
  morv_engine::response::Presentation p;
  p.default_type = "text/plain";
  p.signature = std::string(signature());
  return p;
}

// What a background refresh needs beside its fetch; all of it owned.
struct RefreshFacts {
  // Copied from the request, because the coroutine that serves the client returns its stale answer
  // while the refresh is still running.
  std::string method;
  CachePolicy policy;
  bool revalidating = false;
  bool authorization = false;
};

// Gives the ticket back when the refresh outlives its limit; a no-op once the refresh is done.
asio::awaitable<void> expire_refresh(std::shared_ptr<asio::steady_timer> timer,
                                     std::shared_ptr<std::optional<store::Ticket>> ticket) {
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Cancelling the timer completes the wait with an error, which leaves the ticket alone; only a
  // limit that really passed empties it.
  if (!ec) ticket->reset();
}

asio::awaitable<void> run_refresh(std::shared_ptr<store::CacheStore> cache, store::Ticket ticket,
                                  RefreshFetch fetch, RefreshFacts facts,
                                  std::chrono::milliseconds limit) {
  const auto executor = co_await asio::this_coro::executor;
  // Shared with the timer coroutine so that either side can empty it: the limit by dropping the
  // ticket, the finished fetch by taking it.
  auto held = std::make_shared<std::optional<store::Ticket>>(std::move(ticket));
  auto timer = std::make_shared<asio::steady_timer>(executor, limit);
  asio::co_spawn(executor, expire_refresh(timer, held),
                 morv_core::task::logged(server_events(), "cache refresh limit"));

  // The limit does not stop this fetch. An answer that arrives after it finds the ticket gone and
  // is dropped below.
  std::optional<Forwarded> forwarded = co_await fetch();
  timer->cancel();
  // Upstream not found: the ticket goes with this frame, which gives its mark back.
  if (!forwarded || !held->has_value()) co_return;
  // Nobody waits for this response, so only the fill half of the pair is used.
  auto split = split_for_cache(std::move(*forwarded), facts.method, facts.policy.methods,
                               facts.policy.valid, facts.revalidating, facts.authorization);
  store::Ticket owned = std::move(**held);
  // Moving the ticket out leaves the optional engaged, so it has to be emptied as well.
  held->reset();
  cache->finish(std::move(owned), std::move(split.first), facts.policy, now_ms());
}

}  // namespace

bool uses_cache(std::string_view method,
                const std::optional<morv_engine::phases::CacheDecision>& decision) noexcept {
  return decision && morv_engine::cache::method_allowed(method, decision->policy.methods);
}

// A status without a matching rule gives 0.
std::uint64_t ttl_for(std::span<const ValidRule> valid, std::uint16_t status) {
  return morv_engine::cache::valid_secs(valid, status).value_or(0);
}

Response with_cache_status(Response response, CacheStatus status) {
  response.cache_status = status;
  return response;
}

// Rebuilds a response from the stored one, sharing its body. Content-Length and Server are left
// out of the copy and written anew, which is what the two extra reserved slots are for; stored
// Date and X-Pad lines are dropped.
Response cached_response(const SharedResponse& stored, CacheStatus status) {
  Response out;
  out.status = stored->status;
  out.headers.reserve(stored->headers.size() + 2);
  for (const headers::Header& h : stored->headers) {
    if (headers::iequals(h.name, "content-length") || headers::iequals(h.name, "date") ||
        headers::iequals(h.name, "x-pad") || headers::iequals(h.name, "server")) {
      continue;
    }
    // A stored name or value that is not valid in a header turns the whole answer into a 500,
    // rather than sending it on or leaving out one line. The cache status is still set on it.
    if (!headers::is_field_name(h.name) || !headers::is_field_value(h.value)) {
      return with_cache_status(build_status(500, plain_presentation()), status);
    }
    out.headers.emplace_back(h.name, h.value);
  }
  // A missing body counts as empty and is announced as length 0.
  const std::size_t length = stored->body ? stored->body->size() : 0;
  out.headers.emplace_back("server", std::string(signature()));
  out.headers.emplace_back("content-length", std::to_string(length));
  // The stored bytes are immutable and outlive the response through this reference.
  out.body = Body::full(stored->body);
  return with_cache_status(std::move(out), status);
}

// Sets both conditions when both validators are known. Without validators the list is empty, and
// the fetch is an ordinary one.
std::vector<HeaderEdit> revalidation_headers(const std::optional<store::Validators>& validators) {
  std::vector<HeaderEdit> edits;
  if (!validators) return edits;
  if (validators->last_modified) {
    edits.push_back(HeaderEdit{HeaderEdit::Set{"If-Modified-Since", *validators->last_modified}});
  }
  if (validators->etag) {
    edits.push_back(HeaderEdit{HeaderEdit::Set{"If-None-Match", *validators->etag}});
  }
  return edits;
}

// Splits an upstream answer into what the store is told and what the client gets. The response is
// passed on in all cases, even when the fill reports a failure or holds nothing to keep.
std::pair<Fill, Response> split_for_cache(Forwarded forwarded, std::string_view method,
                                          std::span<const std::string> methods,
                                          std::span<const ValidRule> valid, bool revalidating,
                                          bool authorization) {
  Response& response = forwarded.response;
  if (forwarded.outcome.kind != AttemptOutcome::Kind::Status) {
    return {store::fill::Failed{forwarded.outcome}, std::move(response)};
  }
  const std::uint16_t status = response.status;
  // Takes a 304 as news about the stored answer only if this fetch sent validators; otherwise the
  // client's own condition caused it, and it loses its lifetime further down. The renewed lifetime
  // comes from the rule for 200, not 304: with 200 valid for 60 seconds the fill carries 60.
  if (revalidating && status == 304) {
    return {store::fill::NotModified{ttl_for(valid, 200)}, std::move(response)};
  }

  std::vector<headers::Header> pairs;
  pairs.reserve(response.headers.size());
  for (const auto& [name, value] : response.headers) {
    // Blanks a value that is not visible ASCII in the copy for the store, while the client's
    // response keeps it. The name stays, so the Vary check below still sees such a header.
    pairs.push_back(headers::Header{name, headers::visible_ascii(value) ? value : std::string()});
  }

  // The upstream's headers and the configured rules give a first lifetime. The checks after it can
  // only take that away, so their order does not matter.
  std::optional<std::uint64_t> ttl =
      morv_engine::cache::cacheability(method, methods, status, pairs, valid);
  // One key serves every user and every variant: an answer that varies by request headers, or
  // that was made for the credentials of one user, must not be handed to the next client.
  if (has_header(pairs, "vary")) ttl.reset();
  if (authorization && !shareable(pairs)) ttl.reset();
  // Answers shaped by the client's own conditional or range headers, and bodiless answers to
  // HEAD, are not the key's content: stored, they would reach clients that asked for the whole.
  if (status == 304 || status == 206 || method == "HEAD") ttl.reset();

  // A body that is not held in full has no bytes to store yet. The fill then has no lifetime but
  // still carries the status, so the caller can settle its ticket.
  if (!ttl || !response.body.is_full()) {
    return {store::fill::Response{std::nullopt, {}, nullptr, status}, std::move(response)};
  }
  // Copies the bytes, since the response moved out beside the fill still needs its own body.
  auto body = std::make_shared<const std::string>(response.body.full_bytes());
  return {store::fill::Response{ttl, std::move(pairs), std::move(body), status},
          std::move(response)};
}

// Returns a response when the store has one ready. An empty FirstAnswer means that the method is
// not cached; a filled one may hold a ticket and has to be passed on to `continue_with_cache`.
std::variant<Response, FirstAnswer> open_with_cache(const CacheRequest& request) {
  const CachePolicy& policy = request.decision.policy;
  if (!morv_engine::cache::method_allowed(request.method, policy.methods)) return FirstAnswer{};
  store::Serve answer = request.store->open(request.decision.key, now_ms(), 0, policy);
  if (auto* hit = std::get_if<store::serve::Hit>(&answer)) {
    return cached_response(hit->response, CacheStatus::Hit);
  }
  if (auto* stale = std::get_if<store::serve::Stale>(&answer)) {
    return cached_response(stale->response, stale->status);
  }
  return FirstAnswer(std::move(answer));
}

// A hit or a plain stale answer returns here without touching `fetch`. The fetch object is held by
// reference and must outlive this coroutine.
asio::awaitable<Response> serve_with_cache(CacheRequest request, CacheFetch& fetch) {
  std::variant<Response, FirstAnswer> first = open_with_cache(request);
  if (auto* ready = std::get_if<Response>(&first)) co_return std::move(*ready);
  Response out =
      co_await continue_with_cache(request, fetch, std::get<FirstAnswer>(std::move(first)));
  co_return out;
}

asio::awaitable<Response> continue_with_cache(CacheRequest request, CacheFetch& fetch,
                                              FirstAnswer first) {
  const CachePolicy& policy = request.decision.policy;
  // Forwards with no edits and leaves the cache status unset, as the store has no part in this
  // request.
  if (!first) {
    std::vector<HeaderEdit> no_revalidation;
    Forwarded plain = co_await fetch.forward(std::move(no_revalidation));
    co_return std::move(plain.response);
  }

  std::uint64_t waited = 0;
  std::optional<store::Ticket> ticket;
  FirstAnswer pending = std::move(first);
  // The first round uses the answer already obtained, and later rounds ask the store again. The
  // loop ends with a ticket in hand unless a stored answer returns first.
  while (!ticket) {
    store::Serve answer = pending
                              ? std::move(*pending)
                              : request.store->open(request.decision.key, now_ms(), waited, policy);
    // A moved-from optional still has a value, so without this the round after a wait would read
    // the spent answer again instead of asking the store.
    pending.reset();
    if (auto* hit = std::get_if<store::serve::Hit>(&answer)) {
      co_return cached_response(hit->response, CacheStatus::Hit);
    }
    if (auto* stale = std::get_if<store::serve::Stale>(&answer)) {
      co_return cached_response(stale->response, stale->status);
    }
    if (auto* wait = std::get_if<store::serve::Wait>(&answer)) {
      const auto executor = co_await asio::this_coro::executor;
      asio::steady_timer timer(executor, std::chrono::milliseconds(wait->ms));
      co_await timer.async_wait(asio::use_awaitable);
      // The store is told the total time waited: after two waits of 50 ms it has been asked with
      // 0, 50 and then 100. Saturating keeps a huge total from wrapping to a small one.
      waited = morv_ir::saturating_add(waited, wait->ms);
      continue;
    }
    if (auto* refresh = std::get_if<store::serve::StaleWhileRefresh>(&answer)) {
      // Read here, along with the validators for the fetch, because the ticket is moved into the
      // refresh below.
      const bool revalidating = refresh->ticket.validators.has_value();
      RefreshFetch job = fetch.detach(revalidation_headers(refresh->ticket.validators));
      RefreshFacts facts{std::string(request.method), policy, revalidating, request.authorization};
      const auto executor = co_await asio::this_coro::executor;
      // Runs on its own, so the client gets the stale answer without waiting for the upstream. The
      // store, ticket, fetch and facts are handed over as arguments.
      asio::co_spawn(executor,
                     run_refresh(request.store, std::move(refresh->ticket), std::move(job),
                                 std::move(facts), request.refresh_limit),
                     morv_core::task::logged(server_events(), "cache refresh"));
      co_return cached_response(refresh->response, refresh->status);
    }
    // Fetch is the one kind left; `std::get` would throw on any other.
    ticket.emplace(std::move(std::get<store::serve::Fetch>(answer).ticket));
  }

  // Taken before `finish` consumes the ticket, and needed to tell a 304 to these validators from
  // one to the client's own.
  const bool revalidating = ticket->validators.has_value();
  Forwarded forwarded = co_await fetch.forward(revalidation_headers(ticket->validators));
  auto [fill, response] = split_for_cache(std::move(forwarded), request.method, policy.methods,
                                          policy.valid, revalidating, request.authorization);
  store::Finished done =
      request.store->finish(std::move(*ticket), std::move(fill), policy, now_ms());
  // Only a fresh outcome sends the upstream's response. In the other two the stored answer
  // replaces it, with a status that tells whether it is stale or was revalidated.
  if (auto* fresh = std::get_if<store::finished::Fresh>(&done)) {
    co_return with_cache_status(std::move(response), fresh->status);
  }
  if (auto* stale = std::get_if<store::finished::Stale>(&done)) {
    co_return cached_response(stale->response, CacheStatus::Stale);
  }
  co_return cached_response(std::get<store::finished::Stored>(done).response,
                            CacheStatus::Revalidated);
}

}  // namespace morv_proxy::server::handlers
