#include <algorithm>
#include <utility>

#include "morv_k8s/lower/ctx.hpp"

namespace morv_k8s::lower {
namespace {

// The text after a leading "*.", or nothing when the text is no wildcard.
std::optional<std::string_view> wildcard_suffix(std::string_view text) {
  if (!text.starts_with("*.")) return std::nullopt;
  return text.substr(2);
}

}  // namespace

Hostname Hostname::classify(std::string_view text) {
  return {text.starts_with("*.") ? Form::Wildcard : Form::Exact, std::string(text)};
}

std::uint64_t Hostname::len() const { return form == Form::Any ? 0 : text.size(); }

std::uint64_t Hostname::precise_len() const { return form == Form::Exact ? text.size() : 0; }

bool suffix_matches(std::string_view name, std::string_view suffix) {
  return name.size() > suffix.size() && name.ends_with(suffix) &&
         name[name.size() - suffix.size() - 1] == '.';
}

std::optional<std::string> intersect_one(std::string_view listener, std::string_view route) {
  const auto l = wildcard_suffix(listener);
  const auto r = wildcard_suffix(route);
  if (!l && !r) {
    if (route == listener) return std::string(listener);
  } else if (!l) {
    // An exact listener name under the route's wildcard.
    if (suffix_matches(listener, *r)) return std::string(listener);
  } else if (!r) {
    // An exact route name under the listener's wildcard.
    if (suffix_matches(route, *l)) return std::string(route);
  } else {
    // Of two wildcards the more specific one; equal ones give the listener's.
    if (*l == *r || suffix_matches(*l, *r)) return std::string(listener);
    if (suffix_matches(*r, *l)) return std::string(route);
  }
  return std::nullopt;
}

std::vector<Hostname> intersect_hostnames(const std::optional<std::string>& listener,
                                          std::span<const std::string> route) {
  const bool has_listener = listener && !listener->empty();
  if (route.empty()) {
    return {has_listener ? Hostname::classify(*listener) : Hostname::any()};
  }
  std::vector<Hostname> out;
  for (const std::string& r : route) {
    std::optional<std::string> text = has_listener ? intersect_one(*listener, r) : r;
    if (!text) continue;
    Hostname h = Hostname::classify(*text);
    const Hostname own = Hostname::classify(r);
    h.route_precise_len = own.precise_len();
    h.route_len = own.len();
    const auto seen = std::ranges::find(out, h);
    if (seen == out.end()) {
      out.push_back(std::move(h));
    } else if (std::pair(h.route_precise_len, h.route_len) >
               std::pair(seen->route_precise_len, seen->route_len)) {
      // A name given both by a wildcard and by itself (or a narrower wildcard) stands for the
      // most specific of them.
      seen->route_precise_len = h.route_precise_len;
      seen->route_len = h.route_len;
    }
  }
  return out;
}

}  // namespace morv_k8s::lower
