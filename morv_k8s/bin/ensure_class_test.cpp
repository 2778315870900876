/*
 * Checks how ensure_class reads, creates and reports errors, against an API server double and
 * against a port that refuses connections. Each case builds a client from a URL and runs the
 * coroutine to its end on an event loop of its own. The outcome is then judged by the returned
 * result and, where the double answers, by its request log and stored objects.
 */
#include "morv_k8s/bin/ensure_class.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "testing/kube_api/server.hpp"
#include "testing/process.hpp"

namespace morv_gateway {

namespace kube = morv_k8s::kube;

namespace {

namespace json = boost::json;
using morv_testing::kube_api::ApiServer;

kube::Client client_at(std::string url) {
  kube::Config config;
  config.server = std::move(url);
  auto client = kube::Client::create(std::move(config));
  EXPECT_TRUE(client) << client.error();
  return std::move(*client);
}

// Blocks until the coroutine is done: run() returns once no work is left, so get() finds the
// result ready, or rethrows what the coroutine threw. The coroutine holds the client by reference,
// which stays valid because it ends before this call returns.
kube::Result<void> ensure(const kube::Client& client, std::string name) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, ensure_class(client, std::move(name), "example.net/gw"),
                                    boost::asio::use_future);
  io.run();
  return done.get();
}

std::size_t count(const std::vector<morv_testing::kube_api::Request>& log,
                  std::string_view method) {
  return static_cast<std::size_t>(
      std::count_if(log.begin(), log.end(), [&](const auto& r) { return r.method == method; }));
}

TEST(EnsureClass, CreatesOnlyAMissingClass) {
  ApiServer server;
  server.upsert("gatewayclasses", json::object{{"metadata", {{"name", "theirs"}}},
                                               {"spec", {{"controllerName", "other.example/gw"}}}});
  const auto client = client_at(server.url());

  // An existing class is left as it is, even when another controller claims it.
  ASSERT_TRUE(ensure(client, "theirs"));
  EXPECT_EQ(count(server.requests(), "POST"), 0u);
  EXPECT_EQ(server.get("gatewayclasses", "", "theirs")->at("spec").at("controllerName"),
            "other.example/gw");

  // Without this, a POST wrongly sent for "theirs" would also be counted below.
  server.clear_requests();
  ASSERT_TRUE(ensure(client, "morv"));
  const auto log = server.requests();
  ASSERT_EQ(count(log, "POST"), 1u);
  const auto post =
      std::find_if(log.begin(), log.end(), [](auto& r) { return r.method == "POST"; });
  EXPECT_EQ(post->path, "/apis/gateway.networking.k8s.io/v1/gatewayclasses");
  // Compared as text, so a changed member order or an extra field fails too.
  EXPECT_EQ(post->body,
            R"({"apiVersion":"gateway.networking.k8s.io/v1","kind":"GatewayClass",)"
            R"("metadata":{"name":"morv"},"spec":{"controllerName":"example.net/gw"}})");
  EXPECT_TRUE(server.get("gatewayclasses", "", "morv"));
}

TEST(EnsureClass, ReportsTheCreateErrorOnly) {
  // Nothing listens there: the read fails silently, the create's failure is the answer.
  const morv_testing::RefusingPort refusing;
  const auto client = client_at("http://127.0.0.1:" + std::to_string(refusing.port()));
  // The create's Transport error leads to a second read, which fails as well, so the create's
  // error is returned.
  const auto result = ensure(client, "morv");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), kube::Error::Kind::Transport) << result.error();

  // A refused create (here: forbidden) comes back unchanged.
  ApiServer server;
  morv_testing::kube_api::Fault forbidden;
  // Limits the fault to the create; 403 is neither a 409 nor a Transport error, so no second read
  // follows.
  forbidden.method = "POST";
  forbidden.code = 403;
  server.add_fault(forbidden);
  const auto refused = ensure(client_at(server.url()), "morv");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), 403) << refused.error();
}

}  // namespace
}  // namespace morv_gateway
