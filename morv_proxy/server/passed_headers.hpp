#pragma once
// What a location does to the head of a response that an upstream or an application made: drops
// the hidden headers and sets the location's added headers. The proxy and FastCGI hand-offs share
// it.
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "morv_ir/ir.hpp"
#include "morv_proxy/server/responses.hpp"

namespace morv_proxy::server {

// Visible ASCII and tabs: the only header values the proxy reads or rewrites.
bool is_visible_text(std::string_view value) noexcept;

// Removes every header named in `hidden` (names compared without regard to case).
void remove_hidden(morv_ir::TextPairs& headers, std::span<const std::string> hidden);

// On the statuses that keep added headers, sets each valid pair in order, replacing every value of
// that name the response has; invalid names or values are skipped.
void set_added(Response& response, std::span<const std::pair<std::string, std::string>> added);

}  // namespace morv_proxy::server
