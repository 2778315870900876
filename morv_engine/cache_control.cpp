#include "morv_engine/cache_control.hpp"

#include <limits>
#include <string>

#include "morv_engine/headers.hpp"

namespace morv_engine::cache_control {
namespace {

using headers::iequals;

bool ows(char c) noexcept { return c == ' ' || c == '\t'; }

std::string_view trim_ows(std::string_view s) noexcept {
  while (!s.empty() && ows(s.front())) s.remove_prefix(1);
  while (!s.empty() && ows(s.back())) s.remove_suffix(1);
  return s;
}

// The end of the element that starts at `from`: the next comma outside a quoted string.
std::size_t element_end(std::string_view value, std::size_t from) noexcept {
  bool quoted = false;
  for (std::size_t i = from; i < value.size(); ++i) {
    const char c = value[i];
    if (quoted) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      return i;
    }
  }
  return value.size();
}

// The argument of a directive, a token or a whole quoted-string; nothing when it is neither.
std::optional<std::string> argument(std::string_view text) {
  if (!text.starts_with('"')) {
    if (!headers::is_field_name(text)) return std::nullopt;
    return std::string(text);
  }
  std::string out;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      if (i + 1 != text.size()) return std::nullopt;
      return out;
    }
    if (c == '\\') {
      if (++i == text.size()) return std::nullopt;
      out.push_back(text[i]);
    } else {
      out.push_back(c);
    }
  }
  return std::nullopt;
}

// delta-seconds: one or more digits that fit 64 bits.
std::optional<std::uint64_t> delta_seconds(std::string_view digits) noexcept {
  if (digits.empty()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

}  // namespace

void read(std::string_view value, Directives& out) {
  std::size_t at = 0;
  while (at <= value.size()) {
    const std::size_t end = element_end(value, at);
    const std::string_view element = trim_ows(value.substr(at, end - at));
    at = end + 1;
    const std::size_t eq = element.find('=');
    const std::string_view name = element.substr(0, eq);
    if (!headers::is_field_name(name)) continue;
    // A refusal stays a refusal whatever its argument says: storing what the upstream asked
    // not to store is the costly mistake.
    if (iequals(name, "no-store")) {
      out.no_store = true;
    } else if (iequals(name, "no-cache")) {
      out.no_cache = true;
    } else if (iequals(name, "private")) {
      out.private_ = true;
    } else if (iequals(name, "public")) {
      out.public_ = out.public_ || eq == std::string_view::npos;
    } else if (iequals(name, "s-maxage")) {
      out.s_maxage = true;
    } else if (iequals(name, "max-age") && !out.max_age_given) {
      out.max_age_given = true;
      if (eq == std::string_view::npos) continue;
      if (const auto arg = argument(element.substr(eq + 1))) out.max_age = delta_seconds(*arg);
    }
  }
}

std::optional<std::uint64_t> max_age(std::string_view value) {
  Directives d;
  read(value, d);
  return d.max_age;
}

}  // namespace morv_engine::cache_control
