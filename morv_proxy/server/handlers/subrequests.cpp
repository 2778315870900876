#include "morv_proxy/server/handlers/subrequests.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <utility>

#include "morv_core/event.hpp"
#include "morv_engine/http_syntax.hpp"
#include "morv_engine/upstream.hpp"
#include "morv_engine/uri.hpp"
#include "morv_proxy/fastcgi/serve.hpp"
#include "morv_proxy/http/events.hpp"
#include "morv_proxy/http/hop.hpp"
#include "morv_proxy/http/locals.hpp"
#include "morv_proxy/server/credentials.hpp"
#include "morv_proxy/server/handlers/dynamic.hpp"
#include "morv_proxy/upstream/exchange.hpp"
#include "morv_proxy/upstream/failover.hpp"
#include "morv_proxy/upstream/relay.hpp"
#include "morv_proxy/upstream/request_head.hpp"
#include "morv_proxy/upstream/tls_connect.hpp"

namespace morv_proxy::server::handlers {

using namespace morv_proxy::http;
using namespace morv_proxy::upstream;

namespace {

namespace phases = morv_engine::phases;
using phases::Task;

std::uint64_t now_unix_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// The upstream of a proxied subrequest and its shared state; none when a configured one or its
// slot is missing.
struct ConfiguredUpstream {
  const morv_ir::Upstream* upstream = nullptr;
  UpstreamStatePtr state;
};

ConfiguredUpstream configured(const Routing& routing, const phases::ProxyDestination& destination) {
  if (const auto* up = destination.get_if<phases::ProxyDestination::Upstream>()) {
    return {routing.config->find_upstream(up->upstream), routing.upstreams.by_ref(up->upstream)};
  }
  const auto& dynamic = std::get<phases::ProxyDestination::Dynamic>(destination.value);
  if (auto named = routing.upstream_named(dynamic.authority)) {
    return {named->first, std::move(named->second)};
  }
  return {};
}

}  // namespace

Authorizer::Authorizer(const Routing& routing, std::size_t listener,
                       const morv_ir::SocketAddr& client, phases::FileSystem& fs,
                       RuntimeState* state, std::string host)
    : routing_(&routing),
      listener_(listener),
      client_(client),
      fs_(&fs),
      state_(state),
      host_(std::move(host)) {}

Task<phases::AuthAnswer> Authorizer::auth_request(const phases::AuthCall& call,
                                                  const morv_engine::headers::HeaderMap& headers) {
  if (call.timeout_ms == 0) {
    phases::AuthAnswer answer = co_await run(call, headers);
    co_return answer;
  }
  using namespace boost::asio::experimental::awaitable_operators;
  const auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor);
  timer.expires_after(std::chrono::milliseconds(call.timeout_ms));
  // The subrequest is abandoned when the time is up: its connection closes with it.
  auto first = co_await (run(call, headers) ||
                         timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  co_return phases::AuthAnswer{.status = 504};
}

Task<phases::AuthAnswer> Authorizer::run(const phases::AuthCall& call,
                                         const morv_engine::headers::HeaderMap& headers) {
  const std::string_view uri = call.uri;
  const std::size_t question = uri.find('?');
  // The URI is rendered from variables that may hold client text ("/auth$uri"), so its path gets
  // the client path rules: decoded, dot segments resolved, never above the root.
  const std::optional<std::string> path = morv_engine::uri::normalize_request_path(
      uri.substr(0, question).empty() ? std::string_view("/") : uri.substr(0, question));
  if (!path) co_return phases::AuthAnswer{};
  phases::EngineRequest request;
  request.client = client_;
  request.method = call.method;
  request.path = *path;
  request.query =
      question == std::string_view::npos ? std::string_view() : uri.substr(question + 1);
  request.request_uri = uri;
  request.headers = &headers;
  request.host = host_;
  request.scheme = "http";
  request.protocol = "HTTP/1.1";
  request.start_ms = now_unix_ms();
  request.internal = true;
  request.named_location = call.location;

  NoAuthCreds creds;
  phases::NoLimits limits;
  phases::NoSubrequests nested;
  phases::Action verdict =
      co_await phases::handle(*routing_->config, request, *fs_, creds, limits, nested, listener_);

  const auto own = [](std::uint16_t status) {
    return phases::AuthAnswer{.status = status, .answered = true};
  };
  if (const auto* respond = verdict.get_if<phases::Respond>()) co_return own(respond->status);
  if (const auto* with = verdict.get_if<phases::WithStatus>()) co_return own(with->status);
  if (auto* fastcgi = verdict.get_if<phases::FastCgi>()) {
    const auto timeouts = fastcgi::serve::timeouts_from(fastcgi->limits.proxy_connect_timeout_secs,
                                                        fastcgi->limits.proxy_read_timeout_secs,
                                                        fastcgi->limits.proxy_send_timeout_secs);
    fastcgi::client::Diag diag = fastcgi::serve::tracing_diag();
    const std::span<const std::uint8_t> no_body;
    auto served = co_await fastcgi::serve::dispatch(
        fastcgi->params, fastcgi->header_changes, timeouts, routing_->config->upstreams,
        fastcgi->target, no_body, *fastcgi->hidden_headers, std::move(diag));
    // The response and its body task are dropped unread.
    if (!served) co_return phases::AuthAnswer{.status = served.error()};
    co_return own(served->status);
  }
  if (auto* proxy = verdict.get_if<phases::Proxy>()) {
    phases::AuthAnswer answer = co_await proxied(call, std::move(*proxy), headers);
    co_return answer;
  }
  // A file, a listing or a delay: nothing is read or waited for.
  co_return own(200);
}

Task<void> Authorizer::mirror(std::string_view uri,
                              const morv_engine::headers::HeaderMap& headers) {
  const phases::AuthCall call{.uri = uri};
  co_await run(call, headers);
}

namespace {

// The most of an answer's body that an authorisation subrequest keeps.
constexpr std::size_t kMaxKeptBody = 64 * 1024;

// The whole of a streamed body while it stays within `limit`; none past it or when it fails,
// and the body is dropped then, so that its producer stops.
Task<std::optional<std::string>> read_whole(Body& body, std::size_t limit) {
  std::string out;
  for (;;) {
    const Body::Frame frame = co_await body.next_frame();
    if (frame.kind == Body::Frame::Kind::End) co_return out;
    if (frame.kind == Body::Frame::Kind::Data && out.size() + frame.data.size() <= limit) {
      out.append(static_cast<const char*>(frame.data.data()), frame.data.size());
      continue;
    }
    body = Body::empty();
    co_return std::nullopt;
  }
}

// Reads a streamed body from its connection into its channel, and ends the body: as it came, or
// with the failure that cut it short.
Task<void> pump_all(BodyOutcome::Stream& stream, BodyTimeouts reads) {
  BodySender sender = std::move(stream.sender);
  auto done = co_await pump(stream.conn, stream.framing, stream.length, sender, reads);
  if (!done) {
    BodyItem failure = std::unexpected(done.error());
    co_await sender.send(std::move(failure));
  }
}

// The fields of an answer that may go on to a client: not those of its framing, its
// connection or the ones the server writes itself.
morv_ir::TextPairs kept_fields(const morv_ir::TextPairs& fields) {
  std::vector<std::string_view> connection;
  for (const auto& [name, value] : fields) {
    if (morv_engine::headers::iequals(name, "connection")) connection.push_back(value);
  }
  morv_ir::TextPairs out;
  for (const auto& [name, value] : fields) {
    if (morv_engine::http_syntax::stays_behind(name, connection) ||
        morv_engine::headers::iequals(name, "content-length") ||
        morv_engine::headers::iequals(name, "server") ||
        morv_engine::headers::iequals(name, "date")) {
      continue;
    }
    out.emplace_back(name, value);
  }
  return out;
}

}  // namespace

Task<phases::AuthAnswer> Authorizer::proxied(const phases::AuthCall& call, phases::Proxy verdict,
                                             const morv_engine::headers::HeaderMap& headers) {
  // Every failure to get an answer is the same to the engine: no answer.
  const phases::AuthAnswer none{};
  ConfiguredUpstream found = configured(*routing_, verdict.destination);
  // A one-request upstream lives as long as the subrequest, so that its balancer slot is
  // forgotten only once the attempt state is gone.
  std::optional<DynamicUpstream> dynamic;
  const auto* named = verdict.destination.get_if<phases::ProxyDestination::Dynamic>();
  if (found.upstream == nullptr && named != nullptr) {
    std::expected<DynamicUpstream, DynamicFailure> resolved = std::unexpected(DynamicFailure{
        502, fmt::format("no resolver defined to resolve {}", authority_host(named->authority))});
    if (state_) {
      resolved =
          co_await resolve_dynamic(*state_, named->authority, named->resolver, named->default_port,
                                   named->http2);
    }
    if (!resolved) {
      // The failure's own status is for a main request; a check that cannot run is a 500.
      if (!resolved.error().repeated) server_events().error(resolved.error().message);
      co_return none;
    }
    dynamic.emplace(std::move(*resolved));
    found = ConfiguredUpstream{&dynamic->upstream, dynamic->state};
  }
  if (found.upstream == nullptr || !found.state) co_return none;
  const morv_ir::Upstream& upstream = *found.upstream;

  // One endpoint, chosen as the failover loop chooses its first; the outcome is never recorded,
  // and dropping the attempt state only ends the endpoint's in-flight mark.
  const morv_ir::Limits& limits = verdict.limits;
  morv_engine::upstream::Attempts attempts(
      upstream.policy, found.state->health, limits.proxy_next_upstream,
      limits.proxy_next_upstream_timeout_ms, limits.proxy_next_upstream_tries, call.method,
      now_ms());
  std::optional<morv_engine::upstream::Pick> pick;
  {
    auto& selector = local<Selectors>().by_slot[found.state->slot];
    std::optional<std::string_view> hash_key;
    if (verdict.hash_key) hash_key = *verdict.hash_key;
    pick = attempts.next(selector, now_ms(), hash_key, verdict.client_ip);
  }
  if (!pick) co_return none;

  const std::string head = build_proxy_request({.method = call.method,
                                                .headers = headers,
                                                .uri = verdict.target,
                                                .edits = verdict.request_headers,
                                                .content_length = 0,
                                                .http11 = verdict.http_version_11,
                                                .host = upstream.name,
                                                .via = named != nullptr ? hop_via()
                                                                        : std::string_view()});
  const UpstreamTimeouts timeouts = UpstreamTimeouts::from_secs(
      limits.proxy_connect_timeout_secs, limits.proxy_send_timeout_secs,
      limits.proxy_read_timeout_secs, routing_->config->globals.client_body_timeout_secs);

  auto conn = co_await UpStream::connect(pick->addr, timeouts.connect);
  if (!conn) co_return none;
  if (verdict.tls) {
    const TlsIdentity identity = TlsIdentity::of(*verdict.tls, upstream.name);
    auto shaken = co_await tls_handshake(*conn, identity, *verdict.tls, timeouts.connect);
    if (!shaken) {
      server_events().warn("authorizer TLS handshake failed",
                           morv_core::event::kv("addr", pick->addr.to_string()));
      co_return none;
    }
  }
  ExchangeProgress progress;
  auto outcome = co_await exchange(std::move(*conn), timeouts, UpstreamBody(), head,
                                   call.method == "HEAD", &progress);
  // Only a service that gives no answer (closes before any byte, or stays silent past its time)
  // may be passed by; one that answers what cannot be read (a head too large or malformed, an
  // endless run of interim heads, a switch of protocols) has not granted anything, and the
  // client is told the gateway failed, whatever fail-open says.
  const phases::AuthAnswer unreadable{.status = 500, .answered = true};
  if (!outcome) {
    const morv_core::IoError& error = outcome.error();
    if (error.kind() == morv_core::ErrorKind::TimedOut ||
        (!progress.responded && error.kind() != morv_core::ErrorKind::InvalidData)) {
      co_return none;
    }
    server_events().warn("authorizer answer cannot be read",
                         morv_core::event::kv("addr", pick->addr.to_string()),
                         morv_core::event::kv("error", error.chain()));
    co_return unreadable;
  }
  if (std::holds_alternative<BodyOutcome::Upgrade>(outcome->value)) {
    server_events().warn("authorizer answer cannot be read",
                         morv_core::event::kv("addr", pick->addr.to_string()),
                         morv_core::event::kv("error", "switched protocols"));
    co_return unreadable;
  }
  Response& response = outcome->response();
  phases::AuthAnswer answer{.status = response.status, .answered = true};
  if (!call.keep_answer) co_return answer;
  answer.headers = kept_fields(response.headers);
  // A granting answer's body is never wanted; a refusing one's goes to the client.
  if (answer.status >= 200 && answer.status <= 299) co_return answer;
  std::optional<std::string> body;
  auto* stream = std::get_if<BodyOutcome::Stream>(&outcome->value);
  if (stream != nullptr && stream->framing == Framing::ContentLength &&
      stream->length > kMaxKeptBody) {
    // Announced too long to keep: nothing of it is waited for.
  } else if (stream != nullptr) {
    using namespace boost::asio::experimental::awaitable_operators;
    const BodyTimeouts reads{timeouts.read, {}};
    body = co_await (pump_all(*stream, reads) && read_whole(stream->response.body, kMaxKeptBody));
  } else if (response.body.full_bytes().size() <= kMaxKeptBody) {
    body = std::string(response.body.full_bytes());
  }
  // A refusal that cannot be relayed whole is not relayed in part: the client is told the
  // gateway failed, and is never let through.
  if (!body) co_return unreadable;
  answer.body = std::move(*body);
  // The response and the connection are dropped: nothing goes to the pool.
  co_return answer;
}

}  // namespace morv_proxy::server::handlers
