#include "morv_proxy/server/pipeline/proxy.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <variant>

#include "morv_core/duration.hpp"
#include "morv_core/pooled_frame.hpp"
#include "morv_engine/headers.hpp"
#include "morv_engine/retry.hpp"
#include "morv_engine/uri.hpp"
#include "morv_proxy/http/hop.hpp"
#include "morv_proxy/http/passed_headers.hpp"
#include "morv_proxy/http/request_body.hpp"
#include "morv_proxy/local_content/files.hpp"
#include "morv_proxy/server/handlers/cache.hpp"
#include "morv_proxy/server/handlers/cache_proxy.hpp"
#include "morv_proxy/server/handlers/dynamic.hpp"
#include "morv_proxy/server/handlers/mirror.hpp"
#include "morv_proxy/upstream/failover.hpp"
#include "morv_proxy/upstream/request_head.hpp"

namespace morv_proxy::server::pipeline {

using namespace morv_proxy::http;
using namespace morv_proxy::upstream;

using handlers::CacheRequest;
using handlers::DynamicFailure;
using handlers::DynamicUpstream;
using handlers::FirstAnswer;
using handlers::MirrorSource;
using handlers::ProxyCacheFetch;
using handlers::ProxyFetchInputs;
using handlers::continue_with_cache;
using handlers::open_with_cache;
using handlers::refresh_limit;
using handlers::resolve_dynamic;
using handlers::start_mirrors;
using handlers::uses_cache;

namespace {

namespace asio = boost::asio;
namespace phases = morv_engine::phases;
namespace response = morv_engine::response;
using morv_engine::headers::iequals;
using morv_engine::headers::is_field_name;
using morv_engine::headers::is_field_value;

std::uint64_t unix_ms() noexcept {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

struct WholeFile {
  std::string bytes;
  std::int64_t mtime = 0;
};

// The file named by an internal redirect, read whole.
std::optional<WholeFile> read_whole(const std::string& path) {
  const morv_core::OwnedFd file = local_content::open_nonblocking(path.c_str());
  if (!file) return std::nullopt;
  const int fd = file.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  WholeFile out;
  out.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return out;
    out.bytes.append(buf, static_cast<std::size_t>(n));
  }
}

// The upstream of a verdict: its configuration and shared state.
struct Chosen {
  const morv_ir::Upstream* upstream = nullptr;
  UpstreamStatePtr state;
};

// Finds the upstream, or answers why there is none.
std::variant<Chosen, Response> choose_upstream(const ProxyEnv& env,
                                               const phases::ProxyDestination& destination,
                                               const response::Presentation& p) {
  const Routing& routing = env.routing;
  if (const auto* by_ref = destination.get_if<phases::ProxyDestination::Upstream>()) {
    const auto& list = routing.config->upstreams;
    const auto it = std::ranges::find_if(
        list, [&](const morv_ir::Upstream& u) { return u.id == by_ref->upstream.id; });
    UpstreamStatePtr state = routing.upstreams.by_ref(by_ref->upstream);
    if (it == list.end() || !state) return build_status(500, p);
    return Chosen{&*it, std::move(state)};
  }
  const auto& dynamic = *destination.get_if<phases::ProxyDestination::Dynamic>();
  if (auto named = routing.upstream_named(dynamic.authority)) {
    return Chosen{named->first, std::move(named->second)};
  }
  // Resolved at request time by the caller.
  return Chosen{};
}

}  // namespace

void finish_proxied(Response& out, const phases::Proxy& verdict,
                    const response::Presentation& presentation) {
  remove_hidden(out.headers, *verdict.hidden_headers);
  if (!verdict.proxy_redirects->empty()) {
    response::HeaderList pairs;
    for (const auto& [name, value] : out.headers) {
      if (!morv_engine::http_syntax::visible_ascii(value)) continue;
      if (iequals(name, "location")) {
        pairs.emplace_back("location", value);
      } else if (iequals(name, "refresh")) {
        pairs.emplace_back("refresh", value);
      }
    }
    if (!pairs.empty()) {
      response::rewrite_proxy_redirects(pairs, *verdict.proxy_redirects, presentation);
      for (auto& [name, value] : pairs) {
        if (!is_field_name(name) || !is_field_value(value)) continue;
        out.set_header(name, std::move(value));
      }
    }
  }
  apply_changes(out, verdict.header_changes);
}

namespace {

asio::awaitable<Response> ready(Response response) { co_return response; }

// An answer of the hand-off with the request's final status.
Response finished(Response response, const ProxiedRequest& in) {
  final_status(response, in.status_override);
  return response;
}

// Hands the answer to an X-Accel-Redirect target back instead of finishing it; nothing of the
// upstream's answer reaches the client then, the attempts behind it included. An answer taken as
// it is keeps the field and is finished like any other.
std::optional<std::string> finish_or_redirect(Response& out, const phases::Proxy& verdict,
                                              const response::Presentation& p) {
  if (const auto redirect = verdict.answer_as_is ? std::nullopt : out.header("x-accel-redirect");
      redirect && morv_engine::http_syntax::visible_ascii(*redirect)) {
    std::string value(*redirect);
    out = Response{};
    return value;
  }
  finish_proxied(out, verdict, p);
  return std::nullopt;
}

// How long an exchange with an HTTP/2 backend (a gRPC call above all) may stay quiet when
// neither the location nor the call bounds it: streams that carry a message now and then, such as
// subscriptions and watches, are not cut between their messages.
constexpr std::chrono::hours kDefaultStreamIdle{1};

// The end a gRPC call's deadline sets, if the request is a gRPC call that has one.
std::optional<std::chrono::steady_clock::time_point> call_deadline(const Request& request) {
  if (request.headers == nullptr) return std::nullopt;
  const auto field = request.headers->get("grpc-timeout");
  if (!field || !is_grpc(*request.headers)) return std::nullopt;
  const auto timeout = grpc_timeout(*field);
  if (!timeout) return std::nullopt;
  return std::chrono::steady_clock::now() + std::min<Duration>(*timeout, morv_core::kLongestPeriod);
}

// The periods of the location; its request deadline starts now, as the request is handed to
// the backend moments after its head arrived. A gRPC call with a deadline is bounded by it
// rather than by an idle limit; any other stream by the location's idle limit. The rule's own
// timeouts, when it has them, bound each wait all the same.
UpstreamTimeouts timeouts_of(const ProxyEnv& env, const morv_ir::Limits& limits,
                             const Request& request) {
  UpstreamTimeouts t = UpstreamTimeouts::from_secs(
      limits.proxy_connect_timeout_secs, limits.proxy_send_timeout_secs,
      limits.proxy_read_timeout_secs, env.routing.config->globals.client_body_timeout_secs);
  Duration bound = morv_core::kLongestPeriod;
  if (limits.proxy_timeout_ms != 0) {
    t.connect = t.send = t.read = bound = std::chrono::milliseconds(limits.proxy_timeout_ms);
  }
  t.deadline = RequestDeadline::after_ms(limits.request_timeout_ms);
  const Duration idle = limits.stream_idle_ms != 0
                            ? Duration(std::chrono::milliseconds(limits.stream_idle_ms))
                            : Duration(kDefaultStreamIdle);
  if (const auto call = call_deadline(request)) {
    if (!t.deadline.at || *call < *t.deadline.at) t.deadline.at = *call;
    t.stream = bound;
  } else {
    t.stream = std::min(idle, bound);
  }
  if (limits.stream_idle_ms != 0) t.body = std::min(idle, bound);
  return t;
}

// The status of a request whose body could not be collected: 504 once the request's own
// deadline has passed, whoever was slow.
std::uint16_t collect_status(const UpstreamTimeouts& timeouts, CollectError error) {
  return timeouts.deadline.passed() ? 504 : status_of(error);
}

// The client's TE fields name trailers (a gRPC client's do).
bool accepts_trailers(const Request& request) {
  if (!request.headers) return false;
  return std::ranges::any_of(request.headers->get_all("te"), [](std::string_view value) {
    return morv_engine::http_syntax::has_element(value, "trailers");
  });
}

const morv_engine::headers::HeaderMap& headers_of(const Request& request) {
  static const morv_engine::headers::HeaderMap empty;
  return request.headers ? *request.headers : empty;
}

}  // namespace
}  // namespace morv_proxy::server::pipeline

