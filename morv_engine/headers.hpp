#pragma once
// The header list of a request or a buffered response: keeps the order in which
// headers arrived, allows repeated names, and looks names up ASCII
// case-insensitively. Deliberately free of other engine includes.
#include <cstddef>
#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morv_engine::headers {

inline constexpr char ascii_lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// ASCII case-insensitive equality; bytes outside A-Z compare exactly. Inline: header names are
// compared with literals on every request, and the literal's length then folds away.
inline constexpr bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string to_lower(std::string_view s);

// A header field name: one or more token characters (RFC 9110).
bool is_field_name(std::string_view name) noexcept;
// A header field value that may go on the wire: no control byte other than horizontal tab, and no
// DEL (so no CR, LF or NUL).
bool is_field_value(std::string_view value) noexcept;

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

// Bytes 0x20..0x7E and tab: the only request header values that variables, route guards,
// credential checks and real-IP resolution read.
bool visible_ascii(std::string_view value) noexcept;

// The first value of the header when it is visible ASCII; nothing otherwise.
std::optional<std::string_view> first_visible(const HeaderMap& headers, std::string_view name);

}  // namespace morv_engine::headers
