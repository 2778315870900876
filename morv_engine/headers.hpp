#pragma once
// The header list of a request or a buffered response: keeps the order in which
// headers arrived, allows repeated names, and looks names up ASCII
// case-insensitively. Includes only the field syntax rules it builds on.
#include <cstddef>
#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morv_engine/http_syntax.hpp"

namespace morv_engine::headers {

using morv_ir::ascii_lower;
using morv_ir::iequals;
using morv_ir::to_lower;

// A header field name: one or more token characters (RFC 9110).
inline constexpr bool is_field_name(std::string_view name) noexcept {
  return http_syntax::is_token(name);
}
using http_syntax::is_field_value;
using http_syntax::visible_ascii;

// Space, tab, LF, CR, FF and VT: the white space that request values may be padded with.
inline constexpr bool is_ascii_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// `s` without leading and trailing ASCII white space.
inline constexpr std::string_view trim_ascii(std::string_view s) noexcept {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

struct Header {
  std::string name;
  std::string value;

  friend bool operator==(const Header&, const Header&) = default;
};

// Readable test failure output.
void PrintTo(const Header& h, std::ostream* os);

class HeaderMap {
 public:
  using const_iterator = std::vector<Header>::const_iterator;

  HeaderMap() = default;
  HeaderMap(std::initializer_list<std::pair<std::string_view, std::string_view>> init);

  // Appends at the end, after any header of the same name.
  void append(std::string name, std::string value);

  // The value of the first header of this name.
  std::optional<std::string_view> get(std::string_view name) const noexcept;
  bool contains(std::string_view name) const noexcept;
  std::size_t count(std::string_view name) const noexcept;

  // Every value of this name, in order (a lazy view into this map).
  auto get_all(std::string_view name) const {
    return entries_ |
           std::views::filter([name](const Header& h) { return iequals(h.name, name); }) |
           std::views::transform([](const Header& h) { return std::string_view(h.value); });
  }

  // Removes every header of this name; returns how many were removed.
  std::size_t remove(std::string_view name);

  // Replaces every header of this name by one header at the position of the
  // first (or at the end when there was none).
  void set(std::string name, std::string value);

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  void clear() noexcept { entries_.clear(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }
  const std::vector<Header>& entries() const noexcept { return entries_; }

  friend bool operator==(const HeaderMap&, const HeaderMap&) = default;

 private:
  std::vector<Header> entries_;
};

// The first value of the header when it is visible ASCII; nothing otherwise.
std::optional<std::string_view> first_visible(const HeaderMap& headers, std::string_view name);

}  // namespace morv_engine::headers
