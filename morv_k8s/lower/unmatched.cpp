#include <algorithm>
#include <optional>
#include <span>
#include <string>

#include "morv_ir/text.hpp"
#include "morv_k8s/lower/ctx.hpp"

namespace morv_k8s::lower {
namespace {

// Why no listener matches a parent reference: what it asks for, and the listeners there are.
std::string no_matching_listener(const api::ParentReference& ref,
                                 std::span<const api::Listener> listeners,
                                 std::string_view parent_kind) {
  std::string out =
      "no listener of this " + std::string(parent_kind) + " matches the parentRef's";
  if (ref.sectionName) out += " sectionName " + morv_ir::quoted(*ref.sectionName);
  if (ref.sectionName && ref.port) out += " and";
  if (ref.port) out += " port " + std::to_string(*ref.port);
  if (!ref.sectionName && !ref.port) out += " sectionName and port";
  if (listeners.empty()) return out + ": the " + std::string(parent_kind) + " has no listeners";
  out += "; its listeners are";
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    const api::Listener& l = listeners[i];
    out +=
        (i == 0 ? " " : ", ") + morv_ir::quoted(l.name) + " (port " + std::to_string(l.port) + ")";
  }
  return out;
}

}  // namespace

void Ctx::report_unmatched_parents(const ObjectKey& gateway_key, const api::Gateway& gateway,
                                   RouteStatusMap& routes,
                                   std::span<const RouteEntry* const> entries,
                                   std::string_view kind) {
  report_unmatched_parents(gateway_key, gateway.spec.listeners, routes, entries, kind);
}

void Ctx::report_unmatched_parents(const ObjectKey& gateway_key,
                                   std::span<const api::Listener> listeners,
                                   RouteStatusMap& routes,
                                   std::span<const RouteEntry* const> entries,
                                   std::string_view kind) {
  for (const RouteEntry* entry : entries) {
    const auto& route_key = entry->first;
    const api::HttpRoute& route = *entry->second;
    const std::int64_t generation = route.metadata.generation.value_or(0);
    const std::string_view route_kind_name = kind.empty() ? route_kind(route) : kind;
    for (const api::ParentReference& ref : route.spec.parentRefs) {
      const ParentNames n = parent_names(ref, route_key.namespace_);
      if (n.group != api::kGatewayGroup || n.kind != parent_kind ||
          n.namespace_ != gateway_key.namespace_ || n.name != gateway_key.name) {
        continue;
      }
      auto& parents = statuses_of(route, routes)[route_key];
      if (std::ranges::find(parents, ref, &api::RouteParentStatus::parentRef) != parents.end()) {
        continue;  // a listener took it
      }
      // Each listener the reference selects says why it refused the route; one that never
      // looked at it (an invalid listener, or one of another protocol) takes no route of its
      // kind. The listener that came furthest decides the reason.
      std::optional<AttachStage> furthest;
      std::string whys;
      for (const api::Listener& l : listeners) {
        if ((ref.sectionName && *ref.sectionName != l.name) || (ref.port && *ref.port != l.port)) {
          continue;
        }
        const auto said = std::ranges::find_if(listener_refusals, [&](const ListenerRefusal& r) {
          return r.ref == &ref && r.listener == l.name;
        });
        const AttachStage stage = said == listener_refusals.end() ? AttachStage::Kind : said->stage;
        furthest = std::max(furthest.value_or(stage), stage);
        whys += (whys.empty() ? "" : "; ") +
                (said == listener_refusals.end() ? kind_refusal(l, route_kind_name) : said->why);
      }
      // A condition's message holds 32768 bytes.
      constexpr std::size_t kMostReasons = 30000;
      if (whys.size() > kMostReasons) {
        whys.resize(kMostReasons);
        whys += " ...";
      }
      std::vector<kube::Condition> c;
      if (!furthest) {
        c.push_back(condition("Accepted", false, "NoMatchingParent",
                              no_matching_listener(ref, listeners, parent_kind), generation));
      } else {
        // Hostnames are the last thing the API names: a listener that takes the route's kind
        // and namespace but none of its hostnames makes it "NoMatchingListenerHostname"; a
        // route that no listener's allowedRoutes admit, or that another route displaced, is
        // "NotAllowedByListeners".
        c.push_back(condition("Accepted", false,
                              *furthest == AttachStage::Hostname ? "NoMatchingListenerHostname"
                                                                 : "NotAllowedByListeners",
                              "no listener this parentRef selects takes this " +
                                  std::string(route_kind_name) + ": " + whys,
                              generation));
      }
      c.push_back(condition("ResolvedRefs", true, "ResolvedRefs", "", generation));
      record_parent(parents, ref, options.controller_name, std::move(c));
    }
  }
}

}  // namespace morv_k8s::lower
