#pragma once
// Cache-Control as a list of directives (RFC 9111, section 5.2): each a token, optionally with
// "=" and a token or quoted-string argument. Read exactly, so that "x-max-age=5" is not a
// max-age and a comma inside a quoted argument does not start a directive.
#include <cstdint>
#include <optional>
#include <string_view>

namespace morv_engine::cache_control {

// What the directives of one or more Cache-Control fields say about storing a response.
struct Directives {
  bool no_store = false;
  bool no_cache = false;
  bool private_ = false;
  bool public_ = false;
  bool s_maxage = false;
  // The first max-age directive decides (RFC 9111, section 4.2.1): its argument as seconds when
  // that is delta-seconds (digits, plain or quoted) that fit 64 bits, else no lifetime at all.
  bool max_age_given = false;
  std::optional<std::uint64_t> max_age;
};

// Adds the directives of one field value to `out`. Names are matched without regard to case.
// An element that is not a directive is skipped; the refusals (no-store, no-cache, private)
// count with or without an argument.
void read(std::string_view value, Directives& out);

// The max-age of one field value, if it has a usable one.
std::optional<std::uint64_t> max_age(std::string_view value);

}  // namespace morv_engine::cache_control
