#pragma once
// The request head sent to an upstream: the client's request line and fields,
// edited by the location's header edits, with the framing and connection fields
// the proxy owns.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "morv_engine/headers.hpp"
#include "morv_engine/phases.hpp"

namespace morv_proxy::upstream {

struct ProxyRequestInput {
  std::string_view method;
  const morv_engine::headers::HeaderMap& headers;
  // The request target to send; control bytes and spaces are percent-encoded.
  std::string_view uri;
  std::span<const morv_engine::phases::HeaderEdit> edits;
  // Always sent, also when 0; none sends "transfer-encoding: chunked" instead
  // (a streamed body of unknown length).
  std::optional<std::uint64_t> content_length = 0;
  bool http11 = false;
  // The Host value: the upstream's name.
  std::string_view host;
};

// Appends the head, ending with the empty line, to `out`. A field whose name is
// not a token or whose value holds CR, LF or NUL is left out.
void append_proxy_request(std::string& out, const ProxyRequestInput& in);

// The head in a new buffer sized for a typical request.
std::string build_proxy_request(const ProxyRequestInput& in);

// Appends `target` as a valid request target: it may hold text rendered from decoded values
// (a proxied URI built from $uri), so every byte that cannot stand in one is written as %XX.
void append_encoded_target(std::string& out, std::string_view target);

}  // namespace morv_proxy::upstream
