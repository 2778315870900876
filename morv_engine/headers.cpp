/*
 * Stores headers in one vector in arrival order and finds them by a linear scan that ignores ASCII
 * case. Lookups return views into the stored strings, so a view must not be used after its entry
 * is changed or removed, or after the vector reallocates. Replacing a header keeps the position of
 * its first occurrence and the relative order of the others.
 */
#include "morv_engine/headers.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <ostream>

namespace morv_engine::headers {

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
  // `name` is copied, not moved, because the loop below still compares against it.
  entries_[index] = {name, std::move(value)};
  // Drop later duplicates, keeping the replaced header where the first stood.
  std::size_t out = index + 1;
  // Compacts in place, `out` being the next free slot. Setting A in [A, B, a, C] keeps B, skips a,
  // moves C to slot 2 and ends with three entries.
  for (std::size_t i = index + 1; i < entries_.size(); ++i) {
    if (iequals(entries_[i].name, name)) continue;
    // Skips moving an entry onto itself while no duplicate has been dropped yet.
    if (out != i) entries_[out] = std::move(entries_[i]);
    ++out;
  }
  entries_.resize(out);
}

std::optional<std::string_view> first_visible(const HeaderMap& headers, std::string_view name) {
  const std::optional<std::string_view> value = headers.get(name);
  // Only the first value is judged: if it is not visible ASCII, a later header of the same name is
  // not tried.
  if (value && visible_ascii(*value)) return value;
  return std::nullopt;
}

}  // namespace morv_engine::headers
