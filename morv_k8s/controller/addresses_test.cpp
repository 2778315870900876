#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "morv_core/event.hpp"
#include "morv_k8s/controller/controller.hpp"

namespace morv_k8s::controller {
namespace {

using morv_core::event::Capture;
using morv_core::event::Level;
using world::ObjectKey;
using Assigned = std::map<ObjectKey, std::string>;

// A controller that sends nothing: assignment touches only its map.
Controller make(std::vector<std::string> pool) {
  kube::Config config;
  config.server = "http://127.0.0.1:9";
  return Controller(*kube::Client::create(std::move(config)), lower::Options{}, std::move(pool),
                    nullptr);
}

world::World with_gateways(std::vector<ObjectKey> keys) {
  world::World w;
  for (auto& key : keys) {
    api::Gateway gw;
    gw.metadata.namespace_ = key.namespace_;
    gw.metadata.name = key.name;
    // No class of this controller, or none at all: every Gateway takes an address.
    gw.spec.gatewayClassName = "someone-else";
    w.gateways.emplace_back(std::move(key), std::move(gw));
  }
  return w;
}

// The "assigned address" and "address pool exhausted" lines as (message, gateway, address).
std::vector<std::vector<std::string>> lines(const Capture& capture) {
  std::vector<std::vector<std::string>> out;
  for (const auto& r : capture.records()) {
    if (r.target != "morv_k8s::controller") continue;
    std::vector<std::string> line{r.message, std::string(r.field("gateway").value_or("-"))};
    if (auto a = r.field("address")) line.emplace_back(*a);
    out.push_back(std::move(line));
    EXPECT_EQ(r.level, r.message == "assigned address" ? Level::Info : Level::Warn) << r.message;
  }
  return out;
}

const ObjectKey key_a{"a", "gw"}, key_b{"b", "gw"}, key_zero{"0", "gw"}, key_c{"c", "gw"};

TEST(AssignAddresses, HandsOutThePoolInKeyOrderWhateverTheSnapshotOrder) {
  auto ctl = make({"10.0.0.1", "10.0.0.2"});
  Capture capture;
  ctl.assign_addresses(with_gateways({key_b, key_a}));
  EXPECT_EQ(ctl.assigned, (Assigned{{key_a, "10.0.0.1"}, {key_b, "10.0.0.2"}}));
  EXPECT_EQ(lines(capture),
            (std::vector<std::vector<std::string>>{{"assigned address", "a/gw", "10.0.0.1"},
                                                   {"assigned address", "b/gw", "10.0.0.2"}}));
}

TEST(AssignAddresses, ExhaustedPoolWarnsInEveryPassAndMovesNothing) {
  auto ctl = make({"10.0.0.1", "10.0.0.2"});
  ctl.assign_addresses(with_gateways({key_a, key_b}));
  const auto before = ctl.assigned;
  Capture capture;
  // 0/gw sorts before both but finds every address held.
  for (int pass = 0; pass < 2; ++pass)
    ctl.assign_addresses(with_gateways({key_a, key_zero, key_b}));
  EXPECT_EQ(ctl.assigned, before);
  EXPECT_EQ(lines(capture),
            (std::vector<std::vector<std::string>>{{"address pool exhausted", "0/gw"},
                                                   {"address pool exhausted", "0/gw"}}));
}

TEST(AssignAddresses, AssignmentsOutliveTheirGateways) {
  auto ctl = make({"10.0.0.1", "10.0.0.2"});
  ctl.assign_addresses(with_gateways({key_a}));
  // a/gw is gone: its address stays held, so c/gw gets the next one.
  ctl.assign_addresses(with_gateways({key_c}));
  EXPECT_EQ(ctl.assigned, (Assigned{{key_a, "10.0.0.1"}, {key_c, "10.0.0.2"}}));
  Capture capture;
  // a/gw comes back under its old key and finds its address; nothing is logged for it.
  ctl.assign_addresses(with_gateways({key_c, key_a}));
  EXPECT_EQ(ctl.assigned, (Assigned{{key_a, "10.0.0.1"}, {key_c, "10.0.0.2"}}));
  // b/gw finds the pool exhausted although a/gw was away for a pass.
  ctl.assign_addresses(with_gateways({key_b}));
  EXPECT_EQ(lines(capture),
            (std::vector<std::vector<std::string>>{{"address pool exhausted", "b/gw"}}));
}

TEST(AssignAddresses, TextNamedTwiceInThePoolIsHandedOutOnce) {
  auto ctl = make({"10.0.0.1", "10.0.0.1", "10.0.0.3"});
  ctl.assign_addresses(with_gateways({key_a, key_b, key_c}));
  EXPECT_EQ(ctl.assigned, (Assigned{{key_a, "10.0.0.1"}, {key_b, "10.0.0.3"}}));
}

TEST(AssignAddresses, NoGatewaysOrAnEmptyPool) {
  auto ctl = make({"10.0.0.1"});
  Capture capture;
  ctl.assign_addresses(world::World{});
  EXPECT_TRUE(ctl.assigned.empty());
  EXPECT_TRUE(lines(capture).empty());

  auto none = make({});
  none.assign_addresses(with_gateways({key_a}));
  EXPECT_TRUE(none.assigned.empty());
  EXPECT_EQ(lines(capture),
            (std::vector<std::vector<std::string>>{{"address pool exhausted", "a/gw"}}));
}

}  // namespace
}  // namespace morv_k8s::controller
