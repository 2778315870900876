/*
 * Runs Controller::assign_addresses over hand-built snapshots and checks the held addresses, the
 * refusals and the logged events. Holdings carry over from one pass to the next on the same
 * controller, while refusals are rebuilt on each pass, so several tests call it repeatedly to see
 * what stays and what changes. A Capture is opened after any setup pass whose events should not
 * count. A restart is played by a new controller, which has only the Gateways' statuses to go by.
 */
#include <gtest/gtest.h>

#include <algorithm>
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
using Assigned = std::map<ObjectKey, lower::AddressList>;

// A controller that sends nothing: assignment touches only its map.
Controller make(std::vector<std::string> pool) {
  // Assignment makes no call through the client, so the server URL only has to be accepted by
  // create.
  kube::Config config;
  config.server = "http://127.0.0.1:9";
  return Controller(*kube::Client::create(std::move(config)), lower::Options{}, std::move(pool),
                    nullptr);
}

// With spec.addresses left empty the Gateway asks for one address of the pool's choice, and with
// no status it has no earlier address to keep.
api::Gateway gateway_of(const ObjectKey& key, std::string class_name = "ours") {
  api::Gateway gw;
  gw.metadata.namespace_ = key.namespace_;
  gw.metadata.name = key.name;
  gw.spec.gatewayClassName = std::move(class_name);
  return gw;
}

// A snapshot with the class "ours" of this controller and the class "theirs" of another.
world::World with_classes() {
  world::World w;
  for (auto [name, controller] : {std::pair{"ours", "morv.dev/gateway-controller"},
                                  std::pair{"theirs", "example.net/other"}}) {
    api::GatewayClass c;
    c.metadata.name = name;
    // The name given for "ours" has to equal the default controller_name in the Options that make
    // passes; otherwise no class is claimed and the Gateways here are ignored.
    c.spec.controllerName = controller;
    w.gateway_classes.push_back(std::move(c));
  }
  return w;
}

// Keeps the order of `keys` in the snapshot, so a test can show that the result does not depend on
// it.
world::World with_gateways(std::vector<ObjectKey> keys) {
  world::World w = with_classes();
  for (auto& key : keys) w.gateways.emplace_back(key, gateway_of(key));
  return w;
}

// The "assigned address" and "address pool exhausted" lines as (message, gateway, address).
std::vector<std::vector<std::string>> lines(const Capture& capture) {
  std::vector<std::vector<std::string>> out;
  for (const auto& r : capture.records()) {
    if (r.target != "morv_k8s::controller") continue;
    std::vector<std::string> line{r.message, std::string(r.field("gateway").value_or("-"))};
    // The exhaustion warning carries no address, so its line has two entries where the others have
    // three.
    if (auto a = r.field("address")) line.emplace_back(*a);
    out.push_back(std::move(line));
    // Checked here so that every test that reads the lines also checks their levels.
    EXPECT_EQ(r.level, r.message == "address pool exhausted" ? Level::Warn : Level::Info)
        << r.message;
  }
  return out;
}

// The names are equal, so the namespace decides the order in which Gateways are served: 0, a, b,
// c.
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

TEST(AssignAddresses, ExhaustedPoolWarnsOnceAndMovesNothing) {
  auto ctl = make({"10.0.0.1", "10.0.0.2"});
  ctl.assign_addresses(with_gateways({key_a, key_b}));
  // Both addresses are held from here on, which leaves nothing for a Gateway that comes later,
  // even one with a smaller key.
  const auto before = ctl.assigned;
  Capture capture;
  // 0/gw sorts before both but finds every address held, pass after pass.
  for (int pass = 0; pass < 3; ++pass)
    ctl.assign_addresses(with_gateways({key_a, key_zero, key_b}));
  EXPECT_EQ(ctl.assigned, before);
  // One line for three passes: a warning is held back when the refusal of the pass before already
  // contains the same message.
  EXPECT_EQ(lines(capture),
            (std::vector<std::vector<std::string>>{{"address pool exhausted", "0/gw"}}));
}

