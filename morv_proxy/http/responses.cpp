/*
 * Builds the gateway's own HTTP answers and translates between HTTP and gRPC conventions.
 * finish_ready takes a verdict through typing and the conditional request check, then through
 * substitution and gzip when filters are set, and ends in build. build has finish_head check the
 * fields and add the server's own lines, and falls back to a bare 500 when the head cannot be
 * sent. The state shared by these functions is the PUBLISH_VERSION flag, which signature reads
 * each time it is called.
 */
#include "morv_proxy/http/responses.hpp"

#include <algorithm>
#include <atomic>

#include "morv_ir/text.hpp"
#include "morv_ir/version.hpp"

namespace morv_proxy::http {

using morv_engine::headers::iequals;
using morv_engine::headers::is_field_name;
using morv_engine::headers::is_field_value;
namespace response = morv_engine::response;

namespace {

// Relaxed access is enough because the flag guards no other data; a reader just sees the old or
// the new value.
std::atomic<bool> PUBLISH_VERSION{true};

using morv_ir::decimal;

// The fallback of build itself, so it is made directly and carries no headers.
Response bare_500() {
  Response r;
  r.status = 500;
  return r;
}

}  // namespace

// Gives the first match. The view points into `headers` and is invalid once that field is changed
// or removed.
std::optional<std::string_view> Response::header(std::string_view name) const noexcept {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

void Response::set_header(std::string_view name, std::string value) {
  // Every field of that name goes, and the new one lands at the end of the list. `name` must not
  // be a view into this response's own headers, as it is copied only after the removal.
  remove_header(name);
  headers.emplace_back(std::string(name), std::move(value));
}

void Response::remove_header(std::string_view name) {
  std::erase_if(headers, [name](const auto& h) { return iequals(h.first, name); });
}

std::string_view signature() noexcept {
  // Built once and kept for the life of the program, so the returned view stays valid even when
  // the flag changes.
  static const std::string published = "morv/" + std::string(morv_ir::version());
  return PUBLISH_VERSION.load(std::memory_order_relaxed) ? std::string_view(published) : "morv";
}

void set_signature(bool publish_version) noexcept {
  PUBLISH_VERSION.store(publish_version, std::memory_order_relaxed);
}

namespace {

// The checks and the server's own lines of `build` on a head whose body has `body_size` bytes;
// false for a head that cannot go on the wire.
bool finish_head(response::HeaderList& headers, std::size_t body_size, std::size_t trusted) {
  bool has_length = false;
  // `trusted` counts fields at the end of the list that skip the checks: of 5 fields with 2
  // trusted, the first 3 are checked. std::min keeps a larger count from wrapping below zero. The
  // trusted ones are not searched for content-length either, so a caller must not put one there.
  const std::size_t checked = headers.size() - std::min(trusted, headers.size());
  for (std::size_t i = 0; i < checked; ++i) {
    const auto& [name, value] = headers[i];
    // One bad field refuses the whole head, before the list has been changed.
    if (!is_field_name(name) || !is_field_value(value)) return false;
    if (iequals(name, "content-length")) has_length = true;
  }
  // The length line is the server's own: a listed one could disagree with the body and break the
  // framing of the connection.
  if (has_length) {
    std::erase_if(headers, [](const auto& h) { return iequals(h.first, "content-length"); });
  }
  // A caller that left room for the two lines below pays no allocation here.
  headers.reserve(headers.size() + 2);
  // A listed `server` stays and the server's own follows it, as on streamed and ranged answers.
  headers.emplace_back("server", std::string(signature()));
  headers.emplace_back("content-length", decimal(body_size));
  return true;
}

}  // namespace

Response build(response::BufferedResponse ready, std::size_t trusted) {
  // A status line has room for exactly three digits.
  if (ready.status < 100 || ready.status > 999) return bare_500();
  // The body's size is taken here, before the body is moved out below.
  if (!finish_head(ready.headers, ready.body.size(), trusted)) return bare_500();
  Response out;
  out.status = ready.status;
  // The list is taken over, not copied.
  out.headers = std::move(ready.headers);
  out.body = Body::full(std::move(ready.body));
  return out;
}

Response build(response::Reply ready) {
  // A reply without a shared body goes through the other overload, with an empty string when it
  // has no body at all.
  if (!ready.shared_body) {
    return build(response::BufferedResponse{std::move(ready.headers),
                                            ready.body ? std::move(*ready.body) : std::string(),
                                            ready.status});
  }
  // A shared body goes out as it is kept, without a copy.
  if (ready.status < 100 || ready.status > 999) return bare_500();
  // With 0 trusted fields the whole list is checked.
  if (!finish_head(ready.headers, ready.shared_body->size(), 0)) return bare_500();
  Response out;
  out.status = ready.status;
  out.headers = std::move(ready.headers);
  out.body = Body::full(std::move(ready.shared_body));
  return out;
}

Response build_status(std::uint16_t status, const response::Presentation& p) {
  Response out = build(response::respond(status, {}, std::nullopt, std::nullopt, p));
  out.own_answer = true;
  return out;
}

bool is_grpc_type(std::string_view type) noexcept {
  constexpr std::string_view kGrpc = "application/grpc";
  if (type.size() < kGrpc.size() || !iequals(type.substr(0, kGrpc.size()), kGrpc)) return false;
  // The prefix must be the full type or be followed by a suffix or parameter:
  // "application/grpc+proto" matches, while "application/grpc-web" does not.
  return type.size() == kGrpc.size() || type[kGrpc.size()] == '+' || type[kGrpc.size()] == ';';
}

bool is_grpc(const morv_engine::headers::HeaderMap& headers) noexcept {
  const auto type = headers.get("content-type");
  return type && is_grpc_type(*type);
}

std::optional<std::chrono::nanoseconds> grpc_timeout(std::string_view value) noexcept {
  // One to eight digits and a unit letter. Eight digits also keep `n` at 99999999 or less, so the
  // sum below cannot overflow.
  if (value.size() < 2 || value.size() > 9) return std::nullopt;
  std::int64_t n = 0;
  for (const char c : value.substr(0, value.size() - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  using namespace std::chrono;
  // Eight digits of hours are more than a nanosecond count holds: longer times are a century.
  static constexpr hours kCentury{100LL * 365 * 24};
  // The comparison comes before the conversion: 99999999 hours would be about 3.6e20 nanoseconds,
  // past the 9.2e18 a signed 64-bit count holds. The cap of 876000 hours is about 3.2e18 and fits.
  const auto capped = [](auto d) {
    return d >= kCentury ? duration_cast<nanoseconds>(kCentury) : duration_cast<nanoseconds>(d);
  };
  switch (value.back()) {
    case 'H':
      return capped(hours(n));
    case 'M':
      return capped(minutes(n));
    case 'S':
      return capped(seconds(n));
    // No cap is needed from here down: 99999999 milliseconds are under 28 hours. Case matters, as
    // 'M' is minutes and 'm' milliseconds.
    case 'm':
      return duration_cast<nanoseconds>(milliseconds(n));
    case 'u':
      return duration_cast<nanoseconds>(microseconds(n));
    case 'n':
      return nanoseconds(n);
    default:
      return std::nullopt;
  }
}

// For failed answers only: any status not listed, 200 included, comes out as 2.
std::uint16_t grpc_status_of(std::uint16_t http_status) noexcept {
  switch (http_status) {
    case 400:
      return 13;  // INTERNAL
    case 401:
      return 16;  // UNAUTHENTICATED
    case 403:
      return 7;  // PERMISSION_DENIED
    case 404:
      return 12;  // UNIMPLEMENTED
    case 408:
    case 504:
      return 4;  // DEADLINE_EXCEEDED
    // The gateway answers 429 only for a rate limit: a quota, which clients must not retry at
    // once as they would an UNAVAILABLE.
    case 413:
    case 429:
      return 8;  // RESOURCE_EXHAUSTED
    case 500:
    case 502:
    case 503:
      return 14;  // UNAVAILABLE
    default:
      return 2;  // UNKNOWN
  }
}

void to_grpc_error(Response& response) {
  // Saved first because the status is overwritten below: a gRPC client expects HTTP 200 and reads
  // the outcome from grpc-status. A 504 becomes grpc-status 4 with a message starting "gateway
  // answered HTTP 504".
  const std::uint16_t status = response.status;
  // The message is plain printable ASCII without "%", which gRPC sends as it is.
  std::string message = "gateway answered HTTP " + decimal(status);
  if (const std::string_view reason = response::reason_phrase(status); !reason.empty()) {
    message.append(" ").append(reason);
  }
  response.status = 200;
  // The old fields described the body that is being dropped, so none of them are kept.
  response.headers.clear();
  response.headers.emplace_back("content-type", "application/grpc");
  response.headers.emplace_back("grpc-status", decimal(grpc_status_of(status)));
  response.headers.emplace_back("grpc-message", std::move(message));
  response.headers.emplace_back("server", std::string(signature()));
  response.headers.emplace_back("content-length", "0");
  response.body = Body::empty();
}

Response bad_request(std::string_view message) {
  Response out;
  out.status = 400;
  out.headers.emplace_back("content-type", "text/html");
  out.headers.emplace_back("server", std::string(signature()));
  out.body = Body::full(response::error_page_with_reason(400, message, signature()));
  out.own_answer = true;
  return out;
}

std::optional<std::string_view> visible_header(const morv_engine::headers::HeaderMap& headers,
                                               std::string_view name) noexcept {
  const auto value = headers.get(name);
  // A value that fails visible_ascii counts as no header at all, so callers have a single case to
  // handle.
  if (!value || !morv_engine::headers::visible_ascii(*value)) return std::nullopt;
  return value;
}

morv_engine::gzip::GzipRequestFacts gzip_facts(const morv_engine::headers::HeaderMap& headers,
                                               bool http11,
                                               std::optional<std::string_view> accept_encoding) {
  morv_engine::gzip::GzipRequestFacts facts;
  facts.accept_encoding = accept_encoding;
  facts.user_agent = visible_header(headers, "user-agent");
  facts.http11 = http11;
  // For these two only their presence counts, not their value.
  facts.via = headers.contains("via");
  facts.authorization = headers.contains("authorization");
  return facts;
}

void final_status(Response& r, std::optional<std::uint16_t> status_override) {
  // Redirects, 304 and 206 keep their status, since their other fields only make sense with it.
  if ((r.status >= 300 && r.status <= 399) || r.status == 206) return;
  if (!status_override || *status_override < 100 || *status_override > 999) return;
  const std::uint16_t s = *status_override;
  r.status = s;
  // An override of 404 on a 200 removes both fields, which described the original content; an
  // override of 201 keeps them.
  if (s >= 300 && s <= 599) {
    r.remove_header("last-modified");
    r.remove_header("accept-ranges");
  }
  if (!response::keep_added_headers(s)) {
    std::erase_if(r.headers, [](const auto& h) { return !response::is_protocol_header(h.first); });
  }
}

Response finish_ready(morv_engine::phases::Respond&& verdict, const ReadyRequest& request,
                      const response::Presentation& presentation,
                      std::optional<std::uint16_t> status_override) {
  // The verdict's type settings stand in for the presentation's, which is not copied for them.
  const response::Typing typing{*verdict.default_type, verdict.types.get(), request.path,
                                verdict.headers_always};
  // Only the members moved here are given up. The type settings that `typing` was made from and
  // the filters used further down stay in the verdict. default_type must hold a value, as it was
  // dereferenced without a test.
  response::Reply ready = response::respond_typed(
      verdict.status, std::move(verdict.headers), std::move(verdict.body),
      std::move(verdict.shared_body), std::move(verdict.location), presentation, typing);

  if (ready.status == 200) {
    // A view of the first etag in ready.headers, so it may be used only until that list is
    // changed.
    std::optional<std::string_view> tag;
    for (const auto& [name, value] : ready.headers) {
      if (iequals(name, "etag")) {
        tag = value;
        break;
      }
    }
    if (response::none_match_satisfied(visible_header(request.headers, "if-none-match"),
                                       visible_header(request.headers, "if-modified-since"), tag)) {
      ready.status = 304;
      // A 304 has no body, so both forms of it are dropped, and content-type with them.
      ready.body.reset();
      ready.shared_body.reset();
      std::erase_if(ready.headers, [](const auto& h) { return iequals(h.first, "content-type"); });
      Response out = build(std::move(ready));
      final_status(out, status_override);
      return out;
    }
  }

  // Leaving here without filters lets a shared body go out uncopied.
  if (verdict.filters.empty()) return build(std::move(ready));
  // The filters rewrite a body of their own.
  std::string body;
  if (ready.shared_body) {
    // Copied, not moved: other holders of the shared body must not see the filters' changes.
    body = *ready.shared_body;
  } else if (ready.body) {
    body = std::move(*ready.body);
  }
  response::BufferedResponse buffered{std::move(ready.headers), std::move(body), ready.status};
  // Substitution comes before gzip because it could not find its text in compressed bytes.
  buffered = response::maybe_sub(std::move(buffered), verdict.filters);
  buffered =
      response::maybe_gzip(std::move(buffered), verdict.filters,
                           gzip_facts(request.headers, request.http11, request.accept_encoding));
  // build comes last so that content-length is counted on the body as the filters left it.
  return build(std::move(buffered));
}

}  // namespace morv_proxy::http
