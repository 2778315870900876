#pragma once
// Directory listings: the directory read on the generation thread (one pass, one lstat per
// entry), rendered by the engine's page, and answered as a generated page: 200 "text/html",
// 304 for "if-none-match: *", 403 when the directory cannot be read, compressed when the
// location's gzip filter allows. An engine feature that no Kubernetes field turns on.
#include <cstdint>
#include <optional>
#include <string_view>

#include "morv_engine/gzip.hpp"
#include "morv_engine/headers.hpp"
#include "morv_engine/phases.hpp"
#include "morv_engine/response.hpp"
#include "morv_proxy/http/responses.hpp"

namespace morv_proxy::local_content {

// The listing page of `dir` as a ready 200 response: `headers`, then "content-type: text/html"
// (also when `headers` already names a type). None when the directory cannot be opened.
std::optional<morv_engine::response::BufferedResponse> autoindex(
    std::string_view dir, std::string_view uri, morv_engine::response::HeaderList headers);

// What the listing handler reads of the request.
struct ListingRequest {
  const morv_engine::headers::HeaderMap& headers;
  const morv_engine::gzip::GzipRequestFacts& gzip;
  const morv_engine::response::Presentation& presentation;
  std::optional<std::uint16_t> status_override{};
};

// The `Autoindex` verdict as a client response, final-status step included.
http::Response serve_autoindex(morv_engine::phases::Autoindex&& verdict,
                                 const ListingRequest& request);

}  // namespace morv_proxy::local_content