TEST(AssignAddresses, AddressesOfGoneGatewaysAreFreeAgain) {
  auto ctl = make({"10.0.0.1", "10.0.0.2"});
  ctl.assign_addresses(with_gateways({key_a}));
  Capture capture;
  // a/gw is gone: its address is released, and c/gw takes it.
  ctl.assign_addresses(with_gateways({key_c}));
  EXPECT_EQ(ctl.assigned, (Assigned{{key_c, "10.0.0.1"}}));
  // Churn never uses the pool up: one Gateway at a time always finds an address.
  for (const ObjectKey& key : {key_a, key_b, key_zero, key_a, key_b}) {
    ctl.assign_addresses(with_gateways({key}));
    EXPECT_EQ(ctl.assigned, (Assigned{{key, "10.0.0.1"}})) << world::to_string(key);
  }
  // Each departure is said: a/gw went three times.
  const auto seen = lines(capture);
  // Once when c/gw replaces it, and twice in the loop, where b/gw follows it both times.
  EXPECT_EQ(
      std::ranges::count(seen, std::vector<std::string>{"released address", "a/gw", "10.0.0.1"}),
      3);
  EXPECT_EQ(std::ranges::count_if(seen,
                                  [](const auto& l) {
                                    return l[0] != "assigned address" && l[0] != "released address";
                                  }),
            0);
}

TEST(AssignAddresses, TextNamedTwiceInThePoolIsHandedOutOnce) {
  auto ctl = make({"10.0.0.1", "10.0.0.1", "10.0.0.3"});
  ctl.assign_addresses(with_gateways({key_a, key_b, key_c}));
  EXPECT_EQ(ctl.assigned, (Assigned{{key_a, "10.0.0.1"}, {key_b, "10.0.0.3"}}));
}

TEST(AssignAddresses, OnlyClaimedGatewaysTakeAddresses) {
  auto ctl = make({"10.0.0.1"});
  world::World w = with_gateways({key_b});
  w.gateways.emplace_back(key_a, gateway_of(key_a, "theirs"));
  w.gateways.emplace_back(key_zero, gateway_of(key_zero, "no-such-class"));
  ctl.assign_addresses(w);
  // Both unclaimed Gateways have smaller keys than b/gw, so either would have taken the only
  // address had it been served.
  EXPECT_EQ(ctl.assigned, (Assigned{{key_b, "10.0.0.1"}}));
  EXPECT_TRUE(ctl.unassigned.empty());
}

// A restarted controller keeps what the statuses report, and new Gateways stay off those
// addresses, also when the Gateway that reports one waits for another address.
TEST(AssignAddresses, StatusesAndRequestsComeBeforeKeyOrder) {
  auto ctl = make({"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"});
  world::World w = with_classes();
  const auto reporting = [](const ObjectKey& key, std::string address) {
    api::Gateway gw = gateway_of(key);
    gw.status = api::GatewayStatus{{{"IPAddress", std::move(address)}}, {}, {}};
    return gw;
  };
  w.gateways.emplace_back(key_zero, gateway_of(key_zero));
  w.gateways.emplace_back(key_a, reporting(key_a, "10.0.0.1"));
  api::Gateway asks = reporting(key_b, "10.0.0.2");
  asks.spec.addresses = {{"IPAddress", "10.0.0.3"}};
  w.gateways.emplace_back(key_b, asks);
  api::Gateway wants_held = gateway_of(key_c);
  // An entry without a type is treated as an IPAddress.
  wants_held.spec.addresses = {{std::nullopt, "10.0.0.1"}};
  w.gateways.emplace_back(key_c, wants_held);
  ctl.assign_addresses(w);
  EXPECT_EQ(ctl.assigned,
            (Assigned{{key_a, "10.0.0.1"}, {key_b, "10.0.0.3"}, {key_zero, "10.0.0.4"}}));
  EXPECT_EQ(ctl.unassigned.at(key_c),
            (lower::AddressRefusal{
                "AddressNotAssigned",
                R"(spec.addresses asks for "10.0.0.1", which another Gateway holds)"}));
}

