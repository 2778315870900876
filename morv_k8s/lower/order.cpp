#include <algorithm>
#include <numeric>

#include "morv_k8s/lower/ctx.hpp"

namespace morv_k8s::lower {

std::strong_ordering SortKey::cmp(const SortKey& o) const {
  // Larger host and path lengths, a method and more conditions sort first, so those fields
  // compare the other way round.
  if (auto c = o.precise_host_len <=> precise_host_len; c != 0) return c;
  if (auto c = o.host_len <=> host_len; c != 0) return c;
  // Routes that serve the same name through different hostnames of their own: the one that
  // named it more precisely comes first, whatever its paths, headers or age.
  if (auto c = o.route_precise_host_len <=> route_precise_host_len; c != 0) return c;
  if (auto c = o.route_host_len <=> route_host_len; c != 0) return c;
  if (auto c = o.service_len <=> service_len; c != 0) return c;
  if (auto c = o.method_len <=> method_len; c != 0) return c;
  if (auto c = path_kind <=> o.path_kind; c != 0) return c;
  if (auto c = o.path_len <=> path_len; c != 0) return c;
  if (auto c = o.has_method <=> has_method; c != 0) return c;
  if (auto c = o.header_count <=> header_count; c != 0) return c;
  if (auto c = o.query_count <=> query_count; c != 0) return c;
  // std::string compares its bytes as unsigned, the shorter text first on a common prefix.
  if (auto c = created <=> o.created; c != 0) return c;
  if (auto c = route <=> o.route; c != 0) return c;
  if (auto c = rule_index <=> o.rule_index; c != 0) return c;
  return match_index <=> o.match_index;
}

std::vector<std::size_t> candidate_order(const std::vector<Candidate>& candidates) {
  // Positions are sorted rather than the candidates, which are large.
  std::vector<std::size_t> order(candidates.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) {
    return candidates[a].key.cmp(candidates[b].key) < 0;
  });
  return order;
}

}  // namespace morv_k8s::lower
