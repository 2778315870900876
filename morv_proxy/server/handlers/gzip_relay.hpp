#pragma once
// gzip of relayed answers. The location's gzip filter decides from the answer's head and the
// client's request; a chosen answer loses its length and is compressed as it streams (chunked on
// HTTP/1.1, DATA frames on HTTP/2), so a large answer is never held whole.
#include <boost/asio/any_io_executor.hpp>
#include <optional>
#include <string_view>

#include "morv_engine/headers.hpp"
#include "morv_ir/phase.hpp"
#include "morv_proxy/http/responses.hpp"

namespace morv_proxy::server::handlers {

using namespace morv_proxy::http;

// What the decision reads of the client's request.
struct GzipClient {
  const morv_engine::headers::HeaderMap& headers;
  std::string_view method;
  bool http11 = true;
  // Absent when missing or not visible ASCII text.
  std::optional<std::string_view> accept_encoding;
};

// Compresses `response` in place when the filter and the client allow it, and marks an answer
// that could have been compressed with `Vary: Accept-Encoding`. Left alone: answers to HEAD, the
// server's own answers, answers already encoded, partial answers and those whose Cache-Control
// forbids transforming them. A streamed body is compressed by a task on `executor`.
void gzip_relayed(Response& response, const morv_ir::phase::BodyFilter::Gzip& filter,
                  const GzipClient& client, const boost::asio::any_io_executor& executor);

}  // namespace morv_proxy::server::handlers
