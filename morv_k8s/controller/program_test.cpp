#include "morv_k8s/controller/program.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "morv_core/event.hpp"
#include "testing/ir_builder.hpp"
#include "testing/process.hpp"

namespace morv_k8s::controller {
namespace {

using morv_ir::Endpoint;
using morv_ir::IrConfig;

Endpoint ep(std::uint8_t last_octet, std::uint16_t port = 8080) {
  Endpoint e;
  e.addr = morv_ir::SocketAddr(morv_ir::IpAddr::v4(10, 0, 0, last_octet), port);
  e.weight = 1;
  e.max_fails = 1;
  e.fail_timeout_secs = 10;
  return e;
}

// One listener and server, three upstreams a, b and c with two endpoints each.
IrConfig base_config() {
  morv_testing::IrBuilder b;
  const auto l = b.listener(8080);
  const auto s = b.server({l}, {"example.com"});
  b.returns(s, "/", 200, "ok");
  IrConfig cfg = std::move(b.config());
  const char* names[] = {"a", "b", "c"};
  for (std::uint32_t i = 0; i < 3; ++i) {
    morv_ir::Upstream u;
    u.id = i;
    u.name = names[i];
    u.endpoints = {ep(static_cast<std::uint8_t>(10 * i + 1)),
                   ep(static_cast<std::uint8_t>(10 * i + 2))};
    cfg.upstreams.push_back(std::move(u));
  }
  return cfg;
}

std::vector<std::string> names_of(const std::vector<EndpointChange>& changes) {
  std::vector<std::string> out;
  for (const auto& c : changes) out.push_back(c.first);
  return out;
}

TEST(EndpointsOnlyChange, ClassifiesDifferences) {
  struct Case {
    const char* name;
    std::function<void(IrConfig&)> change;
    // nullopt: not an endpoints-only change.
    std::optional<std::vector<std::string>> changed;
  };
  const std::vector<Case> cases = {
      {"identical", [](IrConfig&) {}, std::vector<std::string>{}},
      {"no upstreams at all", [](IrConfig& c) { c.upstreams.clear(); }, std::nullopt},
      {"endpoint added to b", [](IrConfig& c) { c.upstreams[1].endpoints.push_back(ep(99)); },
       std::vector<std::string>{"b"}},
      {"first and third changed",
       [](IrConfig& c) {
         c.upstreams[2].endpoints[0].down = true;
         c.upstreams[0].endpoints[1].weight = 5;
       },
       std::vector<std::string>{"a", "c"}},
      {"same members in another order",
       [](IrConfig& c) { std::swap(c.upstreams[0].endpoints[0], c.upstreams[0].endpoints[1]); },
       std::vector<std::string>{"a"}},
      {"all endpoints gone", [](IrConfig& c) { c.upstreams[1].endpoints.clear(); },
       std::vector<std::string>{"b"}},
      {"max_fails", [](IrConfig& c) { c.upstreams[1].endpoints[0].max_fails = 3; },
       std::vector<std::string>{"b"}},
      {"fail_timeout_secs", [](IrConfig& c) { c.upstreams[1].endpoints[0].fail_timeout_secs = 30; },
       std::vector<std::string>{"b"}},
      {"backup", [](IrConfig& c) { c.upstreams[1].endpoints[0].backup = true; },
       std::vector<std::string>{"b"}},
      {"port", [](IrConfig& c) { c.upstreams[1].endpoints[0].addr = ep(11, 9090).addr; },
       std::vector<std::string>{"b"}},
      {"upstream added",
       [](IrConfig& c) {
         morv_ir::Upstream u;
         u.id = 3;
         u.name = "d";
         c.upstreams.push_back(u);
       },
       std::nullopt},
      {"upstream removed", [](IrConfig& c) { c.upstreams.pop_back(); }, std::nullopt},
      {"upstreams trade places", [](IrConfig& c) { std::swap(c.upstreams[0], c.upstreams[1]); },
       std::nullopt},
      {"upstream renamed", [](IrConfig& c) { c.upstreams[0].name = "z"; }, std::nullopt},
      {"policy", [](IrConfig& c) { c.upstreams[0].policy = morv_ir::LbPolicy::LeastConnections{}; },
       std::nullopt},
      {"keepalive_idle", [](IrConfig& c) { c.upstreams[0].keepalive_idle = 16; }, std::nullopt},
      {"listener port and an endpoint",
       [](IrConfig& c) {
         c.listeners[0].addr = morv_ir::SocketAddr(morv_ir::IpAddr::v4(127, 0, 0, 1), 8081);
         c.upstreams[0].endpoints.clear();
       },
       std::nullopt},
      {"server name",
       [](IrConfig& c) { c.servers[0].names = {morv_ir::ServerName::Exact{"other.example.com"}}; },
       std::nullopt},
      {"warnings", [](IrConfig& c) { c.warnings.push_back("note"); }, std::nullopt},
      {"version", [](IrConfig& c) { c.version += 1; }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IrConfig previous = base_config();
    IrConfig next = base_config();
    c.change(next);
    const auto got = endpoints_only_change(previous, next);
    ASSERT_EQ(got.has_value(), c.changed.has_value());
    if (!got) continue;
    EXPECT_EQ(names_of(*got), *c.changed);
    for (const auto& [name, endpoints] : *got) {
      const auto it = std::find_if(next.upstreams.begin(), next.upstreams.end(),
                                   [&](const morv_ir::Upstream& u) { return u.name == name; });
      ASSERT_NE(it, next.upstreams.end());
      EXPECT_EQ(endpoints, it->endpoints) << name;
    }
  }
}

}  // namespace
}  // namespace morv_k8s::controller
