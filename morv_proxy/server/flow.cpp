/*
 * Turns a parsed request head into the facts that routing and the access log need: the validated
 * host, the protocol text, the head length and the start time. `LogFacts::capture` draws on the
 * other helpers here and copies what it takes from the request, so the facts can be kept after the
 * request has been handled. An invalid host is an error from `validate_client_host` but an empty
 * field in the captured facts.
 */
#include "morv_proxy/server/flow.hpp"

#include <chrono>

#include "morv_engine/router.hpp"
#include "morv_engine/uri.hpp"

namespace morv_proxy::server {

namespace {

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD, one per offending byte.
std::string lossy_utf8(std::string_view bytes) {
  // The reserved size is a lower bound, since a replaced byte grows to three: "a\xff" goes from
  // two bytes to four.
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
    // The lead byte only proposes a length; the slice must also fit and validate. E0 80 80
    // proposes three, fails, and then yields one replacement for each of its three bytes, because
    // the loop moves on by one byte after a failure.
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

}  // namespace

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
    const morv_engine::headers::HeaderMap& headers, const http1::Target& target,
    HttpVersion version) {
  std::string host;
  const std::size_t lines = headers.count("host");
  // Counted before any value is read, so two equal Host lines are refused as well, and this error
  // comes ahead of one in the target.
  if (lines >= 2) return std::unexpected("duplicate Host header");
  if (lines == 1) {
    const std::string_view value = *headers.get("host");
    auto valid = morv_engine::uri::is_valid_utf8(value)
                     ? morv_engine::router::validate_host(value)
                     : morv_engine::router::validate_host(lossy_utf8(value));
    if (!valid) return std::unexpected("invalid Host header");
    host = std::move(*valid);
  } else if (version == HttpVersion::Http11) {
    return std::unexpected("missing Host header");
  }
  // Reached only after the Host checks, so a host in the target neither excuses a bad Host header
  // nor stands in for one missing on HTTP/1.1.
  if (!target.authority.empty()) {
    auto valid = morv_engine::router::validate_host(target.authority);
    if (!valid) return std::unexpected("invalid host in request target");
    return std::move(*valid);
  }
  return host;
}

// Unwraps Delay and WithStatus recursively until it meets a Respond, whose own policy counts.
// Other verdicts, and a wrapper with nothing inside, get the default: absolute, with port, without
// server name.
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

RequestMeter RequestMeter::make(std::uint64_t connection, std::uint64_t number,
                                std::uint64_t head_bytes) {
  RequestMeter m;
  m.connection = connection;
  m.number = number;
  m.head_bytes = head_bytes;
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // time.
  m.start_ms = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
  return m;
}

std::uint64_t request_head_len(std::string_view method, std::string_view target,
                               const morv_engine::headers::HeaderMap& headers) noexcept {
  // Two spaces, eight bytes of protocol text and a CRLF complete the request line; the final 2 is
  // the blank line. "GET /a" without headers gives 3+1+2+1+8+2+2 = 19.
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
  // Measured on the fields filled above, so an empty target counts as the one byte of "/".
  f.head_len = request_head_len(f.method, f.target, f.headers);
  return f;
}

}  // namespace morv_proxy::server
