// One thread applies configurations and endpoint updates while others bind
// server handles and read the routing, as the controller and the generation
// threads do. Run under ThreadSanitizer by CI.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "morv_proxy/server/prepared.hpp"
#include "morv_proxy/server/runtime.hpp"
#include "testing/support/runtime_test_support.hpp"

namespace morv_proxy::server {
namespace {

using test_support::base_config;
using test_support::endpoint;
using test_support::share;
using test_support::start_runtime;

// Configurations that the writer cycles through: endpoint lists, zone rates,
// cache bounds and the signature flag change, the listeners never do.
morv_ir::IrConfig variant(int i) {
  morv_ir::IrConfig c = base_config();
  // One to three endpoints, so the list is never empty: i = 5 gives 1 + 2 = 3.
  c.upstreams[0].endpoints.resize(1 + static_cast<std::size_t>(i % 3));
  c.limit_req_zones[0].rate_x1000 = 10000 + static_cast<std::uint64_t>(i % 2) * 10000;
  // Each variant starts from base_config again, so the extra zone is gone in the next one. Its
  // bound moves too: i = 50 gives 1 + 50 % 4 = 3 MiB, i = 100 gives 1 MiB.
  if (i % 50 == 0) {
    c.cache_zones.push_back({.name = "c",
                             .size_bytes = 1048576,
                             .inactive_secs = 60,
                             .max_size_bytes = 1048576 * static_cast<std::uint64_t>(1 + i % 4)});
  }
  c.globals.publish_version = i % 2 == 0;
  return c;
}

TEST(RuntimeTsan, ApplyWhileHandlesBindAndReadRouting) {
  const auto runtime = start_runtime(share(base_config()));
  Prepared prepared;
  prepared.listeners.resize(2);
  prepared.credentials = std::make_shared<LoadedCredentials>(HtpasswdFiles{});

  constexpr int kReaders = 3;
  constexpr int kChanges = 300;
  // Set after the last change. The release store pairs with the readers' acquire load, so a reader
  // that sees it also sees what the writer did before.
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};

  // All handles are created before the first thread starts: ASSERT_TRUE returns from the test, and
  // destroying a joinable std::thread would end the process.
  std::vector<ProxyServer::Ptr> listeners;
  for (int r = 0; r < kReaders; ++r) {
    auto created = ProxyServer::create(static_cast<std::size_t>(r % 2), runtime, prepared);
    ASSERT_TRUE(created);
    listeners.push_back(*created);
  }

  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    // The listener and r are copied because the loop moves on while the thread runs; the other
    // locals are shared by reference and outlive it through the joins below.
    readers.emplace_back([&, listener = listeners[static_cast<std::size_t>(r)], r] {
      ProxyServer::Ptr slot;
      std::uint64_t last = 0;
      const std::string key = "client" + std::to_string(r);
      const auto read_once = [&] {
        // Holding the handle keeps its routing alive for the whole pass, even when the writer
        // replaces the live one meanwhile.
        const ProxyServer::Ptr handle = ProxyServer::bound_to_live_snapshot(listener, slot);
        const Routing& routing = *handle->routing;
        // Versions never go backwards for one listener.
        if (routing.version < last) ++failures;
        last = routing.version;
        const auto app = routing.upstream_named("app");
        if (!app || app->second->health.endpoints()->size() == 0) ++failures;
        if (routing.pool_of(routing.config->upstreams[1]) == nullptr) ++failures;
        handle->limits->check("z", key, 1000, true);
        handle->state->with_resolvers([](ResolverList& list) { return list.size(); });
        if (handle->cache->limits() != handle->state->cache_limits()) ++failures;
        if (signature().empty()) ++failures;
        if (runtime->routing()->version < last) ++failures;
      };
      while (!done.load(std::memory_order_acquire)) read_once();
      // One more pass after the flag is seen must find the final version, 1 + 300 = 301, even if
      // the loop never ran.
      read_once();
      if (last != 1 + kChanges) ++failures;
    });
  }

  const std::vector<EndpointSpec> lists[] = {
      {endpoint("10.0.0.1", 80)},
      {endpoint("10.0.0.1", 80), endpoint("10.0.0.7", 80)},
  };
  for (int i = 0; i < kChanges; ++i) {
    // The start is version 1, so i = 0 must yield 2 and i = 299 must yield 301. The endpoint
    // update in between must not take a version number.
    const auto applied = runtime->apply(share(variant(i)));
    if (!applied || applied->version != static_cast<std::uint64_t>(i) + 2) ++failures;
    if (!runtime->apply_endpoints("api", lists[i % 2])) ++failures;
  }
  done.store(true, std::memory_order_release);
  for (auto& t : readers) t.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(runtime->version(), 1u + kChanges);
}

}  // namespace
}  // namespace morv_proxy::server
