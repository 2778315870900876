#pragma once
// Client responses: the type every handler returns, the responses the server makes itself
// (`build`, `build_status`, `bad_request`) with the server token of `signature`, and the finishing
// of the engine's ready responses (conditional 304, substitution, then gzip) with the final-status
// step that a replaced status applies.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "morv_engine/cache.hpp"
#include "morv_engine/gzip.hpp"
#include "morv_engine/headers.hpp"
#include "morv_engine/phases.hpp"
#include "morv_engine/response.hpp"
#include "morv_ir/ir.hpp"
#include "morv_proxy/http/body.hpp"

namespace morv_proxy::upstream {

// The upstream attempts behind a proxied response, for the access log.
struct LoggedUpstreams;

}  // namespace morv_proxy::upstream

namespace morv_proxy::http {

struct Response {
  std::uint16_t status = 200;
  // (name, value) pairs in order; names written by the server are lower case.
  morv_ir::TextPairs headers{};
  Body body{};
  // For the access log: the upstream attempts behind a proxied response (absent otherwise)
  // and the outcome of the response cache.
  std::shared_ptr<upstream::LoggedUpstreams> upstreams{};
  std::optional<morv_engine::cache::CacheStatus> cache_status{};
  // Made by this server, not relayed from a backend: a gRPC client is given an error of this
  // kind in gRPC's terms.
  bool own_answer = false;

  // The value of the first header of this name (ASCII case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const noexcept;
  // Replaces every header of this name by one at the end.
  void set_header(std::string_view name, std::string value);
  // Removes every header of this name.
  void remove_header(std::string_view name);
};

// The server token: "morv/0.1.0" while the version is published, else "morv".
std::string_view signature() noexcept;
// Whether the token carries the version; the process-wide switch, last call wins.
void set_signature(bool publish_version) noexcept;

// A ready response as sent: its headers in order (a listed "server" included), then the server's
// own "server" line and one "content-length" line with the body's real length. A status outside
// 100..999 or a header that could not go on the wire gives a bare 500 without any header line. The
// last `trusted` headers are the caller's own, made from text that is known to go on the wire and
// named neither "server" nor "content-length"; they are not checked again.
Response build(morv_engine::response::BufferedResponse ready, std::size_t trusted = 0);
Response build(morv_engine::response::Reply ready);
// The status with the engine's standard page for it.
Response build_status(std::uint16_t status, const morv_engine::response::Presentation& p);
// 400 with the page that names `message`.
Response bad_request(std::string_view message);

// The request facts of every gzip decision; views into `headers` and `accept_encoding`.
morv_engine::gzip::GzipRequestFacts gzip_facts(const morv_engine::headers::HeaderMap& headers,
                                               bool http11,
                                               std::optional<std::string_view> accept_encoding);

// The value of the first header of this name when it is visible ASCII text (tabs allowed).
std::optional<std::string_view> visible_header(const morv_engine::headers::HeaderMap& headers,
                                               std::string_view name) noexcept;

// A replaced final status: keeps redirects and 206, sets the status, and drops what the new
// status must not carry.
void final_status(Response& response, std::optional<std::uint16_t> status_override);

// What the ready-response handler reads of the request.
struct ReadyRequest {
  const morv_engine::headers::HeaderMap& headers;
  bool http11 = true;
  std::optional<std::string_view> accept_encoding{};
  // The normalised path, whose extension chooses the content type.
  std::string_view path{};
};

// The engine's `Respond` verdict as a client response, before the final-status step (which it
// applies itself to a conditional 304).
Response finish_ready(morv_engine::phases::Respond&& verdict, const ReadyRequest& request,
                      const morv_engine::response::Presentation& presentation,
                      std::optional<std::uint16_t> status_override);

// Whether a request is gRPC's: its content-type is "application/grpc", alone or with a suffix
// ("application/grpc+proto", "application/grpc;...").
bool is_grpc(const morv_engine::headers::HeaderMap& headers) noexcept;
// Whether a content-type value is gRPC's, as is_grpc reads it.
bool is_grpc_type(std::string_view type) noexcept;
// The time a gRPC call's `grpc-timeout` field gives (up to 8 digits and a unit H, M, S, m, u or
// n); none when the value does not have that form.
std::optional<std::chrono::nanoseconds> grpc_timeout(std::string_view value) noexcept;
// The gRPC status code an HTTP error status of this server stands for: 14 UNAVAILABLE for a
// backend that cannot be used or reached, 4 DEADLINE_EXCEEDED for a timeout, 12 UNIMPLEMENTED
// for a method no route serves, and the codes gRPC gives the others.
std::uint16_t grpc_status_of(std::uint16_t http_status) noexcept;
// Replaces an error answer by gRPC's trailers-only form of it: 200, content-type
// application/grpc, grpc-status and a grpc-message that names the HTTP status, no body.
void to_grpc_error(Response& response);

}  // namespace morv_proxy::http
