/*
 * Edits the head of a response in two independent steps: one erases hidden headers, the other sets
 * configured ones if the status allows. Neither calls the other, so their order is up to the
 * caller.
 */
#include "morv_proxy/server/passed_headers.hpp"

#include <algorithm>

#include "morv_engine/headers.hpp"
#include "morv_engine/response.hpp"

namespace morv_proxy::server {

using morv_engine::headers::iequals;
using morv_engine::headers::is_field_name;
using morv_engine::headers::is_field_value;

bool is_visible_text(std::string_view value) noexcept {
  return std::ranges::all_of(value, [](char c) {
    // DEL and bytes from 0x80 up fail; an empty value passes.
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u < 0x7f);
  });
}

void remove_hidden(morv_ir::TextPairs& headers, std::span<const std::string> hidden) {
  if (hidden.empty()) return;
  std::erase_if(headers, [&](const std::pair<std::string, std::string>& h) {
    return std::ranges::any_of(hidden,
                               [&](const std::string& name) { return iequals(name, h.first); });
  });
}

void set_added(Response& response, std::span<const std::pair<std::string, std::string>> added) {
  if (!morv_engine::response::keep_added_headers(response.status)) return;
  for (const auto& [name, value] : added) {
    if (!is_field_name(name) || !is_field_value(value)) continue;
    // With "X-A: 1" and then "X-A: 2" added, the second replaces the first.
    response.set_header(name, value);
  }
}

}  // namespace morv_proxy::server
