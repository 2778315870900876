/*
 * Answers a request from a FastCGI application. hand_off enforces the body limit, holds the whole
 * body in memory, settles the parameters and timeouts, and calls dispatch. dispatch gets an
 * ordered list from targets, tries one target after another through client::serve, and gives the
 * first success to build, which filters the headers and passes the body on. The order of an
 * upstream's endpoints comes from a Cursor kept in http::local, which moves one step per request.
 * Failures travel as a status up to hand_off, which makes the page for them.
 */
#include "morv_proxy/fastcgi/serve.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "morv_core/duration.hpp"
#include "morv_core/event.hpp"
#include "morv_engine/headers.hpp"
#include "morv_proxy/http/locals.hpp"
#include "morv_proxy/http/passed_headers.hpp"
#include "morv_proxy/http/request_body.hpp"

namespace morv_proxy::fastcgi::serve {

namespace {

namespace asio = boost::asio;
using morv_engine::headers::iequals;
using morv_engine::headers::is_field_name;
using morv_engine::headers::is_field_value;

const morv_core::event::Target& events() {
  static const morv_core::event::Target target("morv_proxy::fastcgi::serve");
  return target;
}

// Finds the position by a linear search and starts an unknown upstream at 0. The reference points
// into the vector, so a later call that adds an upstream may invalidate it.
std::uint64_t& cursor_of(std::uint32_t upstream) {
  auto& cursor = http::local<Cursor>();
  for (auto& [id, next] : cursor.next) {
    if (id == upstream) return next;
  }
  return cursor.next.emplace_back(upstream, 0).second;
}

std::chrono::milliseconds seconds(std::uint64_t secs) { return morv_core::seconds_capped(secs); }

// Framing belongs to the connection that writes the response: an application's length may
// disagree with the body it streams, and its Connection header must not end a keep-alive
// connection or smuggle hop-by-hop names.
bool framing(std::string_view name) {
  return iequals(name, "content-length") || iequals(name, "transfer-encoding") ||
         iequals(name, "connection");
}

}  // namespace

std::vector<client::Target> targets(const std::vector<morv_ir::Upstream>& upstreams,
                                    const morv_ir::phase::FastCgiTarget& target) {
  using T = morv_ir::phase::FastCgiTarget;
  if (const auto* unix_path = target.get_if<T::Unix>()) {
    return {client::Target{client::Target::Unix{unix_path->path}}};
  }
  // With the Unix path ruled out, the target has to hold an upstream reference for this access to
  // be valid.
  const auto& ref = target.get_if<T::Upstream>()->upstream;
  auto up = std::find_if(upstreams.begin(), upstreams.end(),
                         [&](const morv_ir::Upstream& u) { return u.id == ref.id; });
  if (up == upstreams.end()) return {};
  // Pointers into the caller's endpoints, used only within this call; the addresses are copied
  // into the result.
  std::vector<const morv_ir::Endpoint*> live;
  for (const auto& ep : up->endpoints) {
    if (!ep.down) live.push_back(&ep);
  }
  // Returning here leaves the cursor where it was and keeps n below from being zero.
  if (live.empty()) return {};
  std::uint64_t& next = cursor_of(up->id);
  const std::uint64_t start = next;
  // Moves once per request, however many of the targets are then tried.
  next = start + 1;  // wraps at 2^64
  std::vector<client::Target> out;
  out.reserve(live.size());
  for (std::size_t i = 0; i < live.size(); ++i) {
    const auto n = static_cast<std::uint64_t>(live.size());
    // Reducing start first keeps the sum below 2n, so it cannot overflow near the top of the
    // range. With three live endpoints and start 5, the order is 2, 0, 1; the next request starts
    // at 6 and gets 0, 1, 2.
    const auto at = static_cast<std::size_t>((start % n + i) % n);
    out.push_back(client::Target{client::Target::Tcp{live[at]->addr}});
  }
  return out;
}

client::Timeouts timeouts_from(std::uint64_t connect_secs, std::uint64_t read_secs,
                               std::uint64_t send_secs) {
  // The result is filled by position as connect, send, read, while the parameters come as connect,
  // read, send.
  return {seconds(connect_secs), seconds(send_secs), seconds(read_secs)};
}

client::Diag tracing_diag() {
  return [](morv_ir::LogLevel level, std::string_view message) {
    // The text is the event's message; the event facility escapes its control bytes.
    if (level >= morv_ir::LogLevel::Error) {
      events().error(message);
    } else {
      events().warn(message);
    }
  };
}

http::Response build(client::Served served, std::span<const std::string> hidden_names,
                       const morv_engine::response::HeaderChanges& changes) {
  http::Response out;
  out.status = served.head.status;
  out.body = std::move(served.body);
  // Names and values come from the application, so pairs that are not valid header fields are
  // dropped one by one and the rest of the response stands.
  for (auto& [name, value] : served.head.headers) {
    if (framing(name) || !is_field_name(name) || !is_field_value(value)) continue;
    out.headers.emplace_back(std::move(name), std::move(value));
  }
  // Hiding runs before the changes, so a header the changes add is not removed for having a hidden
  // name.
  http::remove_hidden(out.headers, hidden_names);
  http::apply_changes(out, changes);
  return out;
}

asio::awaitable<std::expected<http::Response, std::uint16_t>> dispatch(
    std::span<const params::Pair> params, const morv_engine::response::HeaderChanges& changes,
    const client::Timeouts& timeouts, const std::vector<morv_ir::Upstream>& upstreams,
    const morv_ir::phase::FastCgiTarget& target, std::span<const std::uint8_t> body,
    std::span<const std::string> hidden_names, client::Diag diag) {
  // An empty list stands for an unknown upstream as well as one whose endpoints are all down; both
  // end in 502.
  std::vector<client::Target> list = targets(upstreams, target);
  if (list.empty()) {
    diag(morv_ir::LogLevel::Error, "no endpoint available for fastcgi_pass");
    co_return std::unexpected(std::uint16_t{502});
  }
  std::uint16_t status = 502;
  for (const client::Target& t : list) {
    // params and body are only viewed, so the same bytes can be sent again to the next target. The
    // caller has to keep them alive until this coroutine ends.
    auto served = co_await client::serve(t, params, body, timeouts, diag);
    if (served) co_return build(std::move(*served), hidden_names, changes);
    const client::Error& err = served.error();
    diag(morv_ir::LogLevel::Error,
         fmt::format("{} while reading response header from upstream, upstream: \"{}\"", err.text(),
                     t.text()));
    // Overwritten by each failed try, so the client gets the status of the last target tried.
    status = err.status();
    // With three targets, a refused connection on the first and an invalid header from the second
    // end the loop: the third is not tried and the second's status is returned.
    if (err.form != client::Error::Form::Connect && err.form != client::Error::Form::Timeout) {
      break;
    }
  }
  co_return std::unexpected(status);
}

asio::awaitable<http::Response> hand_off(const morv_engine::phases::FastCgi& verdict,
                                           const HandOff& request) {
  // The application reads the body from records made of the whole of it, so it is held in memory:
  // without a configured limit it is held up to the size the proxy path holds for an upstream
  // that cannot take a stream, and refused with 413 past it.
  const std::uint64_t limit = verdict.limits.client_max_body_size != 0
                                  ? verdict.limits.client_max_body_size
                                  : http::kHttp10BodyMax;
  if (const auto declared = http::declared_length(request.headers);
      declared && limit != 0 && *declared > limit) {
    // Refuses on the declared length alone, before a byte of the body is read.
    co_return http::build_status(413, request.presentation);
  }
  http::Bytes body;
  if (verdict.pass_request_body && request.body != nullptr) {
    const http::Duration frame = seconds(request.config.globals.client_body_timeout_secs);
    // Applies the limit again while reading, which is what catches a body that declared no length.
    auto collected = co_await http::collect_limited(*request.body, limit, frame);
    if (!collected) {
      co_return http::build_status(http::status_of(collected.error()), request.presentation);
    }
    body = std::move(*collected);
  }
  // Reached only after the body was collected or skipped; the early returns above leave the meter
  // as it was. A body that is not passed on counts as 0.
  request.meter.body_bytes = body.size();
  const client::Timeouts timeouts =
      timeouts_from(verdict.limits.proxy_connect_timeout_secs,
                    verdict.limits.proxy_read_timeout_secs, verdict.limits.proxy_send_timeout_secs);
  client::Diag diag = tracing_diag();
  // This view and the span made from it point into body, which must stay unchanged until dispatch
  // is done.
  const std::string_view bytes = body.view();
  const std::span<const std::uint8_t> raw(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                          bytes.size());
  // A body that came without a declared length (chunked, or an HTTP/2 stream) is held whole by
  // now: the application is told its length, which it reads the body by.
  std::span<const params::Pair> params = verdict.params;
  // Declared outside the block because params may point into it during dispatch.
  std::vector<params::Pair> with_length;
  // The name is compared exactly, and a CONTENT_LENGTH already present is kept as it is. With a
  // collected body of 5 bytes and no such pair, "5" is added; an empty body adds nothing.
  if (!raw.empty() && std::ranges::none_of(verdict.params, [](const params::Pair& p) {
        return p.first == "CONTENT_LENGTH";
      })) {
    with_length.reserve(verdict.params.size() + 1);
    with_length.assign(verdict.params.begin(), verdict.params.end());
    with_length.emplace_back("CONTENT_LENGTH", std::to_string(raw.size()));
    params = with_length;
  }
  // Awaited here rather than returned, so the body, the parameters and the timeouts held in this
  // coroutine outlive the exchange.
  auto served =
      co_await dispatch(params, verdict.header_changes, timeouts, request.config.upstreams,
                        verdict.target, raw, *verdict.hidden_headers, std::move(diag));
  if (!served) co_return http::build_status(served.error(), request.presentation);
  co_return std::move(*served);
}

}  // namespace morv_proxy::fastcgi::serve