TEST(AssignAddresses, RequestsThePoolCannotMeet) {
  struct Case {
    std::vector<api::GatewaySpecAddress> asked;
    std::string reason;
    std::string message;
  };
  const Case cases[] = {
      {{{"IPAddress", "10.9.9.9"}},
       "AddressNotUsable",
       R"(spec.addresses asks for "10.9.9.9", which is not in --address-pool)"},
      {{{"Hostname", "gw.example"}},
       "UnsupportedAddress",
       R"(spec.addresses type "Hostname" is not supported; only IPAddress is)"},
      // The type is refused first, wherever it stands.
      {{{"IPAddress", "10.0.0.1"}, {"example.net/custom", "x"}},
       "UnsupportedAddress",
       R"(spec.addresses type "example.net/custom" is not supported; only IPAddress is)"},
      {{{std::nullopt, "10.0.0.1"}, {std::nullopt, "10.0.0.2"}},
       "AddressNotAssigned",
       R"(spec.addresses asks for "10.0.0.1", "10.0.0.2", which other Gateways hold)"},
      {{{std::nullopt, "10.9.9.9"}, {std::nullopt, "10.9.9.8"}},
       "AddressNotUsable",
       R"(spec.addresses asks for "10.9.9.9", "10.9.9.8", which are not in --address-pool)"},
      // Every fault is named; the first gives the reason.
      {{{"IPAddress", "10.0.0.1"}, {"IPAddress", "10.9.9.9"}, {"IPAddress", ""}},
       "AddressNotUsable",
       R"(spec.addresses asks for "10.9.9.9", which is not in --address-pool; )"
       R"(spec.addresses asks for "10.0.0.1", which another Gateway holds; )"
       "no address left in --address-pool (2 addresses, all assigned)"},
      {{{"IPAddress", ""}},
       "AddressNotAssigned",
       "no address left in --address-pool (2 addresses, all assigned)"},
  };
  for (const Case& c : cases) {
    auto ctl = make({"10.0.0.1", "10.0.0.2"});
    // Gives both pool addresses to a/gw and b/gw first, so that no request of c/gw can be met in
    // the second pass.
    ctl.assign_addresses(with_gateways({key_a, key_b}));
    world::World w = with_gateways({key_a, key_b});
    api::Gateway gw = gateway_of(key_c);
    gw.spec.addresses = c.asked;
    w.gateways.emplace_back(key_c, gw);
    ctl.assign_addresses(w);
    EXPECT_FALSE(ctl.assigned.contains(key_c)) << c.message;
    // Indexing adds an empty refusal when there is none, so a missing one shows as a mismatch
    // rather than an exception.
    EXPECT_EQ(ctl.unassigned[key_c], (lower::AddressRefusal{c.reason, c.message}));
  }
}

// A Gateway that asks for several addresses holds every usable one, named or left to the pool,
// is told which it cannot have, keeps them over a restart and gives back only what it stops
// asking for.
TEST(AssignAddresses, SeveralAddressesForOneGateway) {
  const std::vector<std::string> pool = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"};
  auto ctl = make(pool);
  world::World w = with_gateways({key_a});
  api::Gateway several = gateway_of(key_b);
  // One named address, one left to the pool by its empty value, and one the pool does not have,
  // which is refused without costing the Gateway the other two.
  several.spec.addresses = {
      {"IPAddress", "10.0.0.3"}, {"IPAddress", ""}, {"IPAddress", "10.9.9.9"}};
  w.gateways.emplace_back(key_b, several);
  ctl.assign_addresses(w);
  const Assigned first{{key_a, "10.0.0.1"},
                       {key_b, std::vector<std::string>{"10.0.0.3", "10.0.0.2"}}};
  EXPECT_EQ(ctl.assigned, first);
  EXPECT_EQ(ctl.unassigned,
            (std::map<ObjectKey, lower::AddressRefusal>{
                {key_b,
                 {"AddressNotUsable", R"(spec.addresses asks for "10.9.9.9", which is not in )"
                                      "--address-pool"}}}));
  // Passes after the first, and a restarted controller that reads the statuses, move nothing.
  ctl.assign_addresses(w);
  EXPECT_EQ(ctl.assigned, first);
  for (auto& [key, gw] : w.gateways) {
    gw.status = api::GatewayStatus{};
    for (const std::string& a : first.at(key).items)
      gw.status->addresses.push_back({"IPAddress", a});
  }
  // Varies the snapshot order for the restart and puts b/gw at index 0, where the change of its
  // request below expects it.
  std::ranges::reverse(w.gateways);
  auto restarted = make(pool);
  restarted.assign_addresses(w);
  EXPECT_EQ(restarted.assigned, first);

  // Asking for 10.0.0.3 alone gives back the pool's choice and keeps the named one.
  Capture capture;
  w.gateways[0].second.spec.addresses = {{"IPAddress", "10.0.0.3"}};
  restarted.assign_addresses(w);
  EXPECT_EQ(restarted.assigned, (Assigned{{key_a, "10.0.0.1"}, {key_b, "10.0.0.3"}}));
  EXPECT_TRUE(restarted.unassigned.empty());
  EXPECT_EQ(lines(capture),
            (std::vector<std::vector<std::string>>{{"released address", "b/gw", "10.0.0.2"}}));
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
  // The same Capture covers both controllers; the pass over the empty snapshot added nothing to
  // it.
  EXPECT_EQ(lines(capture),
            (std::vector<std::vector<std::string>>{{"address pool exhausted", "a/gw"}}));
}

}  // namespace
}  // namespace morv_k8s::controller
