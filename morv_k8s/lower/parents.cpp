/*
 * Resolves parent references, merges the conditions reported for a parent, and checks reference
 * grants. parent_names fills in the defaults of a reference; record_parent keeps one status entry
 * per distinct reference and lets replaces settle conflicting conditions; grant_allows searches
 * the grants of the target's namespace.
 */
#include <algorithm>

#include "morv_k8s/lower/ctx.hpp"

namespace morv_k8s::lower {
namespace {

// Whether a new condition of a type already recorded with another status replaces it: a True
// acceptance wins over refusals, an unresolved reference over resolved ones.
bool replaces(const kube::Condition& now, const kube::Condition& before) {
  // With an equal status the newer condition wins, so its reason and message replace the old ones.
  if (now.status == before.status) return true;
  if (now.type == "Accepted") return now.status == "True";
  if (now.type == "ResolvedRefs") return now.status == "False";
  return true;
}

}  // namespace

// The result holds views into ref and route_namespace and copies nothing, so both must outlive it.
// An empty group counts as the Gateway group, just like an absent one.
ParentNames parent_names(const api::ParentReference& ref, std::string_view route_namespace) {
  ParentNames n;
  n.group = ref.group && !ref.group->empty() ? std::string_view(*ref.group) : api::kGatewayGroup;
  n.kind = ref.kind ? std::string_view(*ref.kind) : std::string_view("Gateway");
  n.namespace_ = ref.namespace_ ? std::string_view(*ref.namespace_) : route_namespace;
  n.name = ref.name;
  return n;
}

void record_parent(std::vector<api::RouteParentStatus>& parents, const api::ParentReference& ref,
                   std::string_view controller_name, std::vector<kube::Condition> conditions) {
  // Entries are matched by the whole reference, not by the object it resolves to. The controller
  // name of an existing entry is left as it is.
  auto entry = std::ranges::find(parents, ref, &api::RouteParentStatus::parentRef);
  if (entry == parents.end()) {
    parents.push_back({ref, std::string(controller_name), std::move(conditions)});
    return;
  }
  for (kube::Condition& c : conditions) {
    auto old = std::ranges::find(entry->conditions, c.type, &kube::Condition::type);
    if (old == entry->conditions.end()) {
      entry->conditions.push_back(std::move(c));
    } else if (replaces(c, *old)) {
      *old = std::move(c);
    }
  }
}

// One grant must cover both sides: a from entry of one grant can't be joined with a to entry of
// another.
bool Ctx::grant_allows(std::string_view to_namespace, std::string_view from_kind,
                       std::string_view from_namespace, std::string_view to_kind,
                       std::string_view to_name, std::string_view from_group) const {
  for (const auto& [key, grant] : world.reference_grants) {
    if (key.namespace_ != to_namespace) continue;
    const bool from_ok =
        std::ranges::any_of(grant.spec.from, [&](const api::ReferenceGrantFrom& f) {
          return f.group == from_group && f.kind == from_kind &&
                 f.namespace_ == from_namespace;
        });
    const bool to_ok = std::ranges::any_of(grant.spec.to, [&](const api::ReferenceGrantTo& t) {
      // Targets must be in the core group, written as an empty text. A to entry without a name
      // covers each object of its kind.
      return t.group.empty() && t.kind == to_kind && (!t.name || *t.name == to_name);
    });
    if (from_ok && to_ok) return true;
  }
  return false;
}

}  // namespace morv_k8s::lower
