#include "morv_k8s/lower/status.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string_view>
#include <vector>
#include <utility>

namespace morv_k8s::lower::status {

Clock system_clock() {
  return [] { return kube::Time(std::chrono::system_clock::now()); };
}

kube::Condition condition(const Clock& clock, std::string type, bool status, std::string reason,
                          std::string message, std::int64_t observed_generation) {
  kube::Condition c;
  c.lastTransitionTime = clock();
  c.message = std::move(message);
  c.observedGeneration = observed_generation;
  c.reason = std::move(reason);
  c.status = status ? "True" : "False";
  c.type = std::move(type);
  return c;
}

std::vector<kube::Condition> merge(std::span<const kube::Condition> previous,
                                   std::vector<kube::Condition> desired) {
  for (kube::Condition& d : desired) {
    // Only the first stored condition of a type is consulted.
    auto p = std::ranges::find(previous, d.type, &kube::Condition::type);
    if (p != previous.end() && p->status == d.status) d.lastTransitionTime = p->lastTransitionTime;
  }
  return desired;
}

bool owned_type(std::string_view type) { return type.find('/') == std::string_view::npos; }

std::vector<kube::Condition> merge_kept(std::span<const kube::Condition> previous,
                                        std::vector<kube::Condition> desired) {
  std::vector<kube::Condition> out;
  out.reserve(previous.size() + desired.size());
  std::vector<bool> placed(desired.size(), false);
  for (const kube::Condition& p : previous) {
    const auto d = std::ranges::find(desired, p.type, &kube::Condition::type);
    if (d != desired.end()) {
      const auto i = static_cast<std::size_t>(d - desired.begin());
      // A type stored twice keeps its first place only.
      if (placed[i]) continue;
      placed[i] = true;
      if (d->status == p.status) d->lastTransitionTime = p.lastTransitionTime;
      out.push_back(*d);
    } else if (!owned_type(p.type)) {
      out.push_back(p);
    }
  }
  for (std::size_t i = 0; i < desired.size(); ++i) {
    if (!placed[i]) out.push_back(std::move(desired[i]));
  }
  return out;
}

bool conditions_equal(std::span<const kube::Condition> a, std::span<const kube::Condition> b) {
  return std::ranges::equal(a, b, [](const kube::Condition& x, const kube::Condition& y) {
    return x.type == y.type && x.status == y.status && x.reason == y.reason &&
           x.message == y.message && x.observedGeneration == y.observedGeneration;
  });
}

}  // namespace morv_k8s::lower::status
