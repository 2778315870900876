#pragma once
// The route rules of a server by the Host names their guards admit, so that a request tries only
// the rules its Host can satisfy instead of every rule of the port. The rules keep their order:
// a request is served by the first rule that holds, as without the index.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "morv_ir/matcher.hpp"

namespace morv_engine::prepared {

// The names a Host guard admits when its expression is a literal host name (optionally after
// any labels) followed by an optional port, written lower-case; nothing for any other guard.
struct HostName {
  enum class Form : std::uint8_t { Exact, Wildcard };
  Form form = Form::Exact;
  // For a wildcard, the part after the labels it stands for ("example.com" of "*.example.com").
  std::string name;
  friend bool operator==(const HostName&, const HostName&) = default;
};
std::optional<HostName> host_name_of(const morv_ir::matcher::Guard& guard);

class HostIndex {
 public:
  // Indexes rules with a Host guard of a literal name; the others are tried for every request.
  // Empty (and not worth asking) when no rule names a host.
  static HostIndex build(std::span<const morv_ir::matcher::RouteRule> rules);

  bool empty() const { return exact_.empty() && wildcard_.empty(); }

  // Calls `visit` with the position of every rule that a request with this Host value (nothing
  // when it has none) may satisfy, in ascending order, until `visit` returns true. The other
  // rules cannot hold for it. Returns whether `visit` returned true.
  template <class Visit>
  bool for_each(std::optional<std::string_view> host, Visit&& visit) const {
    const Lists lists = lists_for(host);
    if (lists.all) {
      for (std::uint32_t p = 0; p < rule_count_; ++p) {
        if (visit(p)) return true;
      }
      return false;
    }
    // A merge of a few short sorted lists: the exact name's, each matching wildcard's and the
    // rules for every host.
    std::array<std::size_t, kMaxLists> at{};
    while (true) {
      std::size_t best = kMaxLists;
      for (std::size_t i = 0; i < lists.count; ++i) {
        if (at[i] < lists.of[i].size() &&
            (best == kMaxLists || lists.of[i][at[i]] < lists.of[best][at[best]])) {
          best = i;
        }
      }
      if (best == kMaxLists) return false;
      if (visit(lists.of[best][at[best]++])) return true;
    }
  }

 private:
  static constexpr std::size_t kMaxLists = 8;
  struct Lists {
    std::array<std::span<const std::uint32_t>, kMaxLists> of{};
    std::size_t count = 0;
    // Every rule, for a Host value the index cannot narrow down.
    bool all = false;
  };
  Lists lists_for(std::optional<std::string_view> host) const;

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  using Positions = std::vector<std::uint32_t>;
  using ByName = std::unordered_map<std::string, Positions, Hash, std::equal_to<>>;

  ByName exact_;
  ByName wildcard_;
  // Rules without a Host guard of a literal name.
  Positions anywhere_;
  std::uint32_t rule_count_ = 0;
};

}  // namespace morv_engine::prepared
