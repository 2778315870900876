#include "morv_proxy/server/pipeline/access_line.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <string>

#include "morv_engine/cache.hpp"
#include "morv_engine/headers.hpp"
#include "morv_engine/http_syntax.hpp"
#include "morv_engine/prepared.hpp"
#include "morv_engine/realip.hpp"
#include "morv_engine/response.hpp"
#include "morv_engine/rewrite.hpp"
#include "morv_engine/vars.hpp"
#include "morv_ir/arith.hpp"
#include "morv_proxy/http/locals.hpp"
#include "morv_proxy/server/runtime.hpp"
#include "morv_proxy/upstream/failover.hpp"

namespace morv_proxy::server::pipeline {

using namespace morv_proxy::http;
using namespace morv_proxy::upstream;

std::span<const morv_ir::AccessLog> effective_logs(const morv_ir::IrConfig& config,
                                                   const http::MatchedScope& scope) {
  // By the prepared indexes: a server may hold thousands of locations, and this runs for every
  // request.
  const morv_engine::prepared::PreparedServer* server =
      scope.server ? morv_engine::prepared::of(config).find(*scope.server) : nullptr;
  if (server == nullptr) return config.globals.access_logs;
  if (scope.location) {
    if (const morv_ir::Location* location = server->find_location(*scope.location)) {
      return location->access_logs;
    }
  }
  return server->server->access_logs;
}

namespace vars = morv_engine::vars;
using morv_engine::headers::iequals;
using morv_engine::headers::visible_ascii;

namespace {

// The line buffer of the generation thread: cleared for every line, its storage kept.
struct LogLine {
  std::string text;
};

// Whether the request asked to close the connection, read as the request parser reads it: then
// the connection wrote "connection: close" into a response that had no such field.
bool asks_close(const morv_engine::headers::HeaderMap& headers) noexcept {
  for (std::string_view value : headers.get_all("connection")) {
    if (morv_engine::http_syntax::has_element(value, "close")) return true;
  }
  return false;
}

// A single value with a leading plus sign, which the message syntax refuses but a response built
// here may carry: its digits are still the length the body was declared with.
std::optional<std::uint64_t> signed_length(std::string_view value) noexcept {
  if (!visible_ascii(value) || !value.starts_with('+')) return std::nullopt;
  const std::string_view digits = value.substr(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

std::string_view first_exact_name(const morv_ir::Server& server) {
  for (const auto& name : server.names) {
    if (const auto* exact = name.get_if<morv_ir::ServerName::Exact>()) return exact->name;
  }
  return {};
}

template <class Format>
std::optional<std::string> joined(const LoggedUpstreams& logged, Format&& format) {
  return vars::join_upstream_field(logged.groups, std::forward<Format>(format));
}

// Whether a line may read a response field named `name`: only the fields some variable reads are
// copied for a line.
bool read_by_a_line(const morv_ir::var::VarTable& table, std::string_view name) {
  for (const auto& kind : table.kinds()) {
    const auto* sent = kind.get_if<morv_ir::var::VarKind::SentHeader>();
    if (sent != nullptr && iequals(sent->name, name)) return true;
  }
  return false;
}

bool reads_sent_headers(const morv_ir::var::VarTable& table) {
  for (const auto& kind : table.kinds()) {
    if (kind.get_if<morv_ir::var::VarKind::SentHeader>()) return true;
  }
  return false;
}

// The request target as a log that shows the query so or not at all writes it.
std::string_view logged_target(std::string_view target, morv_ir::LogQuery query) noexcept {
  return query == morv_ir::LogQuery::Keep ? target : target.substr(0, target.find('?'));
}

}  // namespace

std::uint64_t logged_body_size(const Response& response) noexcept {
  // Every content-length field, read by the rules the parsers and the writer follow: a list of
  // one repeated number is that number.
  morv_engine::http_syntax::ContentLength length;
  bool any = false;
  for (const auto& [name, value] : response.headers) {
    if (!iequals(name, "content-length")) continue;
    if (!any) {
      any = true;
      if (const auto n = signed_length(value)) return *n;
    }
    if (!length.add(value)) return 0;
  }
  return length.value().value_or(0);
}

std::uint64_t response_head_len(const LogFacts& facts, const Response& response) noexcept {
  std::uint64_t n = facts.protocol.size() + 1 + 3 + 1 +
                    morv_engine::response::reason_phrase(response.status).size() + 2;
  bool has_date = false;
  bool has_connection = false;
  for (const auto& [name, value] : response.headers) {
    n = morv_ir::saturating_add(n, name.size() + 2 + value.size() + 2);
    if (iequals(name, "date")) has_date = true;
    if (iequals(name, "connection")) has_connection = true;
  }
  if (!has_date) n = morv_ir::saturating_add(n, 37);
  if (!has_connection) {
    if (asks_close(facts.headers)) n = morv_ir::saturating_add(n, 19);
  }
  return morv_ir::saturating_add(n, 2);
}

void log_access(const ProxyServer& server, const LogFacts& facts, const Response& response,
                std::chrono::steady_clock::duration elapsed, std::string_view scheme,
                const MatchedScope& scope, const RequestMeter& meter,
                const StreamedBody* streamed) {
  if (server.access_logs.is_empty()) return;
  const morv_ir::IrConfig& config = *server.routing->config;
  const std::span<const morv_ir::AccessLog> logs = effective_logs(config, scope);
  if (logs.empty()) return;

  vars::RequestState st;
  const std::uint64_t body = streamed ? streamed->bytes : logged_body_size(response);
  st.request_length = morv_ir::saturating_add(meter.head_bytes, meter.body_bytes);
  st.bytes_sent = morv_ir::saturating_add(response_head_len(facts, response), body);
  st.connection = meter.connection;
  st.connection_requests = meter.number;
  const std::string_view target = facts.target;
  const std::size_t question = target.find('?');
  st.uri.assign(target.substr(0, question));
  if (question != std::string_view::npos) st.args.assign(target.substr(question + 1));
  if (response.upstreams) {
    const LoggedUpstreams& up = *response.upstreams;
    st.upstream_addr = joined(up, [](const UpstreamAttempt& a) { return a.addr.to_string(); });
    st.upstream_status =
        joined(up, [](const UpstreamAttempt& a) { return std::to_string(a.status); });
    st.upstream_response_time =
        joined(up, [](const UpstreamAttempt& a) { return vars::format_ms(a.response_ms); });
    st.upstream_connect_time =
        joined(up, [](const UpstreamAttempt& a) { return render_upstream_time(a.connect_ms); });
    st.upstream_header_time =
        joined(up, [](const UpstreamAttempt& a) { return render_upstream_time(a.header_ms); });
  }
  // The client the request's run saw, not the peer that may only have relayed it.
  st.client = morv_engine::realip::client(config, server.index, facts.client, facts.headers);
  st.method = facts.method;
  st.request_uri = facts.target;
  st.headers = &facts.headers;
  st.host = facts.host;
  if (scope.server) {
    if (const morv_ir::Server* s = morv_engine::prepared::of(config).find_server(*scope.server)) {
      st.server_name = first_exact_name(*s);
    }
  }
  st.scheme = scheme;
  st.protocol = facts.protocol;
  st.body_bytes_sent = body;
  const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  st.request_time_ms = elapsed_ms > 0 ? static_cast<std::uint64_t>(elapsed_ms) : 0;
  if (response.cache_status)
    st.upstream_cache_status = morv_engine::cache::as_str(*response.cache_status);
  st.time_ms = static_cast<std::int64_t>(meter.start_ms);
  // The fields of the trailers count as sent fields: a gRPC answer's status comes in them.
  morv_engine::headers::HeaderMap sent;
  if (reads_sent_headers(config.vars)) {
    const auto take = [&](const auto& fields) {
      for (const auto& [name, value] : fields) {
        if (read_by_a_line(config.vars, name)) sent.append(name, value);
      }
    };
    take(response.headers);
    if (streamed && streamed->trailers) take(*streamed->trailers);
    st.sent_headers = &sent;
  }
  st.status = response.status;
  if (const morv_ir::Listener* listener = config.find_listener(server.index)) {
    st.server_addr = listener->addr.ip();
    st.server_port = listener->addr.port();
  } else {
    st.server_addr = morv_ir::IpAddr::v4(0, 0, 0, 0);
  }

  // One context serves every log that shows the query alike; most requests have one log.
  const morv_ir::LogQuery first = logs.front().query;
  const bool alike = std::ranges::all_of(
      logs, [first](const morv_ir::AccessLog& log) { return log.query == first; });
  std::optional<vars::VarContext> context;
  std::string& line = local<LogLine>().text;
  for (const morv_ir::AccessLog& log : logs) {
    if (!context || (!alike && context->state.request_uri != logged_target(target, log.query))) {
      vars::RequestState shown = alike ? std::move(st) : st;
      shown.request_uri = logged_target(target, log.query);
      if (log.query == morv_ir::LogQuery::Drop) shown.args.clear();
      context.emplace(morv_engine::prepared::var_context(config, std::move(shown)));
    }
    if (log.condition && !morv_engine::rewrite::eval(*log.condition, *context)) continue;
    context->render_log_into(log.format, log.escape, line);
    server.access_logs.write(log.path, line);
  }
}

}  // namespace morv_proxy::server::pipeline
