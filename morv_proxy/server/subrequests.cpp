#include "morv_proxy/server/subrequests.hpp"

#include <fmt/format.h>

#include <chrono>
#include <expected>
#include <optional>
#include <utility>

#include "morv_core/event.hpp"
#include "morv_engine/upstream.hpp"
#include "morv_engine/uri.hpp"
#include "morv_proxy/fastcgi/serve.hpp"
#include "morv_proxy/http/events.hpp"
#include "morv_proxy/http/locals.hpp"
#include "morv_proxy/server/credentials.hpp"
#include "morv_proxy/server/dynamic.hpp"
#include "morv_proxy/upstream/exchange.hpp"
#include "morv_proxy/upstream/failover.hpp"
#include "morv_proxy/upstream/request_head.hpp"
#include "morv_proxy/upstream/tls_connect.hpp"

namespace morv_proxy::server {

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

Task<std::uint16_t> Authorizer::auth_request(std::string_view uri,
                                             const morv_engine::headers::HeaderMap& headers) {
  const std::size_t question = uri.find('?');
  // The URI is rendered from variables that may hold client text ("/auth$uri"), so its path gets
  // the client path rules: decoded, dot segments resolved, never above the root.
  const std::optional<std::string> path = morv_engine::uri::normalize_request_path(
      uri.substr(0, question).empty() ? std::string_view("/") : uri.substr(0, question));
  if (!path) co_return 500;
  phases::EngineRequest request;
  request.client = client_;
  request.method = "GET";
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

  NoAuthCreds creds;
  phases::NoLimits limits;
  phases::NoSubrequests nested;
  phases::Action verdict =
      co_await phases::handle(*routing_->config, request, *fs_, creds, limits, nested, listener_);

  if (const auto* respond = verdict.get_if<phases::Respond>()) co_return respond->status;
  if (const auto* with = verdict.get_if<phases::WithStatus>()) co_return with->status;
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
    co_return served ? served->status : served.error();
  }
  if (auto* proxy = verdict.get_if<phases::Proxy>()) {
    const std::uint16_t status = co_await proxied(std::move(*proxy), headers);
    co_return status;
  }
  // A file, a listing or a delay: nothing is read or waited for.
  co_return 200;
}

Task<void> Authorizer::mirror(std::string_view uri,
                              const morv_engine::headers::HeaderMap& headers) {
  co_await auth_request(uri, headers);
}

Task<std::uint16_t> Authorizer::proxied(phases::Proxy verdict,
                                        const morv_engine::headers::HeaderMap& headers) {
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
      co_return 500;
    }
    dynamic.emplace(std::move(*resolved));
    found = ConfiguredUpstream{&dynamic->upstream, dynamic->state};
  }
  if (found.upstream == nullptr || !found.state) co_return 500;
  const morv_ir::Upstream& upstream = *found.upstream;

  // One endpoint, chosen as the failover loop chooses its first; the outcome is never recorded,
  // and dropping the attempt state only ends the endpoint's in-flight mark.
  const morv_ir::Limits& limits = verdict.limits;
  morv_engine::upstream::Attempts attempts(
      upstream.policy, found.state->health, limits.proxy_next_upstream,
      limits.proxy_next_upstream_timeout_ms, limits.proxy_next_upstream_tries, "GET", now_ms());
  std::optional<morv_engine::upstream::Pick> pick;
  {
    auto& selector = local<Selectors>().by_slot[found.state->slot];
    std::optional<std::string_view> hash_key;
    if (verdict.hash_key) hash_key = *verdict.hash_key;
    pick = attempts.next(selector, now_ms(), hash_key, verdict.client_ip);
  }
  if (!pick) co_return 500;

  const std::string head = build_proxy_request({.method = "GET",
                                                .headers = headers,
                                                .uri = verdict.target,
                                                .edits = verdict.request_headers,
                                                .content_length = 0,
                                                .http11 = verdict.http_version_11,
                                                .host = upstream.name});
  const UpstreamTimeouts timeouts = UpstreamTimeouts::from_secs(
      limits.proxy_connect_timeout_secs, limits.proxy_send_timeout_secs,
      limits.proxy_read_timeout_secs, routing_->config->globals.client_body_timeout_secs);

  auto conn = co_await UpStream::connect(pick->addr, timeouts.connect);
  if (!conn) co_return 500;
  if (verdict.tls) {
    const TlsIdentity identity = TlsIdentity::of(*verdict.tls, upstream.name);
    auto shaken = co_await tls_handshake(*conn, identity, *verdict.tls, timeouts.connect);
    if (!shaken) {
      server_events().warn("authorizer TLS handshake failed",
                           morv_core::event::kv("addr", pick->addr.to_string()));
      co_return 500;
    }
  }
  auto outcome = co_await exchange(std::move(*conn), timeouts, UpstreamBody(), head, false);
  if (!outcome) co_return 500;
  if (std::holds_alternative<BodyOutcome::Upgrade>(outcome->value)) co_return 500;
  // The response, any unread body and the connection are dropped: nothing goes to the pool.
  co_return outcome->response().status;
}

}  // namespace morv_proxy::server
