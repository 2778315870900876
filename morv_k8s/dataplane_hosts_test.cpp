// Which route a running data plane picks for a request's Host when routes of one listener name
// exact hosts, wildcard hosts and no host at all, translated as the controller translates them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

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

// A route of one listener of "gw", created at `created`, whose one rule (a path prefix and, when
// `header` is not empty, the header of that name with value `header`'s last letter) redirects to
// `to`.
std::pair<ObjectKey, api::HttpRoute> ranked(std::string_view name, std::string_view listener,
                                            std::string_view created, std::string_view hostnames,
                                            std::string_view path, std::string_view header,
                                            std::string_view to) {
  std::string match = R"({"path":{"type":"PathPrefix","value":")" + std::string(path) + R"("})";
  if (!header.empty()) {
    match += R"(,"headers":[{"name":")" + std::string(header) + R"(","value":")" +
             std::string(header.substr(header.size() - 1)) + R"("}])";
  }
  return route("default", name,
               R"({"parentRefs":[{"name":"gw","sectionName":")" + std::string(listener) +
                   R"("}],"hostnames":)" + std::string(hostnames) + R"(,"rules":[{"matches":[)" +
                   match + R"(}],"filters":[{"type":"RequestRedirect","requestRedirect":)" +
                   R"({"hostname":")" + std::string(to) + R"("}}]}]})",
               R"("creationTimestamp":")" + std::string(created) + R"(")");
}

// Routes of one listener that give the same host name through hostnames of their own of unequal
// precision: the route that named it more precisely takes the request, although it is newer and
// its paths are shorter; its requests that match none of its rules go on to the others, and
// routes whose own hostnames are the same still go by age.
TEST(DataplaneHostsTsan, ARouteThatNamesTheHostMorePreciselyWinsBeforePathsAndAge) {
  struct Listener {
    std::string_view name;
    std::string_view hostname;
  };
  const Listener listeners[] = {{"exact", "abc.example.com"},
                                {"wild", "*.example.com"},
                                {"none", "abc.example.com"},
                                {"same", "abc.example.com"}};
  std::map<std::string_view, std::uint16_t> ports;
  std::string specs;
  for (const Listener& l : listeners) {
    ports[l.name] = morv_testing::reserved_port();
    if (!specs.empty()) specs += ",";
    specs += R"({"name":")" + std::string(l.name) + R"(","port":)" +
             std::to_string(ports[l.name]) + R"(,"protocol":"HTTP","hostname":")" +
             std::string(l.hostname) + R"("})";
  }
  constexpr std::string_view kOlder = "2024-01-01T00:00:00Z";
  constexpr std::string_view kNewer = "2024-06-01T00:00:00Z";
  World world;
  world.gateway_classes.push_back(claimed_class());
  world.gateways.push_back(gateway("default", "gw", "[" + specs + "]"));
  world.http_routes.push_back(ranked("exact-wildcard", "exact", kOlder, R"(["*.example.com"])",
                                     "/path/prefix", "Header-B", "wildcard.test"));
  world.http_routes.push_back(ranked("exact-exact", "exact", kNewer, R"(["abc.example.com"])",
                                     "/path", "Header-A", "exact.test"));
  world.http_routes.push_back(ranked("exact-plain", "exact", kOlder, R"(["*.example.com"])",
                                     "/other", "", "plain.test"));
  world.http_routes.push_back(
      ranked("wild-short", "wild", kOlder, R"(["*.com"])", "/path/prefix", "", "short.test"));
  world.http_routes.push_back(
      ranked("wild-long", "wild", kNewer, R"(["*.example.com"])", "/path", "", "long.test"));
  world.http_routes.push_back(ranked("none-none", "none", kOlder, "[]", "/", "", "none.test"));
  world.http_routes.push_back(
      ranked("none-wild", "none", kNewer, R"(["*.example.com"])", "/", "", "named.test"));
  world.http_routes.push_back(
      ranked("same-newer", "same", kNewer, R"(["*.example.com"])", "/", "", "newer.test"));
  world.http_routes.push_back(
      ranked("same-older", "same", kOlder, R"(["*.example.com"])", "/", "", "older.test"));
  Options options;
  options.addresses[ObjectKey{"default", "gw"}] = "127.0.0.1";
  PinnedClock pinned;
  Lowered lowered = lower::lower(world, options, pinned.clock());

  Capture capture;
  Dataplane dp;
  ASSERT_TRUE(dp.apply(std::make_shared<const morv_ir::IrConfig>(std::move(lowered.config))));
  for (const auto& [name, port] : ports) {
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(capture.wait_for(
        [&](const Record& r) { return r.message == "listening" && r.field("addr") == addr; }, 20s));
  }

  struct Row {
    std::string_view listener;
    std::string_view host;
    std::string_view path;
    std::string_view headers;
    std::string_view served_by;
  };
  const Row rows[] = {
      // Exact route hostname before the wildcard one that gives the same name, though newer and
      // with a shorter path.
      {"exact", "abc.example.com", "/path/prefix/longer", "Header-A: A\r\nHeader-B: B",
       "exact.test"},
      // What the exact route's rules do not take goes on to the wildcard route.
      {"exact", "abc.example.com", "/path/prefix/longer", "Header-B: B", "wildcard.test"},
      {"exact", "abc.example.com", "/other/x", "", "plain.test"},
      // The longer wildcard before the shorter one.
      {"wild", "abc.example.com", "/path/prefix/longer", "", "long.test"},
      // Any hostname before none.
      {"none", "abc.example.com", "/x", "", "named.test"},
      // Equal hostnames of their own: the older route.
      {"same", "abc.example.com", "/x", "", "older.test"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.listener) + " " + std::string(row.path) + " " +
                 std::string(row.headers));
    morv_testing::RawClient client(ports[row.listener]);
    std::string request = "GET " + std::string(row.path) + " HTTP/1.0\r\nHost: " +
                          std::string(row.host) + "\r\n";
    if (!row.headers.empty()) request += std::string(row.headers) + "\r\n";
    client.send(request + "\r\n");
    const std::string answer = client.read_to_close();
    const std::string location = morv_testing::header_of(answer, "location").value_or("");
    EXPECT_TRUE(location.starts_with("http://" + std::string(row.served_by) + ":")) << answer;
  }
}

}  // namespace
}  // namespace morv_k8s::dataplane
