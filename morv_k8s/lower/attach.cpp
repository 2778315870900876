#include <algorithm>

#include "morv_k8s/lower/ctx.hpp"

namespace morv_k8s::lower {
namespace {

using Labels = std::map<std::string, std::string>;

bool holds(const kube::LabelSelectorRequirement& r, const Labels& labels) {
  const auto label = labels.find(r.key);
  const bool present = label != labels.end();
  const bool has_values = r.values && !r.values->empty();
  auto in_values = [&] { return std::ranges::find(*r.values, label->second) != r.values->end(); };
  if (r.operator_ == "In") return present && has_values && in_values();
  if (r.operator_ == "NotIn") return !present || !has_values || !in_values();
  if (r.operator_ == "Exists") return present;
  if (r.operator_ == "DoesNotExist") return !present;
  return false;
}

bool selector_admits(const kube::LabelSelector& selector, const Labels& labels) {
  if (selector.matchLabels) {
    for (const auto& [key, value] : *selector.matchLabels) {
      auto label = labels.find(key);
      if (label == labels.end() || label->second != value) return false;
    }
  }
  if (selector.matchExpressions) {
    for (const auto& r : *selector.matchExpressions) {
      if (!holds(r, labels)) return false;
    }
  }
  return true;
}

}  // namespace

bool parent_selects(const api::ParentReference& ref, std::string_view route_namespace,
                    const ObjectKey& gateway, const api::Listener& listener, std::uint16_t port) {
  const ParentNames n = parent_names(ref, route_namespace);
  if (n.name != gateway.name || n.namespace_ != gateway.namespace_ || n.kind != "Gateway" ||
      n.group != api::kGatewayGroup) {
    return false;
  }
  if (ref.sectionName && *ref.sectionName != listener.name) return false;
  return !ref.port || *ref.port == port;
}

bool Ctx::namespace_allowed(const api::Listener& listener, std::string_view route_namespace,
                            std::string_view gateway_namespace) const {
  const api::RouteNamespaces* namespaces =
      listener.allowedRoutes && listener.allowedRoutes->namespaces
          ? &*listener.allowedRoutes->namespaces
          : nullptr;
  const std::string_view from =
      namespaces && namespaces->from ? std::string_view(*namespaces->from) : "Same";
  if (from == "All") return true;
  if (from == "Same") return route_namespace == gateway_namespace;
  if (from == "Selector") {
    if (!namespaces->selector) return false;
    auto labels = world.namespace_labels.find(std::string(route_namespace));
    if (labels == world.namespace_labels.end()) return false;
    return selector_admits(*namespaces->selector, labels->second);
  }
  return false;
}

std::int32_t Ctx::attach_routes(const ObjectKey& gateway, const api::Listener& listener,
                                std::uint16_t port, std::vector<Candidate>& candidates,
                                RouteStatusMap& routes) {
  // Candidates are large and a translation makes thousands: the list is sized for this listener
  // before the first one, since growing it step by step moves every candidate made so far and
  // maps fresh memory each time.
  std::size_t expected = 0;
  for (const RouteEntry* entry : sorted_routes) {
    const auto& [route_key, route] = *entry;
    for (const api::ParentReference& ref : route.spec.parentRefs) {
      if (!parent_selects(ref, route_key.namespace_, gateway, listener, port) ||
          !namespace_allowed(listener, route_key.namespace_, gateway.namespace_)) {
        continue;
      }
      const std::size_t names = intersect_hostnames(listener.hostname, route.spec.hostnames).size();
      for (const api::HttpRouteRule& rule : route.spec.rules) {
        expected += std::max<std::size_t>(rule.matches.size(), 1) * names;
      }
    }
  }
  if (candidates.size() + expected > candidates.capacity()) {
    candidates.reserve(std::max(candidates.size() + expected, 2 * candidates.capacity()));
  }

  std::int32_t attached = 0;
  for (const RouteEntry* entry : sorted_routes) {
    const auto& [route_key, route] = *entry;
    const std::int64_t generation = route.metadata.generation.value_or(0);
    auto refuse = [&](std::string reason, std::string message) {
      std::vector<kube::Condition> c;
      c.push_back(condition("Accepted", false, std::move(reason), std::move(message), generation));
      c.push_back(condition("ResolvedRefs", true, "ResolvedRefs", "", generation));
      return c;
    };

    for (const api::ParentReference& ref : route.spec.parentRefs) {
      if (!parent_selects(ref, route_key.namespace_, gateway, listener, port)) continue;
      auto& parents = routes[route_key];

      if (!namespace_allowed(listener, route_key.namespace_, gateway.namespace_)) {
        record_parent(parents, ref, options.controller_name,
                      refuse("NotAllowedByListeners",
                             "the listener's allowedRoutes.namespaces does not admit this route's "
                             "namespace"));
        continue;
      }
      const std::vector<Hostname> hostnames =
          intersect_hostnames(listener.hostname, route.spec.hostnames);
      if (hostnames.empty()) {
        record_parent(parents, ref, options.controller_name,
                      refuse("NoMatchingListenerHostname",
                             "no hostname on this route intersects the listener's hostname"));
        continue;
      }

      ++attached;
      const ListenerSite site{listener.protocol == "HTTPS" ? "https" : "http", port};
      const RouteOutcome outcome = lower_route(route_key, route, hostnames, candidates, site);
      std::string rejected;
      for (const Rejection& r : outcome.rejections) {
        rejected += (rejected.empty() ? "" : " ") + r.message();
      }
      // A route with some valid rules is served by them alone and says which rules it dropped;
      // one without any is refused.
      const bool accepted = outcome.rejections.empty() || outcome.programmed_rules > 0;
      std::vector<kube::Condition> c;
      if (accepted) {
        c.push_back(condition("Accepted", true, "Accepted", "Route accepted", generation));
      } else {
        c.push_back(condition("Accepted", false, "UnsupportedValue", rejected, generation));
      }
      if (outcome.refs) {
        c.push_back(condition("ResolvedRefs", false, outcome.refs->reason, outcome.refs->message,
                              generation));
      } else {
        c.push_back(condition("ResolvedRefs", true, "ResolvedRefs", "", generation));
      }
      if (accepted && !outcome.rejections.empty()) {
        c.push_back(condition("PartiallyInvalid", true, "UnsupportedValue", std::move(rejected),
                              generation));
      }
      record_parent(parents, ref, options.controller_name, std::move(c));
    }
  }
  return attached;
}

}  // namespace morv_k8s::lower
