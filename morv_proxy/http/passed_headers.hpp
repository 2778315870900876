#pragma once
// What a location does to the head of a response that an upstream or an application made: drops
// the hidden headers and applies the location's header operations. The proxy and FastCGI hand-offs
// share it.
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "morv_engine/response.hpp"
#include "morv_ir/ir.hpp"
#include "morv_proxy/http/responses.hpp"

namespace morv_proxy::http {

// Removes every header named in `hidden` (names compared without regard to case).
void remove_hidden(morv_ir::TextPairs& headers, std::span<const std::string> hidden);

// Applies a location's header operations in order to a response an upstream or an application
// made: a Set replaces every value of its name, an Add follows the ones there, both only on the
// statuses that keep added headers; a Remove takes every value of its name on any status. Names
// or values that cannot go on the wire are skipped.
void apply_changes(Response& response, const morv_engine::response::HeaderChanges& changes);

}  // namespace morv_proxy::http
