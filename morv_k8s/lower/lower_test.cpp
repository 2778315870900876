/*
 * Checks the translation of whole snapshots at the level of classes and Gateways: which classes
 * are claimed, which Gateways follow from that, and in what order results come out. A test builds
 * a World in memory from small JSON objects, passes it to lower() with a pinned clock, and
 * compares the returned Lowered field by field. No state is shared between tests, and no memo is
 * used, so the Gateways are lowered afresh.
 */
#include "morv_k8s/lower/lower.hpp"

#include <gtest/gtest.h>

#include "morv_ir/json.hpp"
#include "testing/support/testing_lower.hpp"

namespace morv_k8s::lower {
namespace {

using namespace testing;

TEST(Lower, AWorldWithoutClaimedClassesGivesTheEmptyConfiguration) {
  PinnedClock pinned;
  // The first pass leaves the world empty; the second adds a class of another controller with a
  // Gateway and a route beneath it. Both must give the same result, so unclaimed objects leave no
  // trace, not even a status.
  for (bool with_foreign_class : {false, true}) {
    World world;
    if (with_foreign_class) {
      world.gateway_classes.push_back(parse<api::GatewayClass>(
          R"({"metadata":{"name":"other"},"spec":{"controllerName":"example.com/other"}})"));
      world.gateways.push_back(
          gateway("ns", "gw", R"([{"name":"h","port":80,"protocol":"HTTP"}])"));
      // Ties the Gateway to the foreign class by name; the route reaches it through its parentRef.
      world.gateways.back().second.spec.gatewayClassName = "other";
      world.http_routes.push_back(
          route("ns", "r", R"({"parentRefs":[{"name":"gw"}],"rules":[{}]})"));
    }
    Lowered out = lower(world, Options{}, pinned.clock());
    morv_ir::IrConfig empty = morv_ir::IrConfig::empty();
    // IrConfig::empty() does not stand for the translation's globals, so they are set here before
    // the two JSON texts are compared.
    empty.globals = gateway_globals();
    EXPECT_EQ(morv_ir::canonical_json(out.config), morv_ir::canonical_json(empty));
    EXPECT_TRUE(out.class_statuses.empty());
    EXPECT_TRUE(out.gateway_statuses.empty());
    EXPECT_TRUE(out.route_statuses.empty());
    EXPECT_TRUE(out.certs.empty());
    EXPECT_TRUE(out.upstream_services.empty());
  }
}

TEST(Lower, ClaimsClassesOfItsControllerNameWithTheirOwnGenerations) {
  PinnedClock pinned;
  World world;
  world.gateway_classes.push_back(claimed_class("a"));
  world.gateway_classes.back().metadata.generation = 7;
  world.gateway_classes.push_back(parse<api::GatewayClass>(
      R"({"metadata":{"name":"x"},"spec":{"controllerName":"example.com/other"}})"));
  // Without a name: reported under the empty key, and claims Gateways of the empty class name.
  world.gateway_classes.push_back(
      parse<api::GatewayClass>(R"({"spec":{"controllerName":")" + kController + R"("}})"));
  world.gateways.push_back(gateway("ns", "gw", "[]"));
  world.gateways.back().second.spec.gatewayClassName = "";

  Options options;
  options.addresses[ObjectKey{"ns", "gw"}] = "10.0.0.1";
  Lowered out = lower(world, options, pinned.clock());
  // Three classes went in; the one naming another controller gets no entry.
  ASSERT_EQ(out.class_statuses.size(), 2u);
  EXPECT_EQ(out.class_statuses[0].first, (ObjectKey{"", "a"}));
  // The nameless class comes second, as in the snapshot; sorting by key would put the empty name
  // before "a".
  EXPECT_EQ(out.class_statuses[1].first, (ObjectKey{"", ""}));
  const std::vector<Cond> expected = {
      {"Accepted", "True", "Accepted", "GatewayClass accepted by morv"},
      {"SupportedVersion", "True", "SupportedVersion",
       "Supported by the gateway.networking.k8s.io/v1 standard channel"}};
  for (const auto& [key, conditions] : out.class_statuses) {
    EXPECT_EQ(conds(conditions), expected);
    for (const auto& c : conditions) {
      // The nameless class sets no generation, so 0 is expected for it.
      EXPECT_EQ(c.observedGeneration, key.name == "a" ? 7 : 0);
      EXPECT_EQ(c.lastTransitionTime, pinned.now);
    }
  }
  ASSERT_EQ(out.gateway_statuses.size(), 1u);
  EXPECT_EQ(out.gateway_statuses[0].first, (ObjectKey{"ns", "gw"}));
}

TEST(Lower, LowersGatewaysInKeyOrderWhateverTheSnapshotOrder) {
  PinnedClock pinned;
  World world;
  world.gateway_classes.push_back(claimed_class());
  Options options;
  std::uint16_t port = 8001;
  for (auto [ns, name] : {std::pair{"b", "x"}, {"a", "y"}, {"a", "x"}}) {
    // Each Gateway gets its own port, so the listener order shows the lowering order.
    world.gateways.push_back(gateway(
        ns, name, R"([{"name":"h","port":)" + std::to_string(port++) + R"(,"protocol":"HTTP"}])"));
    // The port was already incremented above, so the first Gateway, b/x, listens on 8001 at
    // 10.0.0.2.
    options.addresses[ObjectKey{ns, name}] = "10.0.0." + std::to_string(port - 8000);
  }
  Lowered out = lower(world, options, pinned.clock());
  ASSERT_EQ(out.gateway_statuses.size(), 3u);
  EXPECT_EQ(out.gateway_statuses[0].first, (ObjectKey{"a", "x"}));
  EXPECT_EQ(out.gateway_statuses[1].first, (ObjectKey{"a", "y"}));
  EXPECT_EQ(out.gateway_statuses[2].first, (ObjectKey{"b", "x"}));
  ASSERT_EQ(out.config.listeners.size(), 3u);
  // Gateway a/x was added last and so holds port 8003, yet it is lowered first.
  EXPECT_EQ(out.config.listeners[0].addr.port(), 8003);
  EXPECT_EQ(out.config.listeners[1].addr.port(), 8002);
  EXPECT_EQ(out.config.listeners[2].addr.port(), 8001);
  // With one listener per Gateway, server i, listener i and the default server reference must all
  // agree on the same position.
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(out.config.servers[i].id, i);
    EXPECT_EQ(out.config.servers[i].listeners, std::vector<std::uint64_t>{i});
    EXPECT_EQ(out.config.listeners[i].default_server, morv_ir::ServerRef{i});
  }
  EXPECT_EQ(morv_ir::json::to_json(out.config.globals), morv_ir::json::to_json(gateway_globals()));
}

}  // namespace
}  // namespace morv_k8s::lower
