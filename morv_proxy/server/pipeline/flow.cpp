#include "morv_proxy/server/pipeline/flow.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "morv_engine/prepared.hpp"
#include "morv_engine/router.hpp"
#include "morv_engine/uri.hpp"
#include "morv_proxy/fastcgi/serve.hpp"
#include "morv_proxy/http/events.hpp"
#include "morv_proxy/http/hop.hpp"
#include "morv_proxy/http/locals.hpp"
#include "morv_proxy/local_content/autoindex.hpp"
#include "morv_proxy/local_content/files.hpp"
#include "morv_proxy/server/credentials.hpp"
#include "morv_proxy/server/handlers/gzip_relay.hpp"
#include "morv_proxy/server/handlers/subrequests.hpp"
#include "morv_proxy/server/limits.hpp"
#include "morv_proxy/server/pipeline/proxy.hpp"
#include "morv_proxy/server/pipeline/request_run.hpp"
#include "morv_proxy/server/runtime.hpp"

namespace morv_proxy::server::pipeline {

using namespace morv_proxy::http;

using handlers::Authorizer;
using handlers::GzipClient;
using handlers::gzip_relayed;

namespace {

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD, one per offending byte.
// Whether every byte is below 0x80, eight at a time: a Host value almost always is, and is then
// valid UTF-8 without a decoding pass.
bool ascii_only(std::string_view bytes) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) return false;
  }
  for (; i < bytes.size(); ++i) {
    if (static_cast<unsigned char>(bytes[i]) >= 0x80) return false;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    std::size_t len = 0;
    if (b < 0x80) {
      len = 1;
    } else if (b >= 0xc2 && b <= 0xdf) {
      len = 2;
    } else if (b >= 0xe0 && b <= 0xef) {
      len = 3;
    } else if (b >= 0xf0 && b <= 0xf4) {
      len = 4;
    }
    if (len != 0 && i + len <= bytes.size() &&
        morv_engine::uri::is_valid_utf8(bytes.substr(i, len))) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

namespace phases = morv_engine::phases;

// The hand-offs, one per verdict kind. Each returns the handler's response before the
// final-status step, except where noted.
Response serve_ready(phases::Respond&& verdict, Flow& flow) {
  const ReadyRequest ready{flow.headers(), flow.http11(), flow.accept_encoding, flow.path};
  const std::vector<morv_ir::phase::HeaderOp>* ops = verdict.header_ops;
  Response out = finish_ready(std::move(verdict), ready, flow.presentation, flow.status_override);
  out.own_answer = true;
  // Removals act on the answer as made, so that they reach the fields the server adds itself
  // (its type and server fields), as on proxied answers.
  if (ops != nullptr) {
    for (const morv_ir::phase::HeaderOp& op : *ops) {
      if (const auto* remove = op.get_if<morv_ir::phase::HeaderOp::Remove>()) {
        out.remove_header(remove->name);
      }
    }
  }
  return out;
}

// Applies the final-status step itself.
Response serve_listing(phases::Autoindex&& verdict, Flow& flow) {
  const auto gzip = gzip_facts(flow.headers(), flow.http11(), flow.accept_encoding);
  return local_content::serve_autoindex(
      std::move(verdict), {flow.headers(), gzip, flow.presentation, flow.status_override});
}

boost::asio::awaitable<Response> answer_with(Response response) { co_return response; }

// A FastCGI verdict carried out and given its final status.
boost::asio::awaitable<Response> serve_fastcgi(phases::FastCgi& verdict, Flow& flow) {
  const fastcgi::serve::HandOff request{*flow.server->routing->config, flow.headers(),
                                        flow.request.body, flow.meter, flow.presentation};
  Response out = co_await fastcgi::serve::hand_off(verdict, request);
  final_status(out, flow.status_override);
  co_return out;
}

// A file verdict; the handler applies the final-status step itself, to the answers that take it.
boost::asio::awaitable<Response> serve_file(phases::StaticFile& file, Flow& flow) {
  const local_content::StaticRequest request{
      flow.server->file_io, flow.services.diag,   flow.headers(),
      flow.http11(),        flow.accept_encoding, flow.presentation,
      flow.status_override, flow.queue,           flow.request.version == HttpVersion::Http2};
  co_return co_await local_content::serve_static(std::move(file), request);
}

// The relayed answer compressed as the location's gzip filter allows.
boost::asio::awaitable<Response> compressed(boost::asio::awaitable<Response> answer,
                                            const phases::Proxy& verdict, Flow& flow) {
  Response out = co_await std::move(answer);
  if (flow.request.headers) {
    const auto executor = co_await boost::asio::this_coro::executor;
    const GzipClient client{flow.headers(), flow.request.method, flow.http11(),
                            flow.accept_encoding};
    gzip_relayed(out, *verdict.gzip, client, executor);
  }
  co_return out;
}

// A proxy verdict carried out, given its final status by the hand-off. Not a coroutine: the
// services live in the flow, as long as the forward; an X-Accel-Redirect runs the engine again
// with them.
boost::asio::awaitable<Response> serve_proxied(const phases::Proxy& verdict, Flow& flow) {
  const ProxyServer& server = *flow.server;
  FlowServices& s = flow.services;
  ProxyEnv env{*server.routing, s.diag,         s.fs,           s.creds,     s.limits,
               server.index,    server.file_io, server.routing, server.state};
  const ProxiedRequest in{flow.request, flow.client,       flow.scheme,
                          flow.meter,   flow.presentation, flow.status_override};
  boost::asio::awaitable<Response> answer = proxy_hand_off(std::move(env), in, verdict);
  if (verdict.gzip == nullptr) return answer;
  return compressed(std::move(answer), verdict, flow);
}

// The verdict left once the wrappers are off, carried out and given its final status. Not a
// coroutine: each kind of verdict has a coroutine of its own, whose frame holds only what that
// kind needs; one frame for all of them would hold the locals of every kind, too large for the
// allocator's recycling of frames.
boost::asio::awaitable<Response> dispatch(phases::Action& verdict, Flow& flow) {
  if (auto* respond = verdict.get_if<phases::Respond>()) {
    Response out = serve_ready(std::move(*respond), flow);
    final_status(out, flow.status_override);
    return answer_with(std::move(out));
  }
  if (auto* file = verdict.get_if<phases::StaticFile>()) return serve_file(*file, flow);
  if (auto* listing = verdict.get_if<phases::Autoindex>()) {
    Response out = serve_listing(std::move(*listing), flow);
    return answer_with(std::move(out));
  }
  if (auto* proxy = verdict.get_if<phases::Proxy>()) return serve_proxied(*proxy, flow);
  if (auto* fastcgi = verdict.get_if<phases::FastCgi>()) return serve_fastcgi(*fastcgi, flow);
  // A wrapper where none may stand (Delay inside WithStatus, or a wrapper inside itself): a
  // broken verdict, answered 500 whatever status the outer wrapper asked for.
  Response broken = build_status(500, flow.presentation);
  return answer_with(std::move(broken));
}

// The presentation every handler starts from.
// Written over the flow's presentation field by field: its strings keep their room, and no
// whole presentation is built to be moved in.
void set_base_presentation(Flow& flow, const morv_ir::IrConfig& config,
                           morv_ir::RedirectPolicy redirect) {
  morv_engine::response::Presentation& p = flow.presentation;
  p.default_type.assign("text/plain");
  const morv_ir::Listener* listener = config.find_listener(flow.server->index);
  if (!flow.host.empty()) {
    p.host.assign(flow.host);
  } else {
    p.host = listener != nullptr ? listener->addr.ip().to_string() : std::string("localhost");
  }
  p.server_name.clear();
  p.scheme.assign(flow.scheme);
  p.signature.assign(signature());
  // Any empty table serves; one is there unless something set a table.
  if (!p.types || !p.types->empty()) p.types = morv_ir::empty_text_pairs();
  p.path.reset();
  p.port = listener != nullptr ? listener->addr.port() : 0;
  p.redirect = redirect;
  p.added_headers_always = false;
}

// The verdict inside a WithStatus wrapper carried out under its status.
boost::asio::awaitable<Response> without_wrappers(phases::Action& verdict, Flow& flow) {
  if (auto* with = verdict.get_if<phases::WithStatus>()) {
    flow.status_override = with->status;
    std::unique_ptr<phases::Action> inner = std::move(with->inner);
    if (inner) verdict = std::move(*inner);
  }
  flow.error_override =
      flow.status_override && (*flow.status_override < 200 || *flow.status_override > 299);
  return dispatch(verdict, flow);
}

// A Delay verdict: the wait, then what it wraps.
boost::asio::awaitable<Response> delayed(phases::Action& verdict, Flow& flow) {
  auto* delay = verdict.get_if<phases::Delay>();
  const std::uint64_t ms = delay->ms;
  // Moved out first: the assignment destroys the wrapper that owns it.
  std::unique_ptr<phases::Action> inner = std::move(delay->inner);
  if (inner) verdict = std::move(*inner);
  if (ms != 0) {
    // Capped so that the deadline cannot overflow the clock.
    constexpr std::uint64_t kMaxMs = 1ULL << 50;
    const std::chrono::milliseconds wait(static_cast<std::int64_t>(std::min(ms, kMaxMs)));
    GenerationLocals* locals = generation_locals_if_any();
    const DelayWait* held = locals != nullptr ? &locals->get<DelayWait>() : nullptr;
    if (held != nullptr && held->wait) {
      co_await held->wait(wait);
    } else {
      const auto executor = co_await boost::asio::this_coro::executor;
      boost::asio::steady_timer timer(executor);
      timer.expires_after(wait);
      co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }
  co_return co_await without_wrappers(verdict, flow);
}

}  // namespace

void ScopedDiag::diag(std::string_view message) { server_.diag(scope_, message); }

FlowServices::FlowServices(const ProxyServer& server, const MatchedScope& scope) noexcept
    : diag(server, scope),
      fs(server.file_io),
      creds(server.credentials ? static_cast<phases::Credentials&>(*server.credentials) : no_creds),
      limits(server.limits ? static_cast<phases::RateLimiter&>(*server.limits) : no_limits) {}

std::string_view proto_str(HttpVersion version) noexcept {
  switch (version) {
    case HttpVersion::Http09:
      return "HTTP/0.9";
    case HttpVersion::Http10:
      return "HTTP/1.0";
    case HttpVersion::Http11:
      return "HTTP/1.1";
    case HttpVersion::Http2:
      return "HTTP/2.0";
    case HttpVersion::Http3:
      return "HTTP/3.0";
  }
  return "HTTP/1.1";
}

std::expected<std::string, std::string_view> validate_client_host(
    const morv_engine::headers::HeaderMap& headers, const http::http1::Target& target,
    HttpVersion version) {
  std::string host;
  // One pass finds the line and a second one.
  const morv_engine::headers::Header* line = nullptr;
  for (const morv_engine::headers::Header& h : headers) {
    if (!morv_ir::iequals(h.name, "host")) continue;
    if (line != nullptr) return std::unexpected("duplicate Host header");
    line = &h;
  }
  if (line != nullptr) {
    const std::string_view value = line->value;
    const bool utf8 = ascii_only(value) || morv_engine::uri::is_valid_utf8(value);
    auto valid = utf8 ? morv_engine::router::validate_host(value)
                      : morv_engine::router::validate_host(lossy_utf8(value));
    // An absolute-form target's authority has taken the place of the Host field's value: a bad
    // one is the target's fault.
    if (!valid) {
      return std::unexpected(target.form == http::http1::TargetForm::Absolute
                                 ? "invalid host in request target"
                                 : "invalid Host header");
    }
    host = std::move(*valid);
    // An HTTP/2 request's Host line is made from its authority: the same text is not checked
    // twice.
    if (utf8 && value == target.authority) return host;
  } else if (version == HttpVersion::Http11) {
    return std::unexpected("missing Host header");
  }
  if (!target.authority.empty()) {
    auto valid = morv_engine::router::validate_host(target.authority);
    if (!valid) return std::unexpected("invalid host in request target");
    return std::move(*valid);
  }
  return host;
}

std::optional<std::string_view> repeated_credentials(
    const morv_engine::headers::HeaderMap& headers) noexcept {
  bool authorization = false;
  bool proxy_authorization = false;
  for (const morv_engine::headers::Header& h : headers) {
    // The lengths tell the two names apart before any text is compared.
    if (h.name.size() == 13 && morv_ir::iequals(h.name, "authorization")) {
      if (authorization) return "duplicate Authorization header";
      authorization = true;
    } else if (h.name.size() == 19 && morv_ir::iequals(h.name, "proxy-authorization")) {
      if (proxy_authorization) return "duplicate Proxy-Authorization header";
      proxy_authorization = true;
    }
  }
  return std::nullopt;
}

morv_ir::RedirectPolicy policy(const morv_engine::phases::Action& action) noexcept {
  namespace phases = morv_engine::phases;
  if (const auto* r = action.get_if<phases::Respond>()) return r->redirect;
  if (const auto* d = action.get_if<phases::Delay>()) {
    return d->inner ? policy(*d->inner) : morv_ir::RedirectPolicy{true, true, false};
  }
  if (const auto* w = action.get_if<phases::WithStatus>()) {
    return w->inner ? policy(*w->inner) : morv_ir::RedirectPolicy{true, true, false};
  }
  return morv_ir::RedirectPolicy{true, true, false};
}

std::uint64_t request_head_len(std::string_view method, std::string_view target,
                               const morv_engine::headers::HeaderMap& headers) noexcept {
  std::uint64_t n = method.size() + 1 + target.size() + 1 + 8 + 2;
  for (const auto& h : headers) n += h.name.size() + 2 + h.value.size() + 2;
  return n + 2;
}

std::string_view request_target(const Request& request) noexcept {
  const std::string_view t = request.target.path_and_query;
  return t.empty() ? std::string_view("/") : t;
}

LogFacts LogFacts::capture(const Request& request, const morv_ir::SocketAddr& client) {
  LogFacts f;
  f.headers = *request.headers;
  f.method.assign(request.method);
  f.target.assign(request_target(request));
  if (auto host = validate_client_host(*request.headers, request.target, request.version)) {
    f.host = std::move(*host);
  }
  f.client = client;
  f.protocol = proto_str(request.version);
  f.head_len = request_head_len(f.method, f.target, f.headers);
  return f;
}

boost::asio::awaitable<Response> carry_out(morv_engine::phases::Action& verdict, Flow& flow) {
  // Not a coroutine: without a Delay the verdict goes straight to its handler's coroutine, and a
  // request allocates no frame for this step.
  set_base_presentation(flow, *flow.server->routing->config, policy(verdict));
  if (verdict.get_if<phases::Delay>() != nullptr) return delayed(verdict, flow);
  return without_wrappers(verdict, flow);
}

RequestRun::RequestRun(const std::shared_ptr<const ProxyServer>& server, Request& request,
                       const morv_ir::SocketAddr& client, std::string_view scheme,
                       MatchedScope& scope, const RequestMeter& meter,
                       const std::shared_ptr<sendfile::Queue>& queue)
    : flow{server, request, client, scheme, scope, meter, queue} {}

std::optional<Response> RequestRun::begin() {
  const std::shared_ptr<const ProxyServer>& server = flow.server;
  const Request& request = flow.request;
  const Routing& routing = *server->routing;
  const morv_ir::IrConfig& config = *routing.config;
  const morv_engine::headers::HeaderMap& headers = *request.headers;
  MatchedScope& scope = flow.scope;
  const RequestMeter& meter = flow.meter;
  flow.accept_encoding = visible_header(headers, "accept-encoding");
  flow.target = request_target(request);
  if (came_back(headers)) {
    // Sent on by this gateway to a name that leads back to it: served again it would be sent
    // on again, without end.
    server_events().warn("request loop: a backend named at request time is this gateway");
    morv_engine::response::Presentation page;
    page.signature = std::string(signature());
    return build_status(508, page);
  }

  auto host = validate_client_host(headers, request.target, request.version);
  if (!host) {
    if (routing.scoped_logs) {
      scope.server = morv_engine::router::select_server(config, server->index, "");
    }
    return bad_request(host.error());
  }
  flow.host = std::move(*host);
  if (const auto repeated = repeated_credentials(headers)) {
    if (routing.scoped_logs) {
      scope.server = morv_engine::router::select_server(config, server->index, flow.host);
    }
    return bad_request(*repeated);
  }
  if (routing.scoped_logs) {
    scope.server = morv_engine::router::select_server(config, server->index, flow.host);
  }

  auto path = morv_engine::uri::normalize_request_path(request.target.path);
  if (!path) return bad_request("invalid request path");
  flow.path = std::move(*path);
  flow.query = request.target.query;

  if (scope.server) {
    if (const auto* s = morv_engine::prepared::of(config).find(*scope.server)) {
      scope.location = morv_engine::router::select_location(*s, flow.path);
    }
  }

  phases::EngineRequest& view = view_;
  view.client = flow.client;
  view.method = request.method;
  view.path = flow.path;
  view.query = flow.query;
  view.request_uri = flow.target;
  view.headers = &headers;
  view.host = flow.host;
  view.scheme = flow.scheme;
  view.protocol = proto_str(request.version);
  view.start_ms = meter.start_ms;
  view.connection = meter.connection;
  view.connection_requests = meter.number;
  view.request_length = meter.head_bytes;
  // The location search above goes by the path alone, which rules with guards (host names,
  // headers, methods) never pass; the engine's own search says which location answered.
  view.located = scope.server ? &scope.location : nullptr;

  FlowServices& services = flow.services;
  Authorizer& subrequests = subrequests_.emplace(routing, server->index, flow.client, services.fs,
                                                 server->state.get(), flow.host);
  // Most requests need no host service inside the engine: their verdict comes from plain calls,
  // and only a run that must wait enters the engine's coroutine.
  started = phases::start(config, view, services.fs, services.creds, services.limits, subrequests,
                          server->index);
  return std::nullopt;
}

std::optional<Response> carry_out_ready(morv_engine::phases::Action& verdict, Flow& flow) {
  // The steps carry_out takes for a bare Respond verdict: no wrapper to remove, no status to
  // impose on the answer.
  auto* respond = verdict.get_if<phases::Respond>();
  if (respond == nullptr) return std::nullopt;
  set_base_presentation(flow, *flow.server->routing->config, policy(verdict));
  flow.error_override =
      flow.status_override && (*flow.status_override < 200 || *flow.status_override > 299);
  Response out = serve_ready(std::move(*respond), flow);
  final_status(out, flow.status_override);
  return out;
}

boost::asio::awaitable<Response> handle_request(const std::shared_ptr<const ProxyServer>& server,
                                                Request& request, const morv_ir::SocketAddr& client,
                                                std::string_view scheme, MatchedScope& scope,
                                                const RequestMeter& meter,
                                                const std::shared_ptr<sendfile::Queue>& queue) {
  RequestRun run(server, request, client, scheme, scope, meter, queue);
  if (auto refused = run.begin()) co_return std::move(*refused);
  if (!run.started.action) run.started.action = co_await phases::finish(*run.started.pending);
  co_return co_await carry_out(*run.started.action, run.flow);
}

}  // namespace morv_proxy::server::pipeline
