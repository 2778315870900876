/*
 * Checks classify with two tables of cases, one judged on the change counts alone and one on a
 * snapshot. Small builders make the remembered state and the observed one differ in a single
 * respect where they can, so a wrong kind points at the rule that broke. Every row states the
 * outside count the memory holds, unless that count or the missing snapshot is what it tests.
 */
#include "morv_k8s/controller/change.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace morv_k8s::controller {
namespace {

using world::ObjectKey;

// Positions in CacheChanges, in the order of the fields of Readers.
constexpr std::size_t kGateways = 1;
constexpr std::size_t kHttpRoutes = 2;
// Counted from zero: GatewayClasses come first in Readers, so EndpointSlices, the sixth field, sit
// at 5. A field inserted before them shifts this and the later positions.
constexpr std::size_t kSlices = 5;
constexpr std::size_t kListenerSets = 14;
constexpr std::size_t kTcpRoutes = 15;
constexpr std::size_t kUdpRoutes = 16;

// Starts from zeros, which is also what remembered leaves in its changes, so just the kinds named
// here differ, each by one.
CacheChanges bumped(std::initializer_list<std::size_t> kinds) {
  CacheChanges c{};
  for (std::size_t k : kinds) ++c[k];
  return c;
}

api::Gateway gateway(std::string name) {
  api::Gateway gw;
  gw.metadata.namespace_ = "default";
  gw.metadata.name = std::move(name);
  gw.spec.gatewayClassName = "ours";
  return gw;
}

world::World with_gateway() {
  world::World w;
  w.gateways.emplace_back(ObjectKey::create("default", "a"), gateway("a"));
  return w;
}

world::World with_endpoint(std::uint8_t last_octet) {
  world::World w = with_gateway();
  w.endpoints[ObjectKey::create("default", "svc")] = {
      world::EndpointAddr{.port_name = std::nullopt,
                          .port = 8080,
                          .ip = morv_ir::IpAddr::v4(10, 0, 0, last_octet)}};
  return w;
}

// The outside count is 3 rather than the default 0, so an Observed that forgets to set it is
// classified as Everything.
PassMemory remembered(world::World w, bool in_force = true) {
  PassMemory m;
  m.world = std::move(w);
  m.outside = 3;
  m.in_force = in_force;
  return m;
}

TEST(ClassifyChange, FromTheCountsAlone) {
  struct Row {
    const char* name;
    PassMemory last;
    Observed now;
    ChangeKind want;
  };
  // In the first row the counts and outside are equal on both sides, which leaves the missing
  // world as the one reason for Everything.
  const Row rows[] = {
      {"first pass", PassMemory{}, Observed{.outside = 0}, ChangeKind::Everything},
      {"nothing counted", remembered(with_gateway()), Observed{.outside = 3},
       ChangeKind::Statuses},
      {"after a failed pass", remembered(with_gateway()), Observed{.outside = 3, .retry = true},
       ChangeKind::Everything},
      {"a wake-up from outside the caches", remembered(with_gateway()), Observed{.outside = 4},
       ChangeKind::Everything},
      {"slices alone", remembered(with_gateway()),
       Observed{.changes = bumped({kSlices}), .outside = 3}, ChangeKind::Endpoints},
      // Without upstreams in force there is nothing to patch; a change of endpoints is one of
      // the changes a routes pass covers.
      {"slices alone, nothing in force", remembered(with_gateway(), false),
       Observed{.changes = bumped({kSlices}), .outside = 3}, ChangeKind::Routes},
      {"routes and slices", remembered(with_gateway()),
       Observed{.changes = bumped({kHttpRoutes, kSlices}), .outside = 3}, ChangeKind::Routes},
      {"TCP and UDP routes", remembered(with_gateway()),
       Observed{.changes = bumped({kTcpRoutes, kUdpRoutes}), .outside = 3}, ChangeKind::Routes},
      {"a ListenerSet", remembered(with_gateway()),
       Observed{.changes = bumped({kListenerSets}), .outside = 3}, ChangeKind::Everything},
      {"a Gateway", remembered(with_gateway()),
       Observed{.changes = bumped({kGateways, kHttpRoutes}), .outside = 3},
       ChangeKind::Everything},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(classify(row.last, row.now).kind, row.want) << row.name;
  }
}

TEST(ClassifyChange, FromTheSnapshot) {
  // Equal in content to the remembered world but a separate object, so Statuses must come from
  // comparing the objects.
  const world::World same = with_endpoint(1);
  const world::World moved = with_endpoint(2);
  world::World another_gateway = with_endpoint(1);
  another_gateway.gateways.emplace_back(ObjectKey::create("default", "b"), gateway("b"));
  struct Row {
    const char* name;
    bool in_force;
    const world::World* now;
    bool retry;
    ChangeKind want;
  };
  const Row rows[] = {
      // Counts that moved although the objects came back as they were change nothing.
      {"the same objects", true, &same, false, ChangeKind::Statuses},
      {"the same objects after a failed pass", true, &same, true, ChangeKind::Everything},
      {"endpoints moved", true, &moved, false, ChangeKind::Endpoints},
      {"endpoints moved, nothing in force", false, &moved, false, ChangeKind::Everything},
      {"a Gateway added", true, &another_gateway, false, ChangeKind::Everything},
  };
  for (const Row& row : rows) {
    const PassMemory last = remembered(with_endpoint(1), row.in_force);
    // The Gateways count moves in every row, which the counts alone would judge as Everything;
    // Statuses or Endpoints here proves that the snapshot decides.
    const Change got = classify(
        last, Observed{.changes = bumped({kGateways}), .outside = 3, .retry = row.retry,
                       .world = row.now});
    EXPECT_EQ(got.kind, row.want) << row.name;
    // No row expects Routes, the one kind for which classify fills in gateways.
    EXPECT_TRUE(got.gateways.empty()) << row.name;
  }
}

}  // namespace
}  // namespace morv_k8s::controller
