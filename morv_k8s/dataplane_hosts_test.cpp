// Which route a running data plane picks for a request's Host when routes of one listener name
// exact hosts, wildcard hosts and no host at all, translated as the controller translates them.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "morv_core/event.hpp"
#include "morv_k8s/dataplane.hpp"
#include "morv_k8s/lower/lower.hpp"
#include "testing/raw_client.hpp"
#include "testing/support/reserved_port.hpp"
#include "testing/support/testing_lower.hpp"

namespace morv_k8s::dataplane {
namespace {

using morv_core::event::Capture;
using morv_core::event::Record;
using namespace std::chrono_literals;
using lower::Lowered;
using lower::ObjectKey;
using lower::Options;
using lower::World;
using namespace lower::testing;

// A route of the Gateway "gw" whose rules answer with a redirect to `to` for each path prefix.
std::pair<ObjectKey, api::HttpRoute> redirecting(std::string_view name, std::string_view hostnames,
                                                 std::string_view to,
                                                 std::initializer_list<std::string_view> paths) {
  std::string rules;
  for (std::string_view path : paths) {
    if (!rules.empty()) rules += ",";
    rules += R"({"matches":[{"path":{"type":"PathPrefix","value":")" + std::string(path) +
             R"("}}],"filters":[{"type":"RequestRedirect","requestRedirect":{"hostname":")" +
             std::string(to) + R"("}}]})";
  }
  return route("default", name,
               R"({"parentRefs":[{"name":"gw"}],"hostnames":)" + std::string(hostnames) +
                   R"(,"rules":[)" + rules + "]}");
}

TEST(DataplaneHostsTsan, MostSpecificHostNameWinsOverLongerPathsOfOtherRoutes) {
  const std::uint16_t port = morv_testing::reserved_port();
  World world;
  world.gateway_classes.push_back(claimed_class());
  world.gateways.push_back(
      gateway("default", "gw",
              R"([{"name":"http","port":)" + std::to_string(port) + R"(,"protocol":"HTTP"}])"));
  world.http_routes.push_back(redirecting("exact", R"(["app.example.com"])", "exact.test", {"/"}));
  world.http_routes.push_back(
      redirecting("wild", R"(["*.example.com"])", "wild.test", {"/", "/long/"}));
  world.http_routes.push_back(
      redirecting("deeper", R"(["*.b.example.com"])", "deeper.test", {"/"}));
  world.http_routes.push_back(redirecting("any", "[]", "any.test", {"/", "/long/", "/long/path/"}));
  Options options;
  options.addresses[ObjectKey{"default", "gw"}] = "127.0.0.1";
  PinnedClock pinned;
  Lowered lowered = lower::lower(world, options, pinned.clock());

  Capture capture;
  Dataplane dp;
  ASSERT_TRUE(dp.apply(std::make_shared<const morv_ir::IrConfig>(std::move(lowered.config))));
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(capture.wait_for(
      [&](const Record& r) { return r.message == "listening" && r.field("addr") == addr; }, 20s));

  struct Row {
    std::string_view host;  // empty: no Host field at all
    std::string_view path;
    std::string_view served_by;
  };
  const Row rows[] = {
      {"app.example.com", "/", "exact.test"},
      // A route of the exact name beats the wildcard and the catch-all, whatever their paths.
      {"APP.Example.COM:8080", "/long/path/x", "exact.test"},
      {"x.example.com", "/long/path/x", "wild.test"},
      {"y.x.example.com:80", "/", "wild.test"},
      {"z.b.example.com", "/long/x", "deeper.test"},
      {"b.example.com", "/long/x", "wild.test"},
      // A wildcard stands for at least one label.
      {"example.com", "/long/path/x", "any.test"},
      {"app.example.com.evil", "/", "any.test"},
      {"other.test", "/long/x", "any.test"},
      {"", "/long/path/x", "any.test"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.host) + std::string(row.path));
    morv_testing::RawClient client(port);
    std::string request = "GET " + std::string(row.path) + " HTTP/1.0\r\n";
    if (!row.host.empty()) request += "Host: " + std::string(row.host) + "\r\n";
    client.send(request + "\r\n");
    const std::string answer = client.read_to_close();
    // The redirect keeps the request's port.
    const std::string location = morv_testing::header_of(answer, "location").value_or("");
    EXPECT_TRUE(location.starts_with("http://" + std::string(row.served_by) + ":")) << answer;
  }
}

}  // namespace
}  // namespace morv_k8s::dataplane
