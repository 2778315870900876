/*
 * Decides whether a relayed answer is sent gzipped and, if so, rewrites its body and head
 * together. gzip_relayed gathers facts from the request and the answer's head, lets the engine
 * decide, then either compresses a body already in memory on the spot or puts a channel in its
 * place. In the second case pump_gzip runs as a separate task that reads the original body and
 * feeds the channel. The head is edited last, once compression has succeeded or been handed to
 * that task.
 */
#include "morv_proxy/server/handlers/gzip_relay.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <string>
#include <utility>

#include "morv_core/task.hpp"
#include "morv_engine/gzip.hpp"
#include "morv_engine/http_syntax.hpp"
#include "morv_proxy/http/body.hpp"
#include "morv_proxy/http/events.hpp"

namespace morv_proxy::server::handlers {

using namespace morv_proxy::http;
namespace {

namespace asio = boost::asio;
namespace gzip = morv_engine::gzip;
using morv_engine::http_syntax::has_element;

// Reads the relayed body and hands each piece on compressed; an error of the source ends the
// compressed body with the same error.
asio::awaitable<void> pump_gzip(Body source, BodySender sender, std::uint8_t level) {
  // One compressor lives across all frames, so the pieces sent form a single compressed stream.
  gzip::Compressor compressor(level);
  while (true) {
    Body::Frame frame = co_await source.next_frame();
    if (frame.kind == Body::Frame::Kind::Error) {
      BodyItem failure = std::unexpected(*frame.error);
      co_await sender.send(std::move(failure));
      co_return;
    }
    // Errors have returned already, so whatever is not Data here is the end of the body.
    const bool last = frame.kind != Body::Frame::Kind::Data;
    const std::string_view data(static_cast<const char*>(frame.data.data()), frame.data.size());
    // An empty data frame has nothing to compress. The end frame must go through even when empty,
    // because the write with last set is what finishes the stream.
    if (!last && data.empty()) continue;
    std::string out;
    if (auto written = compressor.write(data, last, out); !written) {
      BodyItem failure = std::unexpected(
          morv_core::IoError(morv_core::ErrorKind::InvalidData, written.error().message));
      co_await sender.send(std::move(failure));
      co_return;
    }
    BodyItem item = Bytes::take(std::move(out));
    const bool taken = co_await sender.send(std::move(item));
    if (!taken) co_return;
    if (last) {
      // Trailers are read once the source has ended, and passed on before returning destroys the
      // sender.
      if (const Trailers* trailers = source.trailers()) sender.set_trailers(*trailers);
      co_return;
    }
  }
}

// The length the answer announces, from its head or its body.
std::optional<std::uint64_t> announced_length(const Response& r) {
  // A header that is present but does not parse falls through to the body's own hint.
  if (const auto listed = r.header("content-length")) {
    if (const auto n = morv_engine::http_syntax::parse_content_length(*listed)) return n;
  }
  return r.body.size_hint();
}

}  // namespace

void gzip_relayed(Response& response, const morv_ir::phase::BodyFilter::Gzip& filter,
                  const GzipClient& client, const asio::any_io_executor& executor) {
  if (client.method == "HEAD" || response.own_answer || response.body.is_file()) return;
  const std::optional<std::string_view> cache_control = response.header("cache-control");
  if (cache_control && has_element(*cache_control, "no-transform")) return;
  if (response.header("content-range")) return;

  gzip::GzipFacts facts;
  facts.accept_encoding = client.accept_encoding;
  facts.http11 = client.http11;
  facts.via = client.headers.contains("via");
  facts.authorization = client.headers.contains("authorization");
  facts.content_type = response.header("content-type");
  facts.cache_control = cache_control;
  facts.already_encoded = response.header("content-encoding").has_value();
  facts.has_etag = response.header("etag").has_value();
  facts.has_last_modified = response.header("last-modified").has_value();
  facts.status = response.status;
  const std::optional<std::uint64_t> length = announced_length(response);
  facts.content_length = length.value_or(0);
  // Tells an unknown length apart from an announced length of 0, as content_length is 0 in both
  // cases.
  facts.length_unknown = !length;
  // Decided before the head changes: the facts are views into it.
  const gzip::Decision decision = gzip::decide(filter, facts);

  // Depends on eligible, not compress: an answer sent plain to this client still has to tell
  // caches that another client could get it compressed. An existing "Origin" becomes "Origin,
  // Accept-Encoding"; "*" already covers it.
  if (filter.vary && decision.eligible) {
    const std::optional<std::string_view> vary = response.header("vary");
    if (!vary) {
      response.headers.emplace_back("vary", "Accept-Encoding");
    } else if (!has_element(*vary, "accept-encoding") && !has_element(*vary, "*")) {
      response.set_header("vary", std::string(*vary) + ", Accept-Encoding");
    }
  }
  if (!decision.compress) return;

  if (response.body.is_full()) {
    auto whole = gzip::compress(response.body.full_bytes(), filter.level);
    // The body is replaced only after success, so on failure the answer goes out uncompressed with
    // its length and validators intact.
    if (!whole) return;
    response.body = Body::full(std::move(*whole));
  } else {
    auto [sender, receiver] = body_channel(executor);
    // The original body has to be moved out before the channel's receiving end takes its place.
    // The new body has no size hint, since the compressed length is not known yet.
    Body source = std::move(response.body);
    response.body = Body::streaming(std::move(receiver), std::nullopt);
    // The task can outlive this call, so it takes the source, the sender and the level by value
    // and keeps no reference to response or filter.
    asio::co_spawn(executor, pump_gzip(std::move(source), std::move(sender), filter.level),
                   morv_core::task::logged(server_events(), "gzip of a relayed body"));
  }
  response.remove_header("content-length");
  response.remove_header("accept-ranges");
  response.headers.emplace_back("content-encoding", "gzip");
  // The compressed bytes are not those the backend's validator names.
  if (const auto etag = response.header("etag"); etag && etag->starts_with('"')) {
    response.set_header("etag", "W/" + std::string(*etag));
  }
}

}  // namespace morv_proxy::server::handlers
