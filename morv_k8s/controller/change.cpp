/*
 * Turns the difference between two passes into the least work that covers it: the checks run from
 * the narrowest kind to the widest and the first match wins, so whatever matches none gets the
 * default Change, Everything.
 */
#include "morv_k8s/controller/change.hpp"

namespace morv_k8s::controller {

Change classify(const PassMemory& last, const Observed& now) {
  if (now.retry || !last.world || now.outside != last.outside) return {};
  if (now.world == nullptr) {
    if (now.changes == last.changes) return {.kind = ChangeKind::Statuses};
    if (last.in_force && only_slices_changed(last.changes, now.changes)) {
      return {.kind = ChangeKind::Endpoints};
    }
    // Only the quiet window depends on it: whether the Gateways alone can be lowered again is
    // judged on the snapshot.
    if (only_routes_changed(last.changes, now.changes)) return {.kind = ChangeKind::Routes};
    return {};
  }
  static const std::map<world::ObjectKey, lower::AddressList> kNone;
  const auto& assigned = now.assigned != nullptr ? *now.assigned : kNone;
  if (same_apart_from_statuses(*last.world, *now.world, assigned)) {
    return {.kind = ChangeKind::Statuses};
  }
  // Comes after the statuses check because equal objects need no pass even with nothing in force;
  // a patch or a partial lowering builds on what the last pass left.
  if (!last.in_force) return {};
  if (same_apart_from_endpoints(*last.world, *now.world, assigned)) {
    return {.kind = ChangeKind::Endpoints};
  }
  if (same_apart_from_routes(*last.world, *now.world, assigned)) {
    return {.kind = ChangeKind::Routes,
            .gateways = gateways_of_changed_routes(*last.world, *now.world)};
  }
  return {};
}

}  // namespace morv_k8s::controller
