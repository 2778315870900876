#include "morv_engine/headers.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <ostream>

namespace morv_engine::headers {

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

void PrintTo(const Header& h, std::ostream* os) { *os << h.name << ": " << h.value; }

HeaderMap::HeaderMap(std::initializer_list<std::pair<std::string_view, std::string_view>> init) {
  entries_.reserve(init.size());
  for (const auto& [name, value] : init)
    entries_.push_back({std::string(name), std::string(value)});
}

void HeaderMap::append(std::string name, std::string value) {
  entries_.push_back({std::move(name), std::move(value)});
}

std::optional<std::string_view> HeaderMap::get(std::string_view name) const noexcept {
  for (const auto& h : entries_) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

bool HeaderMap::contains(std::string_view name) const noexcept { return get(name).has_value(); }

std::size_t HeaderMap::count(std::string_view name) const noexcept {
  return static_cast<std::size_t>(
      std::ranges::count_if(entries_, [name](const Header& h) { return iequals(h.name, name); }));
}

std::size_t HeaderMap::remove(std::string_view name) {
  return std::erase_if(entries_, [name](const Header& h) { return iequals(h.name, name); });
}

void HeaderMap::set(std::string name, std::string value) {
  auto first =
      std::ranges::find_if(entries_, [&](const Header& h) { return iequals(h.name, name); });
  if (first == entries_.end()) {
    entries_.push_back({std::move(name), std::move(value)});
    return;
  }
  const auto index = static_cast<std::size_t>(first - entries_.begin());
  entries_[index] = {name, std::move(value)};
  // Drop later duplicates, keeping the replaced header where the first stood.
  std::size_t out = index + 1;
  for (std::size_t i = index + 1; i < entries_.size(); ++i) {
    if (iequals(entries_[i].name, name)) continue;
    if (out != i) entries_[out] = std::move(entries_[i]);
    ++out;
  }
  entries_.resize(out);
}

namespace {

// The token characters of a field name, looked up per byte: every response header passes
// through this check on its way to the wire.
constexpr auto kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[static_cast<std::size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[static_cast<std::size_t>(c)] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) {
    table[static_cast<unsigned char>(c)] = true;
  }
  return table;
}();

}  // namespace

bool is_field_name(std::string_view name) noexcept {
  if (name.empty()) return false;
  for (char c : name) {
    if (!kTokenChars[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

namespace {

bool value_byte_ok(char c) noexcept {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 0x20 || c == '\t') && u != 0x7f;
}

}  // namespace

bool is_field_value(std::string_view value) noexcept {
  // Eight bytes at a time: a word with no byte below 0x20 and none equal to 0x7F passes whole;
  // only a word that has one (a tab, or a refused byte) is looked at byte by byte.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::size_t i = 0;
  for (; i + 8 <= value.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, value.data() + i, 8);
    const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHigh;
    const std::uint64_t del = word ^ (kOnes * 0x7f);
    const std::uint64_t has_del = (del - kOnes) & ~del & kHigh;
    if ((below_space | has_del) == 0) continue;
    for (std::size_t j = i; j < i + 8; ++j) {
      if (!value_byte_ok(value[j])) return false;
    }
  }
  for (; i < value.size(); ++i) {
    if (!value_byte_ok(value[i])) return false;
  }
  return true;
}

bool visible_ascii(std::string_view value) noexcept {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

std::optional<std::string_view> first_visible(const HeaderMap& headers, std::string_view name) {
  const std::optional<std::string_view> value = headers.get(name);
  if (value && visible_ascii(*value)) return value;
  return std::nullopt;
}

}  // namespace morv_engine::headers
