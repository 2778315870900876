#pragma once
// What a pass of the reconcile loop has to do, decided in one place from what changed since the
// last pass: nothing but statuses (mostly the echo of the controller's own writes: no pass at
// all), nothing but endpoints (the running upstreams are patched in place), nothing but routes
// (only the Gateways they name are lowered again) or anything else (the whole translation).
//
// The loop asks twice a pass with the same rules: at the wake-up, from the caches' change counts
// alone (cheap, no snapshot: statuses and endpoints are served at once, and a change of routes
// alone gets the shorter quiet window), and after the quiet window, from the snapshot it will
// translate (a count that moved although the objects came back as they were changes nothing).

#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include "morv_k8s/controller/snapshot.hpp"
#include "morv_k8s/lower/lower.hpp"
#include "morv_k8s/world.hpp"

namespace morv_k8s::controller {

enum class ChangeKind { Statuses, Endpoints, Routes, Everything };

struct Change {
  ChangeKind kind = ChangeKind::Everything;
  // Routes, judged on a snapshot: the Gateways the changed routes name, before or after the
  // change. Empty when judged on the counts alone.
  std::set<world::ObjectKey> gateways{};
};

// What the last pass leaves for the next one to compare with.
struct PassMemory {
  // The snapshot last translated; none before the first pass, and after an endpoint patch the
  // data plane refused (the upstreams are then half done: a whole pass follows).
  std::optional<world::World> world{};
  // The caches' change counts and their update count (status echoes included) when it was taken.
  CacheChanges changes{};
  std::uint64_t updates = 0;
  // The count of wake-ups from outside the caches (a listener bound, leadership won) it had seen:
  // after one, the whole pass runs even when the cluster's objects are as they were.
  std::uint64_t outside = 0;
  // The last pass programmed its configuration and nothing is retried: its upstreams' backends
  // and its lowering memo are in force, so endpoints can be patched and routes lowered alone.
  bool in_force = false;
};

// What the loop sees at the moment it asks.
struct Observed {
  CacheChanges changes{};
  std::uint64_t outside = 0;
  // The pass follows a failed one: only a whole pass can cure that.
  bool retry = false;
  // The snapshot about to be translated, with the address assignments it is translated with;
  // null: the counts alone judge.
  const world::World* world = nullptr;
  const std::map<world::ObjectKey, lower::AddressList>* assigned = nullptr;
};

Change classify(const PassMemory& last, const Observed& now);

}  // namespace morv_k8s::controller
