/*
 * Edits a response's headers in place, dropping hidden names and applying a location's header
 * operations through the engine.
 */
#include "morv_proxy/http/passed_headers.hpp"

#include <algorithm>

#include "morv_engine/headers.hpp"
#include "morv_engine/response.hpp"

namespace morv_proxy::http {

using morv_engine::headers::iequals;

void remove_hidden(morv_ir::TextPairs& headers, std::span<const std::string> hidden) {
  if (hidden.empty()) return;
  std::erase_if(headers, [&](const std::pair<std::string, std::string>& h) {
    return std::ranges::any_of(hidden,
                               [&](const std::string& name) { return iequals(name, h.first); });
  });
}

// Whether added headers are kept is decided from the status at this moment, so any status change
// has to come first.
void apply_changes(Response& response, const morv_engine::response::HeaderChanges& changes) {
  morv_engine::response::apply_header_changes(
      response.headers, changes, morv_engine::response::keep_added_headers(response.status));
}

}  // namespace morv_proxy::http