// The frame of every plain forward comes from the thread's free list: it is larger than Asio
// recycles.
template <>
struct std::coroutine_traits<
    boost::asio::awaitable<morv_proxy::http::Response>, morv_proxy::server::pipeline::ProxyEnv,
    morv_proxy::server::pipeline::ProxiedRequest, const morv_engine::phases::Proxy&,
    morv_proxy::server::pipeline::Chosen, morv_proxy::http::UpstreamBody,
    morv_proxy::upstream::UpstreamTimeouts> {
  using promise_type = morv_core::PooledFrame<morv_proxy::http::Response>;
};

namespace morv_proxy::server::pipeline {
namespace {

// The request goes to the upstream group through the failover loop; the answer is finished for
// the client. Most proxied requests take only this coroutine of the hand-off, whose frame keeps
// the environment and the request.
asio::awaitable<Response> forward_to(ProxyEnv env, ProxiedRequest in, const phases::Proxy& verdict,
                                     Chosen upstream, UpstreamBody body,
                                     UpstreamTimeouts timeouts) {
  Request& request = in.request;
  const ProxyRequestInput fields{
      .method = request.method,
      .headers = headers_of(request),
      .uri = verdict.target,
      .edits = verdict.request_headers,
      .content_length = body.framed_length(),
      .http11 = verdict.http_version_11,
      .host = upstream.upstream->name,
      .via = verdict.destination.get_if<phases::ProxyDestination::Dynamic>() != nullptr
                 ? hop_via()
                 : std::string_view(),
  };
  // An HTTP/2 upstream takes the request's parts as they are: its header block is built from
  // them, and the HTTP/1.1 text would be written only to be read back.
  const bool h2 = upstream.upstream->protocol == morv_ir::UpstreamProtocol::H2c;
  const std::string head = h2 ? std::string() : build_proxy_request(fields);
  const FailoverRequest failover{
      AttemptRequest{timeouts, head, *upstream.upstream, verdict.tls, upstream.state->slot,
                     request.method == "HEAD",
                     morv_engine::retry::method_is_idempotent(request.method), in.presentation,
                     env.diag, accepts_trailers(request), h2 ? &fields : nullptr},
      upstream.state->health,
      verdict.limits,
      request.method,
      verdict.hash_key ? std::optional<std::string_view>(*verdict.hash_key) : std::nullopt,
      verdict.client_ip};
  Forwarded forwarded;
  co_await proxy_with_failover(failover, std::move(body), request.upgrade, forwarded);
  if (auto target = finish_or_redirect(forwarded.response, verdict, in.presentation)) {
    forwarded.response = co_await serve_internal(env, in, *target);
  }
  // Finished where it lies: the response is moved once more, into the result.
  final_status(forwarded.response, in.status_override);
  co_return std::move(forwarded.response);
}

// A dynamic upstream, a request body to read first or the response cache: each of them needs
// more state than the plain forward.
asio::awaitable<Response> prepare_and_forward(ProxyEnv env, ProxiedRequest in,
                                              const phases::Proxy& verdict, Chosen upstream) {
  const response::Presentation& p = in.presentation;
  Request& request = in.request;
  // A one-request upstream lives as long as the request.
  std::optional<DynamicUpstream> dynamic;
  if (!upstream.upstream) {
    const auto& target = *verdict.destination.get_if<phases::ProxyDestination::Dynamic>();
    std::expected<DynamicUpstream, DynamicFailure> resolved = std::unexpected(
        DynamicFailure{502, fmt::format("no resolver defined to resolve {}", target.authority)});
    if (env.state) {
      resolved = co_await resolve_dynamic(*env.state, target.authority, target.resolver,
                                          target.default_port, target.http2);
    }
    if (!resolved) {
      if (!resolved.error().repeated) env.diag.diag(resolved.error().message);
      co_return finished(build_status(resolved.error().status, p), in);
    }
    dynamic.emplace(std::move(*resolved));
    upstream = Chosen{&dynamic->upstream, dynamic->state};
  }

  const morv_ir::Limits& limits = verdict.limits;
  const std::uint64_t limit = limits.client_max_body_size;
  const morv_engine::headers::HeaderMap& headers = headers_of(request);
  const std::optional<std::uint64_t> length = declared_length(headers);
  // Refused before a byte is read, whether or not the body would be passed on.
  if (limit != 0 && length && *length > limit) co_return finished(build_status(413, p), in);

  const UpstreamTimeouts timeouts = timeouts_of(env, limits, request);

  UpstreamBody body;
  // A request without a body goes on with the empty buffered one.
  if (verdict.pass_request_body && request.body != nullptr && !request.body->finished()) {
    RequestBody& incoming = *request.body;
    if (length && *length > kBufferedBodyMax) {
      body = UpstreamBody::streaming(incoming, length, Bytes{}, timeouts.deadline);
    } else if (!length && upstream.upstream->protocol == morv_ir::UpstreamProtocol::H2c &&
               verdict.mirrors.empty()) {
      // An HTTP/2 upstream takes the body as it comes while its answer streams back: a client
      // that sends a message and waits for the reply (a bidirectional gRPC call) would wait for
      // ever on a gateway that holds the body until it ends. Such a body is not sent twice.
      // A mirrored request is held as before: its copies need the whole body.
      body = UpstreamBody::streaming(incoming, length, Bytes{}, timeouts.deadline, limit);
    } else if (limit == 0 && !length && !verdict.http_version_11) {
      auto got = co_await collect_limited(incoming, kHttp10BodyMax, timeouts.client_body,
                                          timeouts.deadline);
      if (!got) co_return finished(build_status(collect_status(timeouts, got.error()), p), in);
      body = UpstreamBody::buffered(std::move(*got));
    } else if (limit == 0) {
      // Without a limit a body of unknown length is held only up to the buffered size; the rest
      // follows as a stream, so no client can make the server hold an unbounded body.
      auto got = co_await collect_up_to(incoming, kBufferedBodyMax, timeouts.client_body,
                                        timeouts.deadline);
      if (!got) co_return finished(build_status(collect_status(timeouts, got.error()), p), in);
      body = got->complete ? UpstreamBody::buffered(std::move(got->bytes))
                           : UpstreamBody::streaming(incoming, length, std::move(got->bytes),
                                                     timeouts.deadline);
    } else {
      auto got = co_await collect_limited(incoming, limit, timeouts.client_body, timeouts.deadline);
      if (!got) co_return finished(build_status(collect_status(timeouts, got.error()), p), in);
      body = UpstreamBody::buffered(std::move(*got));
    }
  }
  in.meter.body_bytes = body.len();
  if (!verdict.mirrors.empty() && env.shared_routing) {
    const auto executor = co_await asio::this_coro::executor;
    const MirrorSource source{env.shared_routing,       verdict, request.method, headers, body,
                              accepts_trailers(request)};
    start_mirrors(executor, source);
  }

  if (!(env.state && env.state->cache() && uses_cache(request.method, verdict.cache))) {
    co_return co_await forward_to(env, in, verdict, std::move(upstream), std::move(body), timeouts);
  }
  Response out;
  // Cached answers go through the same finishing steps below as fresh ones, so the hidden
  // and added headers of the location apply to them too.
  const CacheRequest cached{env.state->cache(), request.method, *verdict.cache,
                            headers.contains("authorization"), refresh_limit(timeouts, limits)};
  std::variant<Response, FirstAnswer> first = open_with_cache(cached);
  if (auto* answer = std::get_if<Response>(&first)) {
    out = std::move(*answer);
  } else {
    const ProxyFetchInputs inputs{headers,
                                  request.method,
                                  verdict,
                                  *upstream.upstream,
                                  *upstream.state,
                                  body,
                                  request.upgrade,
                                  timeouts,
                                  p,
                                  env.diag,
                                  env.shared_routing,
                                  env.state};
    ProxyCacheFetch fetch(inputs);
    out = co_await continue_with_cache(cached, fetch, std::get<FirstAnswer>(std::move(first)));
  }
  if (auto target = finish_or_redirect(out, verdict, p)) {
    out = co_await serve_internal(env, in, *target);
  }
  co_return finished(std::move(out), in);
}

}  // namespace

asio::awaitable<Response> proxy_hand_off(ProxyEnv env, const ProxiedRequest& in,
                                         const phases::Proxy& verdict) {
  // Not a coroutine: the common case goes straight to the forwarding coroutine, without a frame
  // of its own.
  const response::Presentation& p = in.presentation;
  Request& request = in.request;
  auto chosen = choose_upstream(env, verdict.destination, p);
  if (auto* answer = std::get_if<Response>(&chosen)) {
    Response refused = finished(std::move(*answer), in);
    return ready(std::move(refused));
  }
  Chosen upstream = std::get<Chosen>(std::move(chosen));
  const bool plain =
      upstream.upstream != nullptr &&
      !(verdict.pass_request_body && request.body != nullptr && !request.body->finished()) &&
      !(env.state && env.state->cache() && uses_cache(request.method, verdict.cache)) &&
      verdict.mirrors.empty();
  if (!plain) return prepare_and_forward(std::move(env), in, verdict, std::move(upstream));

  const morv_ir::Limits& limits = verdict.limits;
  const std::uint64_t limit = limits.client_max_body_size;
  const std::optional<std::uint64_t> length = declared_length(headers_of(request));
  // Refused before a byte is read, whether or not the body would be passed on.
  if (limit != 0 && length && *length > limit) {
    Response refused = finished(build_status(413, p), in);
    return ready(std::move(refused));
  }
  in.meter.body_bytes = 0;
  // Arguments are named: g++ 12 may destroy a temporary passed to a coroutine twice.
  UpstreamBody none;
  UpstreamTimeouts timeouts = timeouts_of(env, limits, request);
  return forward_to(std::move(env), in, verdict, std::move(upstream), std::move(none), timeouts);
}

asio::awaitable<Response> serve_internal(const ProxyEnv& env, const ProxiedRequest& in,
                                         std::string_view value) {
  const Request& request = in.request;
  response::Presentation p = in.presentation;
  p.default_type = "text/plain";
  p.types = morv_ir::empty_text_pairs();
  p.path.reset();
  p.server_name.clear();
  p.signature = std::string(signature());
  p.redirect = morv_ir::RedirectPolicy{true, true, false};

  const std::size_t mark = value.find('?');
  const std::string_view raw_path = value.substr(0, mark);
  const std::string_view query =
      mark == std::string_view::npos ? std::string_view() : value.substr(mark + 1);
  // The path chooses the location and the file alike: it must not select one location's rules
  // while its dot segments name a file under another.
  const std::optional<std::string> path = morv_engine::uri::normalize_request_path(raw_path);
  if (!path) {
    env.diag.diag(fmt::format("invalid X-Accel-Redirect path \"{}\"", raw_path));
    co_return build_status(500, p);
  }

  const morv_engine::headers::HeaderMap empty_headers;
  const morv_engine::headers::HeaderMap& headers =
      request.headers ? *request.headers : empty_headers;
  auto host = validate_client_host(headers, request.target, request.version);
  const std::string host_text = host ? std::move(*host) : std::string();
  phases::EngineRequest view;
  view.client = in.client;
  view.method = request.method;
  view.path = *path;
  view.query = query;
  view.request_uri = value;
  view.headers = &headers;
  view.host = host_text;
  view.scheme = in.scheme;
  view.protocol = proto_str(request.version);
  view.start_ms = unix_ms();
  view.internal = true;

  phases::NoSubrequests no_subrequests;
  phases::Action action = co_await phases::handle(*env.routing.config, view, env.fs, env.creds,
                                                  env.limits, no_subrequests, env.listener);

  if (auto* ready = action.get_if<phases::Respond>()) {
    if (ready->shared_body) ready->body = *ready->shared_body;
    co_return build(response::respond(ready->status, std::move(ready->headers),
                                      std::move(ready->body), std::move(ready->location), p));
  }
  auto* file = action.get_if<phases::StaticFile>();
  if (file == nullptr) co_return build_status(500, p);
  p.default_type = *file->default_type;
  p.types = file->types;
  // The file's extension chooses its content type, as for a file the client asked for.
  p.path = file->path;
  // Named before the call: a temporary lambda that owns its capture is destroyed twice by g++ 12.
  auto call = [path = file->path]() { return read_whole(path); };
  auto read = co_await env.file_io.run_sync(std::move(call));
  if (!read || !*read) co_return build_status(404, p);
  WholeFile whole = std::move(**read);
  response::BufferedResponse ready{std::move(file->headers), std::move(whole.bytes), 200};
  response::serve_file(ready.headers, p, whole.mtime, ready.body.size());
  co_return build(response::maybe_sub(std::move(ready), file->filters));
}

}  // namespace morv_proxy::server::pipeline
