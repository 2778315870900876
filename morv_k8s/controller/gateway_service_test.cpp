#include "morv_k8s/controller/gateway_service.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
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
