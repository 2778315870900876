#include <algorithm>
#include <set>
#include <tuple>

#include "morv_ir/text.hpp"
#include "morv_k8s/lower/ctx.hpp"

namespace morv_k8s::lower {
namespace {

// The listener that holds a (port, protocol, hostname) once it has joined; later listeners of
// the port must agree with it.
struct Holder {
  std::uint16_t port;
  std::string_view protocol;
  const std::optional<std::string>* hostname;
};

// The conflict of a listener with those that hold its port (its UDP side for a UDP listener),
// empty when it has none: by protocol when the port cannot serve both, by hostname when a
// listener told apart by the same name has it. TCP and UDP listeners have no hostname to tell
// their connections apart by: two of one protocol on a port conflict whatever hostnames they name.
std::string_view conflict_with(const api::Listener& l, std::span<const Holder> holders) {
  const std::string_view protocol = port_protocol(l);
  const bool udp = l.protocol == "UDP";
  const bool named = l.protocol != "TCP" && !udp;
  std::set<std::string_view> protocols{protocol};
  std::string_view found;
  for (const Holder& h : holders) {
    if (h.port != l.port || (h.protocol == "UDP") != udp) continue;
    protocols.insert(h.protocol);
    if ((!named || *h.hostname == l.hostname) && name_space(h.protocol) == name_space(protocol)) {
      found = "HostnameConflict";
    }
  }
  return shareable(protocols) ? found : std::string_view("ProtocolConflict");
}

bool has_condition(const api::ListenerStatus& l, std::string_view type, bool status) {
  return std::ranges::any_of(l.conditions, [&](const kube::Condition& c) {
    return c.type == type && c.status == (status ? "True" : "False");
  });
}

// A listener is valid when it is accepted, resolved its references, and is not in conflict.
bool valid_listener(const api::ListenerStatus& l) {
  return has_condition(l, "Accepted", true) && has_condition(l, "ResolvedRefs", true) &&
         !has_condition(l, "Conflicted", true);
}

std::string set_name(const ObjectKey& key) { return "ListenerSet " + world::to_string(key); }

}  // namespace

ListenerSetIndex listener_sets_by_gateway(const World& world) {
  ListenerSetIndex out;
  for (const ListenerSetEntry& entry : world.listener_sets) {
    const api::ParentGatewayReference& parent = entry.second.spec.parentRef;
    const bool names_gateway =
        (!parent.group || *parent.group == api::kGatewayGroup) &&
        (!parent.kind || *parent.kind == "Gateway");
    if (!names_gateway) continue;
    out[ObjectKey::create(parent.namespace_.value_or(entry.first.namespace_), parent.name)]
        .push_back(&entry);
  }
  for (auto& [gateway, sets] : out) {
    std::ranges::stable_sort(sets, {}, [](const ListenerSetEntry* e) {
      return std::tuple(created_text(e->second.metadata.creationTimestamp),
                        e->first.namespace_ + "/" + e->first.name);
    });
  }
  return out;
}

bool listeners_allowed(const World& world, const ObjectKey& gateway_key,
                       const api::Gateway& gateway, std::string_view ns) {
  const auto& allowed = gateway.spec.allowedListeners;
  if (!allowed || !allowed->namespaces) return false;
  const api::RouteNamespaces& namespaces = *allowed->namespaces;
  const std::string_view from = namespaces.from ? std::string_view(*namespaces.from) : "None";
  if (from == "All") return true;
  if (from == "Same") return ns == gateway_key.namespace_;
  if (from == "Selector") {
    if (!namespaces.selector) return false;
    const auto labels = world.namespace_labels.find(std::string(ns));
    return labels != world.namespace_labels.end() &&
           selector_admits(*namespaces.selector, labels->second);
  }
  return false;
}

std::vector<JoiningSet> joining_sets(
    const World& world, const ObjectKey& gateway_key, const api::Gateway& gateway,
    std::span<const ListenerSetEntry* const> naming,
    const std::map<std::string, std::string_view, std::less<>>& gateway_conflicted) {
  std::vector<Holder> holders;
  for (const api::Listener& l : gateway.spec.listeners) {
    if (gateway_conflicted.contains(l.name) || route_kinds_of(l.protocol).empty()) continue;
    holders.push_back({l.port, port_protocol(l), &l.hostname});
  }
  std::vector<JoiningSet> out;
  out.reserve(naming.size());
  for (const ListenerSetEntry* entry : naming) {
    JoiningSet& set = out.emplace_back();
    set.entry = entry;
    set.allowed = listeners_allowed(world, gateway_key, gateway, entry->first.namespace_);
    if (!set.allowed) continue;
    for (const api::Listener& l : entry->second.spec.listeners) {
      const std::string_view conflict = conflict_with(l, holders);
      set.conflicts.push_back(conflict);
      if (conflict.empty() && !route_kinds_of(l.protocol).empty()) {
        holders.push_back({l.port, port_protocol(l), &l.hostname});
      }
    }
  }
  return out;
}

std::span<const ListenerSetEntry* const> Ctx::sets_naming(const ObjectKey& gateway) const {
  const auto named = sets_by_gateway.find(gateway);
  if (named == sets_by_gateway.end()) return {};
  return named->second;
}

void Ctx::refuse_set_parents(const ObjectKey& set_key, RouteStatusMap& routes,
                             std::span<const RouteEntry* const> entries, std::string_view kind,
                             const std::string& why) {
  for (const RouteEntry* entry : entries) {
    const auto& route_key = entry->first;
    const api::HttpRoute& route = *entry->second;
    const std::int64_t generation = route.metadata.generation.value_or(0);
    const std::string_view route_kind_name = kind.empty() ? route_kind(route) : kind;
    for (const api::ParentReference& ref : route.spec.parentRefs) {
      const ParentNames n = parent_names(ref, route_key.namespace_);
      if (n.group != api::kGatewayGroup || n.kind != "ListenerSet" ||
          n.namespace_ != set_key.namespace_ || n.name != set_key.name) {
        continue;
      }
      std::vector<kube::Condition> c;
      c.push_back(condition("Accepted", false, "NoMatchingParent",
                            set_name(set_key) + " takes no " + std::string(route_kind_name) +
                                ": " + why,
                            generation));
      c.push_back(condition("ResolvedRefs", true, "ResolvedRefs", "", generation));
      record_parent(statuses_of(route, routes)[route_key], ref, options.controller_name,
                    std::move(c));
    }
  }
}

std::int32_t Ctx::listener_set_statuses_of(std::span<JoiningSet> sets,
                                           const api::Gateway& gateway, const Refusal* refused,
                                           bool has_address) {
  const std::string gateway_name =
      "Gateway " + gateway.metadata.namespace_.value_or("") + "/" +
      gateway.metadata.name.value_or("");
  std::int32_t accepted_sets = 0;
  for (JoiningSet& set : sets) {
    const ObjectKey& key = set.entry->first;
    const std::int64_t generation = set.entry->second.metadata.generation.value_or(0);
    api::ListenerSetStatus status;
    const auto both = [&](std::string_view reason, const std::string& message) {
      status.conditions.push_back(
          condition("Accepted", false, std::string(reason), message, generation));
      status.conditions.push_back(
          condition("Programmed", false, std::string(reason), message, generation));
    };
    if (!set.allowed) {
      both("NotAllowed", "the allowedListeners of " + gateway_name +
                             " does not admit ListenerSets of namespace " +
                             morv_ir::quoted(key.namespace_));
      listener_set_statuses.emplace_back(key, std::move(status));
      continue;
    }
    // The listeners in the order of the set's spec, whatever the order of their ports.
    std::vector<api::ListenerStatus> ordered;
    ordered.reserve(set.listeners.size());
    for (const api::Listener& l : set.entry->second.spec.listeners) {
      const auto found = std::ranges::find(set.listeners, l.name, &api::ListenerStatus::name);
      if (found != set.listeners.end()) ordered.push_back(std::move(*found));
    }
    status.listeners = std::move(ordered);
    std::string invalid;
    std::size_t valid = 0;
    bool any_programmed = false;
    for (const api::ListenerStatus& l : status.listeners) {
      if (valid_listener(l)) {
        ++valid;
        any_programmed = any_programmed || has_condition(l, "Programmed", true);
      } else {
        invalid += (invalid.empty() ? "" : ", ") + morv_ir::quoted(l.name);
      }
    }
    if (refused) {
      status.conditions.push_back(condition("Accepted", false, "ParentNotAccepted",
                                            gateway_name + " is not accepted: " + refused->message,
                                            generation));
      status.conditions.push_back(condition("Programmed", false, "ParentNotProgrammed",
                                            gateway_name + " is not accepted, so nothing of it "
                                                           "is programmed",
                                            generation));
    } else if (valid == 0) {
      both("ListenersNotValid", "no listener is valid: " + invalid + "; see listener conditions");
    } else {
      ++accepted_sets;
      if (invalid.empty()) {
        status.conditions.push_back(
            condition("Accepted", true, "Accepted", "ListenerSet accepted", generation));
      } else {
        status.conditions.push_back(condition(
            "Accepted", true, "ListenersNotValid",
            "listeners not valid: " + invalid + "; the other listeners are accepted", generation));
      }
      if (any_programmed) {
        status.conditions.push_back(
            condition("Programmed", true, "Programmed", "ListenerSet programmed", generation));
      } else if (!has_address) {
        status.conditions.push_back(condition("Programmed", false, "ParentNotProgrammed",
                                              gateway_name + " has no address assigned",
                                              generation));
      } else {
        status.conditions.push_back(condition("Programmed", false, "Invalid",
                                              "no listener could be programmed", generation));
      }
    }
    listener_set_statuses.emplace_back(key, std::move(status));
  }
  return accepted_sets;
}

}  // namespace morv_k8s::lower
