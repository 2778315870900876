#include <algorithm>
#include <tuple>

#include "morv_ir/text.hpp"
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

// Whether two routes' host names on one listener share a name.
bool hostnames_meet(std::span<const Hostname> a, std::span<const Hostname> b) {
  return std::ranges::any_of(a, [&](const Hostname& x) {
    return std::ranges::any_of(b, [&](const Hostname& y) {
      return x.form == Hostname::Form::Any || y.form == Hostname::Form::Any ||
             intersect_one(x.text, y.text).has_value();
    });
  });
}

// A route that a listener takes: its host names there, and what orders it against a route of
// the other kind that claims one of them (the older, then the first by "namespace/name").
struct Claim {
  const RouteEntry* entry;
  bool grpc;
  std::vector<Hostname> hostnames;
  std::string created;
  std::string key;
};

}  // namespace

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

bool parent_selects(const api::ParentReference& ref, std::string_view route_namespace,
                    const ObjectKey& gateway, const api::Listener& listener, std::uint16_t port,
                    std::string_view kind) {
  const ParentNames n = parent_names(ref, route_namespace);
  if (n.name != gateway.name || n.namespace_ != gateway.namespace_ || n.kind != kind ||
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

std::string Ctx::namespace_refusal(const api::Listener& listener, std::string_view route_namespace,
                                   std::string_view gateway_namespace) const {
  const api::RouteNamespaces* namespaces =
      listener.allowedRoutes && listener.allowedRoutes->namespaces
          ? &*listener.allowedRoutes->namespaces
          : nullptr;
  const std::string from = namespaces && namespaces->from ? *namespaces->from : "Same";
  std::string out = "listener " + morv_ir::quoted(listener.name) + " takes routes ";
  if (from == "Same") {
    out += "of its own namespace " + morv_ir::quoted(gateway_namespace) + " only";
  } else if (from == "Selector") {
    out += "of the namespaces its allowedRoutes.namespaces.selector selects only";
  } else {
    out += "of no namespace";
  }
  return out + " (allowedRoutes.namespaces.from " + from + "), not of this route's namespace " +
         morv_ir::quoted(route_namespace);
}

std::int32_t Ctx::attach_routes(const ObjectKey& gateway, const api::Listener& listener,
                                std::uint16_t port, std::vector<Candidate>& candidates,
                                RouteStatusMap& routes) {
  // Candidates are large and a translation makes thousands: the list is sized for this listener
  // before the first one, since growing it step by step moves every candidate made so far and
  // maps fresh memory each time.
  std::size_t expected = 0;
  for (const RouteEntry* entry : routes_naming(gateway)) {
    const auto& route_key = entry->first;
    const api::HttpRoute& route = *entry->second;
    for (const api::ParentReference& ref : route.spec.parentRefs) {
      if (!parent_selects(ref, route_key.namespace_, gateway, listener, port, parent_kind) ||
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

  // An HTTPRoute and a GRPCRoute may not share a host name on one listener: of two that do, the
  // one that came first keeps the listener. Only the routes naming the Gateway can select one of
  // its listeners.
  std::vector<Claim> claims;
  for (const RouteEntry* entry : routes_naming(gateway)) {
    const auto& route_key = entry->first;
    const api::HttpRoute& route = *entry->second;
    const bool takes = std::ranges::any_of(route.spec.parentRefs, [&](const auto& ref) {
      return parent_selects(ref, route_key.namespace_, gateway, listener, port, parent_kind);
    });
    if (!takes || !admits_kind(listener, route_kind(route)) ||
        !namespace_allowed(listener, route_key.namespace_, gateway.namespace_)) {
      continue;
    }
    std::vector<Hostname> hostnames = intersect_hostnames(listener.hostname, route.spec.hostnames);
    if (hostnames.empty()) continue;
    claims.push_back({entry, grpc_origin(route) != nullptr, std::move(hostnames),
                      created_text(route.metadata.creationTimestamp),
                      route_key.namespace_ + "/" + route_key.name});
  }
  const auto outranked_by = [&](const RouteEntry* entry) -> const Claim* {
    const auto own = std::ranges::find(claims, entry, &Claim::entry);
    if (own == claims.end()) return nullptr;
    for (const Claim& other : claims) {
      if (other.grpc == own->grpc || !hostnames_meet(own->hostnames, other.hostnames)) continue;
      if (std::tie(other.created, other.key) < std::tie(own->created, own->key)) return &other;
    }
    return nullptr;
  };

  std::int32_t attached = 0;
  for (const RouteEntry* entry : routes_naming(gateway)) {
    const auto& route_key = entry->first;
    const api::HttpRoute& route = *entry->second;
    const std::int64_t generation = route.metadata.generation.value_or(0);
    const std::string_view kind = route_kind(route);
    // Refusals wait until every listener of the Gateway has had its say.
    auto refuse = [&](const api::ParentReference& ref, AttachStage stage, std::string why) {
      listener_refusals.push_back({&ref, listener.name, stage, std::move(why)});
    };

    for (const api::ParentReference& ref : route.spec.parentRefs) {
      if (!parent_selects(ref, route_key.namespace_, gateway, listener, port, parent_kind)) {
        continue;
      }

      if (!admits_kind(listener, kind)) {
        refuse(ref, AttachStage::Kind, kind_refusal(listener, kind));
        continue;
      }

      if (!namespace_allowed(listener, route_key.namespace_, gateway.namespace_)) {
        refuse(ref, AttachStage::Namespace,
               namespace_refusal(listener, route_key.namespace_, gateway.namespace_));
        continue;
      }
      const std::vector<Hostname> hostnames =
          intersect_hostnames(listener.hostname, route.spec.hostnames);
      if (hostnames.empty()) {
        refuse(ref, AttachStage::Hostname, hostname_refusal(listener));
        continue;
      }

      if (const Claim* first = outranked_by(entry)) {
        refuse(ref, AttachStage::Claimed,
               "listener " + morv_ir::quoted(listener.name) + " is held by " +
                   std::string(first->grpc ? "GRPCRoute " : "HTTPRoute ") + first->key +
                   ", which came first, for a hostname of this route");
        continue;
      }

      if (!listener_conflict.empty()) {
        refuse(ref, AttachStage::Claimed,
               listener_conflict == kFiltersRefused ? filters_refusal(listener)
                                                    : conflict_refusal(listener));
        continue;
      }

      auto& parents = statuses_of(route, routes)[route_key];
      ++attached;
      const ListenerSite site{listener.protocol == "HTTPS" ? "https" : "http", port};
      const std::size_t first = candidates.size();
      const RouteOutcome outcome = lower_route(route_key, route, hostnames, candidates, site);
      const std::string route_name = world::to_string(route_key);
      std::optional<Refusal> refs = outcome.refs;
      for (Candidate& c : std::span(candidates).subspan(first)) {
        // A set's listener follows the policies of its Gateway as a whole, not those of a
        // Gateway listener that may share its name.
        const PolicyPlace place{set_gateway ? *set_gateway : gateway,
                                set_gateway ? std::string_view() : std::string_view(listener.name),
                                &route_key,
                                &route.spec.rules[c.key.rule_index].name,
                                grpc_origin(route) != nullptr,
                                c.key.rule_index,
                                c.preflight};
        policies.apply(place, c.location, vars, route_name);
        apply_external_auth(place, c.location);
        // Without a folder for the scripts the client's path would name any file of the
        // application's host as the script to run.
        const auto* fcgi =
            std::get_if<ir::phase::ContentHandler::FastCgi>(&c.location.content.value);
        if (fcgi != nullptr && fcgi->root.as_literal() == std::string_view()) {
          c.location.content = ir::phase::ContentHandler::Return{500, std::nullopt, std::nullopt};
          if (!refs) {
            refs = Refusal{"UnsupportedValue",
                           "a morv.dev/fastcgi backend needs a TrafficPolicy with "
                           "fastcgi.scriptRoot for this rule; its requests are answered 500"};
          }
        }
      }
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
      if (refs) {
        c.push_back(condition("ResolvedRefs", false, refs->reason, refs->message, generation));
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
