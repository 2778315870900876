#include "morv_k8s/controller/gateway_service.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace morv_k8s::controller {
namespace {

// A Service name must be a DNS label that starts with a letter (RFC 1035), at most 63
// characters; the API server refuses any other, which the API double does not check.
TEST(GatewayServiceName, IsAValidServiceNameOfItsOwnForEveryGateway) {
  const std::regex label("[a-z]([-a-z0-9]*[a-z0-9])?");
  const std::string long_name(253, 'g');
  const std::vector<world::ObjectKey> gateways = {
      {"default", "check"},
      // Joined with a dash, these two read the same: the hash keeps them apart.
      {"a-b", "c"},
      {"a", "b-c"},
      // Dots of a DNS subdomain name, and names far longer than a label.
      {"edge.example", "public.v2"},
      {"9ns", long_name},
      {std::string(63, 'n'), "gw"},
      {std::string(63, 'n'), "gx"},
  };
  std::set<std::string> names;
  for (const world::ObjectKey& gateway : gateways) {
    const std::string name = service_name(gateway);
    EXPECT_LE(name.size(), 63u) << name;
    EXPECT_TRUE(std::regex_match(name, label)) << name;
    EXPECT_EQ(service_name(gateway), name) << "the same Gateway, another name";
    names.insert(name);
  }
  EXPECT_EQ(names.size(), gateways.size());
  EXPECT_TRUE(service_name({"default", "check"}).starts_with("morv-default-check-"));
}

}  // namespace
}  // namespace morv_k8s::controller

namespace morv_k8s::controller {
namespace {

template <class T>
T decoded(const std::string& text) {
  auto out = api::deserialize<T>(text);
  if (!out) ADD_FAILURE() << text;
  return out ? std::move(*out) : T{};
}

// Which Services of the gateway's namespace one pass writes, by the marks they carry: only
// those that carry this controller's name and name a Gateway of its classes (or, made before
// Services carried the name, have the very name it gives its Gateway's Service) are changed or
// deleted; a selector key added by hand is removed by name.
TEST(GatewayServiceWrites, OnlyThisControllersServicesAreWritten) {
  constexpr std::string_view kMine = "morv.dev/gateway-controller";
  const std::string gone = service_name({"x", "gone"});
  const std::string live = service_name({"x", "gw"});
  const std::string labels =
      R"("labels":{"app.kubernetes.io/managed-by":"morv-gateway","morv.dev/gateway-namespace":"x",)"
      R"("morv.dev/gateway-name":"gw","gateway.networking.k8s.io/gateway-name":"gw"})";
  const std::string spec =
      R"("spec":{"type":"ClusterIP","selector":{"app":"gw"},"ports":[{"name":"port-80","port":80,)"
      R"("targetPort":20000}]})";
  const auto svc = [&](const std::string& name, const std::string& annotations,
                       const std::string& rest) {
    return R"({"metadata":{"name":")" + name + R"(","namespace":"gwns","annotations":{)" +
           annotations + "}" + rest + "}," + spec + "}";
  };
  const std::string mine_gw =
      R"("morv.dev/gateway":"x/gw","morv.dev/controller":")" + std::string(kMine) + "\"";
  struct Case {
    std::string what;
    std::string service;
    std::string writes;  // "kind name" of each write
  };
  const std::vector<Case> cases = {
      {"as wanted", svc(live, mine_gw, "," + labels), ""},
      {"its Gateway gone",
       svc(gone,
           R"("morv.dev/gateway":"x/gone","morv.dev/controller":")" + std::string(kMine) + "\"",
           "," + labels),
       "create " + live + ";delete " + gone},
      {"another controller's, its Gateway gone",
       svc(gone, R"("morv.dev/gateway":"x/gone","morv.dev/controller":"example.net/other")",
           "," + labels),
       "create " + live},
      {"labelled by hand", svc("metrics", "", "," + labels), "create " + live},
      {"labelled and named for a Gateway before Services carried the name",
       svc(live, R"("morv.dev/gateway":"x/gw")", "," + labels), "update " + live},
      {"named so but another controller's",
       svc(live, R"("morv.dev/gateway":"x/gw","morv.dev/controller":"example.net/other")",
           "," + labels),
       ""},
  };
  // The class "morv" of this controller, its Gateway x/gw, and `text` as a Service of gwns.
  const auto world_with = [&](const std::string& text) {
    world::World world;
    world.gateway_classes.push_back(decoded<api::GatewayClass>(
        R"({"metadata":{"name":"morv"},"spec":{"controllerName":")" + std::string(kMine) + "\"}}"));
    world.gateways.emplace_back(
        world::ObjectKey{"x", "gw"},
        decoded<api::Gateway>(
            R"({"metadata":{"name":"gw","namespace":"x"},"spec":{"gatewayClassName":"morv",)"
            R"("listeners":[{"name":"http","port":80,"protocol":"HTTP"}]}})"));
    const auto service = decoded<kube::Service>(text);
    const world::ObjectKey key{"gwns", *service.metadata.name};
    world.services[key] = world::service_info(service);
    world.gateway_services[key] = service;
    return world;
  };
  ServiceMode mode;
  mode.type = "ClusterIP";
  mode.ns = "gwns";
  mode.selector = {{"app", "gw"}};
  mode.first_port = 20000;
  mode.last_port = 20009;
  for (const Case& c : cases) {
    const world::World world = world_with(c.service);
    const ServicePlan plan = plan_services(world, mode, kMine, {});
    ServiceFaults faults;
    std::string writes;
    for (const ServiceWrite& w : service_writes(world, mode, kMine, plan, faults)) {
      if (!writes.empty()) writes += ";";
      writes += w.kind == ServiceWrite::Kind::Create  ? "create "
                : w.kind == ServiceWrite::Kind::Patch ? "update "
                                                      : "delete ";
      writes += w.name;
    }
    EXPECT_EQ(writes, c.writes) << c.what;
    if (c.what == "named so but another controller's") {
      EXPECT_EQ(plan.refusals.at({"x", "gw"}).reason, "AddressNotAssigned") << c.what;
    }
  }

  // A selector key added by hand is removed by name: a merge patch keeps what it does not name.
  std::string canary = svc(live, mine_gw, "," + labels);
  canary.replace(canary.find(R"({"app":"gw"})"), 12, R"({"app":"gw","tier":"canary"})");
  const world::World world = world_with(canary);
  ServiceFaults faults;
  const auto writes =
      service_writes(world, mode, kMine, plan_services(world, mode, kMine, {}), faults);
  ASSERT_EQ(writes.size(), 1U);
  EXPECT_NE(writes[0].body.find(R"("selector":{"tier":null,"app":"gw"})"), std::string::npos)
      << writes[0].body;
}

}  // namespace
}  // namespace morv_k8s::controller

namespace morv_k8s::controller {
namespace {

// A listener port carries the protocols of its listeners: a UDP Service port for UDP listeners
// beside the TCP one of the others, both to the one internal port. A Service that has them is
// left alone; one that lacks the UDP port, or has it as TCP, is written.
TEST(GatewayServiceWrites, EachListenerPortHasAServicePortPerProtocol) {
  constexpr std::string_view kMine = "morv.dev/gateway-controller";
  const std::string name = service_name({"x", "gw"});
  world::World world;
  world.gateway_classes.push_back(decoded<api::GatewayClass>(
      R"({"metadata":{"name":"morv"},"spec":{"controllerName":")" + std::string(kMine) + "\"}}"));
  world.gateways.emplace_back(
      world::ObjectKey{"x", "gw"},
      decoded<api::Gateway>(
          R"({"metadata":{"name":"gw","namespace":"x"},"spec":{"gatewayClassName":"morv",)"
          R"("listeners":[{"name":"dns","port":53,"protocol":"UDP"},)"
          R"({"name":"dns-tcp","port":53,"protocol":"TCP"},)"
          R"({"name":"game","port":7777,"protocol":"UDP"}]}})"));
  ServiceMode mode;
  mode.type = "ClusterIP";
  mode.ns = "gwns";
  mode.selector = {{"app", "gw"}};
  mode.first_port = 20000;
  mode.last_port = 20009;

  ServiceFaults faults;
  const auto created = service_writes(world, mode, kMine, plan_services(world, mode, kMine, {}),
                                      faults);
  ASSERT_EQ(created.size(), 1u);
  const auto body = boost::json::parse(created[0].body);
  const std::string want_ports =
      R"([{"name":"port-53","protocol":"TCP","port":53,"targetPort":20000},)"
      R"({"name":"udp-53","protocol":"UDP","port":53,"targetPort":20000},)"
      R"({"name":"udp-7777","protocol":"UDP","port":7777,"targetPort":20001}])";
  EXPECT_EQ(body.at("spec").at("ports"), boost::json::parse(want_ports)) << created[0].body;

  struct Case {
    std::string what;
    std::string ports;
    bool written;
  };
  const std::vector<Case> cases = {
      {"as wanted", want_ports, false},
      {"without the UDP port of 53",
       R"([{"name":"port-53","protocol":"TCP","port":53,"targetPort":20000},)"
       R"({"name":"udp-7777","protocol":"UDP","port":7777,"targetPort":20001}])",
       true},
      {"a UDP listener's port as TCP",
       R"([{"name":"port-53","protocol":"TCP","port":53,"targetPort":20000},)"
       R"({"name":"udp-53","protocol":"UDP","port":53,"targetPort":20000},)"
       R"({"name":"udp-7777","protocol":"TCP","port":7777,"targetPort":20001}])",
       true},
  };
  for (const Case& c : cases) {
    world::World with = world;
    const auto service = decoded<kube::Service>(
        R"({"metadata":{"name":")" + name +
        R"(","namespace":"gwns","labels":{"app.kubernetes.io/managed-by":"morv-gateway",)"
        R"("morv.dev/gateway-namespace":"x","morv.dev/gateway-name":"gw",)"
        R"("gateway.networking.k8s.io/gateway-name":"gw"},)"
        R"("annotations":{"morv.dev/gateway":"x/gw","morv.dev/controller":")" +
        std::string(kMine) + R"("}},"spec":{"type":"ClusterIP","selector":{"app":"gw"},"ports":)" +
        c.ports + "}}");
    const world::ObjectKey key{"gwns", name};
    with.services[key] = world::service_info(service);
    with.gateway_services[key] = service;
    ServiceFaults none;
    const auto writes =
        service_writes(with, mode, kMine, plan_services(with, mode, kMine, {}), none);
    EXPECT_EQ(!writes.empty(), c.written) << c.what;
  }
}

}  // namespace
}  // namespace morv_k8s::controller
