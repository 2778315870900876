/*
 * Tests how a running generation takes configuration changes: which ones it refuses, and what
 * survives those it accepts. Most tests start a runtime on a shared base configuration, alter a
 * fresh copy of it, apply that copy and compare the published snapshot, state and version with
 * what was held before. Object identity carries much of the proof: an equal shared pointer means
 * the state was kept, a different one that it was replaced. Table tests give each row its own
 * configuration, so rows do not influence one another. The last test follows a listener's handle
 * through two changes, where the order of the calls decides which handle comes back.
 */
#include "morv_proxy/server/runtime.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "morv_core/event.hpp"
#include "morv_proxy/server/prepared.hpp"
#include "testing/support/runtime_test_support.hpp"

namespace morv_proxy::server {
namespace {

using morv_core::event::Capture;
using morv_core::event::Level;
using morv_ir::IrConfig;
using test_support::base_config;
using test_support::endpoint;
using test_support::share;
using test_support::start_runtime;

// 64 bits wide, because products such as 2048 * kMiB = 2147483648 would not fit a 32-bit int.
constexpr std::uint64_t kMiB = 1024 * 1024;

// Each row changes the base configuration; `what` is the expected refusal, or
// empty for a change applied live.
TEST(GenerationalChange, Table) {
  const struct {
    const char* name;
    std::function<void(IrConfig&)> change;
    // Compared with both the bare result and, when not empty, the start of the refusal text.
    // Changing the group or dropping the account altogether is reported as "user" too.
    std::string what;
  } cases[] = {
      {"nothing", [](IrConfig&) {}, ""},
      {"worker_processes",
       [](IrConfig& c) { c.globals.worker_processes = morv_ir::WorkerCount::Fixed{2}; },
       "worker_processes"},
      {"worker_cpu_affinity",
       [](IrConfig& c) { c.globals.worker_cpu_affinity = morv_ir::CpuAffinity::Auto{}; },
       "worker_cpu_affinity"},
      {"user", [](IrConfig& c) { c.globals.run_as->user = "nobody"; }, "user"},
      {"group", [](IrConfig& c) { c.globals.run_as->group = "www"; }, "user"},
      {"no user", [](IrConfig& c) { c.globals.run_as.reset(); }, "user"},
      // The host starts and drains listeners of a running generation itself.
      {"listener added", [](IrConfig& c) { c.listeners.push_back(c.listeners[0]); }, ""},
      {"listener removed",
       [](IrConfig& c) {
         c.listeners.pop_back();
         // The server is pointed at position 0 alone: a reference to the popped last position
         // would name no listener, and this row has to pass validation as well.
         c.servers[0].listeners = {0};
       },
       ""},
      {"address", [](IrConfig& c) { c.listeners[1].addr.set_port(9443); }, ""},
      {"protocols", [](IrConfig& c) { c.listeners[1].protocols.h2 = false; }, ""},
      {"tls field", [](IrConfig& c) { c.listeners[1].tls->session_timeout_secs = 300; }, ""},
      {"backlog and reuseport only",
       [](IrConfig& c) {
         c.listeners[0].backlog = 511;
         c.listeners[1].reuseport = true;
       },
       ""},
      {"earlier check wins",
       [](IrConfig& c) {
         // Two differences at once, assigned in the opposite order to the expected report: the
         // order of the checks decides which one is named, not the order of the edits.
         c.globals.run_as->group = "www";
         c.globals.worker_processes = morv_ir::WorkerCount::Fixed{4};
       },
       "worker_processes"},
  };
  for (const auto& c : cases) {
    const IrConfig running = base_config();
    IrConfig next = base_config();
    // Both sides start from equal base configurations, so the row's edit is the only difference
    // between them.
    c.change(next);
    const auto what = generational_change(running, next);
    EXPECT_EQ(what.value_or(""), c.what) << c.name;

    // The runtime refuses the same change and keeps its routing.
    const auto runtime = start_runtime(share(base_config()));
    // `next` is moved from here, so the direct check above has to come first.
    const auto applied = runtime->apply(share(std::move(next)));
    if (c.what.empty()) {
      // The streamed error is evaluated only when the assertion fails, which matters because
      // error() may not be read from a result that holds a value.
      ASSERT_TRUE(applied.has_value()) << c.name << ": " << applied.error();
      // A new runtime is at version 1, so its first accepted change is 2. This holds for the
      // "nothing" row too: an identical configuration is still published as a new version.
      EXPECT_EQ(*applied, (Applied{2, Tier::Routing})) << c.name;
    } else {
      ASSERT_FALSE(applied.has_value()) << c.name;
      EXPECT_EQ(applied.error().display(), c.what + " changed, which needs a new worker generation")
          << c.name;
      // A refusal must leave no trace: neither the accepted-change counter nor the published
      // snapshot moves from 1.
      EXPECT_EQ(runtime->version(), 1u) << c.name;
      EXPECT_EQ(runtime->routing()->version, 1u) << c.name;
    }
  }
}

// How the rows arrive at their bounds: the largest item is an eighth of the total (64 MiB gives 8
// MiB), the entry count is the key bytes divided by 128 (1 MiB gives 8192), and inactivity goes
// from seconds to milliseconds. Floors apply: 1000 key bytes would give 7 entries but yield 16,
// and a 1000-byte maximum is raised to 65536 for both total and item.
TEST(CacheLimits, Table) {
  // A nullopt `max_size` is a zone without a configured maximum. Alone it gets the 64 MiB default;
  // beside zones that have one it adds nothing, so 100 MiB, none and 20 MiB sum to 120 MiB.
  const auto zone = [](std::uint64_t size, std::optional<std::uint64_t> max_size,
                       std::uint64_t inactive) {
    morv_ir::CacheZone z;
    z.name = "c";
    z.size_bytes = size;
    z.max_size_bytes = max_size;
    z.inactive_secs = inactive;
    return z;
  };
  const auto limits = [](std::uint64_t bytes, std::uint64_t max_item, std::uint64_t entries,
                         std::uint64_t inactive_ms, bool clamped) {
    // Filled by position, so the argument order has to follow the member order of the limits type.
    return CacheLimits{bytes, max_item, entries, inactive_ms, clamped};
  };
  // The largest 64-bit value. Adding two of them, or multiplying one by 1000 for milliseconds,
  // would wrap round to a smaller number; the last row expects the results to stick at the maximum
  // instead.
  const std::uint64_t max = ~0ULL;
  const struct {
    const char* name;
    std::vector<morv_ir::CacheZone> zones;
    CacheLimits want;
  } cases[] = {
      {"no zones", {}, limits(64 * kMiB, 8 * kMiB, 81920, 600000, false)},
      {"small keys, no max size",
       {zone(1000, std::nullopt, 60)},
       limits(64 * kMiB, 8 * kMiB, 16, 60000, false)},
      {"1 MiB of keys",
       {zone(kMiB, std::nullopt, 600)},
       limits(64 * kMiB, 8 * kMiB, 8192, 600000, false)},
      {"1 GiB clamped",
       {zone(kMiB, 1024 * kMiB, 600)},
       limits(256 * kMiB, 32 * kMiB, 8192, 600000, true)},
      {"2 GiB clamped the same",
       {zone(kMiB, 2048 * kMiB, 600)},
       limits(256 * kMiB, 32 * kMiB, 8192, 600000, true)},
      {"exactly the most",
       {zone(kMiB, 256 * kMiB, 600)},
       limits(256 * kMiB, 32 * kMiB, 8192, 600000, false)},
      {"below the least raised silently",
       {zone(kMiB, 1000, 600)},
       limits(65536, 65536, 8192, 600000, false)},
      {"sums and the smallest inactivity",
       {zone(kMiB, 100 * kMiB, 600), zone(kMiB, std::nullopt, 30), zone(kMiB, 20 * kMiB, 900)},
       limits(120 * kMiB, 15 * kMiB, 24576, 30000, false)},
      {"sums saturate",
       {zone(max, max, max), zone(max, max, max)},
       limits(256 * kMiB, 32 * kMiB, max / 128, max, true)},
  };
  for (const auto& c : cases) EXPECT_EQ(cache_limits(c.zones), c.want) << c.name;
}

TEST(BuildCache, WarnsWhenTheMaximumIsClamped) {
  // Created before the store is built, so that the warning raised during the build is recorded.
  Capture capture;
  morv_ir::CacheZone z;
  z.size_bytes = kMiB;
  z.max_size_bytes = 1024 * kMiB;
  const auto store = build_cache(std::vector{z});
  EXPECT_EQ(store->limits().bytes, 256 * kMiB);
  const auto warn =
      capture.find("proxy_cache_path max_size exceeds what an in-memory cache may hold; clamped");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->level, Level::Warn);
  // Event fields are compared as text: 268435456 is 256 * 1048576, the bound after clamping rather
  // than the 1 GiB asked for.
  EXPECT_EQ(warn->field("granted"), "268435456");
}

// Each accepted change yields a new state object, but its parts have different fates: the limits
// object and the resolver entries carry over, while the cache store lasts only as long as its
// computed bounds stay equal.
TEST(RuntimeState, ReconcileKeepsCacheZonesAndResolvers) {
  constexpr std::string_view kRebuilt =
      "proxy_cache_path bounds changed; the in-memory cache is rebuilt and starts cold";
  const auto with_cache = [](std::uint64_t max_size) {
    IrConfig c = base_config();
    c.cache_zones.resize(1);
    c.cache_zones[0].size_bytes = kMiB;
    c.cache_zones[0].inactive_secs = 600;
    c.cache_zones[0].max_size_bytes = max_size;
    return c;
  };
  const struct {
    const char* name;
    std::uint64_t before, after;
    bool kept;
  } cases[] = {
      {"1 GiB to 2 GiB", 1024 * kMiB, 2048 * kMiB, true},
      {"100 MiB to 200 MiB", 100 * kMiB, 200 * kMiB, false},
      {"unchanged", 100 * kMiB, 100 * kMiB, true},
  };
  for (const auto& c : cases) {
    const auto runtime = start_runtime(share(with_cache(c.before)));
    const StatePtr before = runtime->state();
    // The null resolver is only a marker: the test counts entries after the change and never uses
    // one.
    before->with_resolvers(
        [](ResolverList& list) { list.emplace_back(morv_ir::phase::ResolverConfig{}, nullptr); });
    const auto zone_before = before->limits()->zones()->at("z");

    // Starts after the runtime is up, so the count below covers the change alone.
    Capture capture;
    ASSERT_TRUE(runtime->apply(share(with_cache(c.after)))) << c.name;
    const StatePtr after = runtime->state();
    EXPECT_NE(after, before) << c.name;
    EXPECT_EQ(after->cache() == before->cache(), c.kept) << c.name;
    EXPECT_EQ(capture.count(Level::Warn, "morv_proxy::server", kRebuilt), c.kept ? 0u : 1u)
        << c.name;
    // The very same limits object, so counts already held in its zones go on across the change.
    EXPECT_EQ(after->limits(), before->limits()) << c.name;
    EXPECT_EQ(after->limits()->zones()->at("z"), zone_before) << c.name;
    EXPECT_EQ(after->with_resolvers([](ResolverList& list) { return list.size(); }), 1u) << c.name;
  }
}

TEST(Runtime, InvalidAndUnknownAreRefusedWithTheirTexts) {
  const auto runtime = start_runtime(share(base_config()));
  IrConfig bad = base_config();
  // This listener has no TLS, which makes HTTP/2 on it a validation error rather than a change
  // that needs a new generation.
  bad.listeners[0].protocols.h2 = true;
  const auto invalid = runtime->apply(share(std::move(bad)));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind, Rejected::Kind::Invalid);
  EXPECT_EQ(invalid.error().display(),
            "configuration is invalid: listeners[0]: HTTP/2 enabled without TLS (h2c); set tls or "
            "disable h2\n");
  EXPECT_EQ(runtime->version(), 1u);

  // The quote inside the name checks that the refusal text escapes it, so the end of the quoted
  // name stays unambiguous.
  const auto unknown = runtime->apply_endpoints("no\"such", {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "no upstream named \"no\\\"such\"");
}

TEST(Runtime, VersionsMoveWithRoutingChangesOnly) {
  const auto runtime = start_runtime(share(base_config()));
  const RoutingPtr first = runtime->routing();
  EXPECT_EQ(first->version, 1u);
  EXPECT_EQ(runtime->routing_version(), 1u);

  ASSERT_EQ(runtime->apply(share(base_config())), (Applied{2, Tier::Routing}));
  ASSERT_EQ(runtime->apply(share(base_config())), (Applied{3, Tier::Routing}));
  const std::vector<EndpointSpec> one = {endpoint("10.0.0.9", 80)};
  // An endpoint update reports the version already reached, 3, instead of taking a new one: it
  // alters the shared health state and publishes no snapshot.
  ASSERT_EQ(runtime->apply_endpoints("app", one), (Applied{3, Tier::Endpoints}));
  EXPECT_EQ(runtime->version(), 3u);
  EXPECT_EQ(runtime->routing()->version, 3u);
  EXPECT_EQ(runtime->routing_version(), 3u);
  // An older snapshot stays as it was for its holders.
  EXPECT_EQ(first->version, 1u);
}

TEST(Runtime, UpstreamStateIsKeptByName) {
  const auto runtime = start_runtime(share(base_config()));
  const RoutingPtr first = runtime->routing();
  const UpstreamStatePtr app = first->upstreams.by_name("app");
  const UpstreamStatePtr api = first->upstreams.by_name("api");
  ASSERT_TRUE(app && api);
  EXPECT_NE(app->slot, api->slot);
  // Marks this state with one failure on its first member, so that a later read can tell a kept
  // state from one rebuilt with the same endpoints.
  app->health.endpoints()->record_failure(0, 1000);

  // Same names, same endpoints: the same states, counters and all.
  ASSERT_TRUE(runtime->apply(share(base_config())));
  RoutingPtr now = runtime->routing();
  EXPECT_EQ(now->upstreams.by_name("app"), app);
  EXPECT_EQ(now->upstreams.by_ref({0}), app);
  EXPECT_EQ(app->health.endpoints()->members[0].health->fails.load(), 1u);

  // Swapped names swap states; the ids follow the configuration.
  IrConfig swapped = base_config();
  // Only the names trade places; ids and endpoint lists stay put. Position 0 is now called "api"
  // and so receives the state kept under that name.
  std::swap(swapped.upstreams[0].name, swapped.upstreams[1].name);
  ASSERT_TRUE(runtime->apply(share(std::move(swapped))));
  now = runtime->routing();
  EXPECT_EQ(now->upstreams.by_ref({0}), api);
  EXPECT_EQ(now->upstreams.by_ref({1}), app);
  const auto named = now->upstream_named("app");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->first->id, 1u);
  EXPECT_EQ(named->second, app);

  // A renamed upstream starts afresh with a new slot.
  IrConfig renamed = base_config();
  renamed.upstreams[0].name = "app2";
  ASSERT_TRUE(runtime->apply(share(std::move(renamed))));
  const UpstreamStatePtr fresh = runtime->routing()->upstreams.by_name("app2");
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh, app);
  // Slot numbers only grow and are not reused, so per-slot data of the dropped upstream cannot be
  // picked up by its successor.
  EXPECT_GT(fresh->slot, std::max(app->slot, api->slot));
  EXPECT_EQ(fresh->health.endpoints()->members[0].health->fails.load(), 0u);
  EXPECT_FALSE(runtime->routing()->upstreams.by_name("app"));
  // An index beyond the configured upstreams gives null rather than reading past the table.
  EXPECT_FALSE(runtime->routing()->upstreams.by_ref({7}));
}

TEST(Runtime, EndpointUpdatesAreLoggedOnlyWhenMembershipChanges) {
  const auto runtime = start_runtime(share(base_config()));
  const auto configured = base_config().upstreams[0].endpoints;
  Capture capture;
  // The same list as configured: the call succeeds, yet nothing is logged because no member came
  // or went.
  ASSERT_TRUE(runtime->apply_endpoints("app", morv_engine::health::specs_of(configured)));
  EXPECT_FALSE(capture.find("endpoint membership updated"));

  const std::vector<EndpointSpec> next = {endpoint("10.0.0.1", 80), endpoint("10.0.0.3", 80),
                                          endpoint("10.0.0.4", 80)};
  ASSERT_TRUE(runtime->apply_endpoints("app", next));
  const auto event = capture.find("endpoint membership updated");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->level, Level::Debug);
  EXPECT_EQ(event->field("upstream"), "app");
  // The counts fit together: 1 retained and 1 removed make the 2 old members, 1 retained and 2
  // added the 3 new ones.
  EXPECT_EQ(event->field("added"), "2");
  EXPECT_EQ(event->field("removed"), "1");
  EXPECT_EQ(event->field("retained"), "1");
  // Every holder of the routing sees the new membership.
  EXPECT_EQ(runtime->routing()->upstreams.by_name("app")->health.endpoints()->size(), 3u);
}

TEST(Routing, ScopedLogs) {
  const struct {
    const char* name;
    std::function<void(IrConfig&)> change;
    bool scoped;
  } cases[] = {
      {"none", [](IrConfig&) {}, false},
      {"server error log", [](IrConfig& c) { c.servers[0].error_log = morv_ir::ErrorLog{"e"}; },
       true},
      {"server access logs differ",
       [](IrConfig& c) { c.servers[0].access_logs.push_back({.path = "a"}); }, true},
      {"same access logs as the globals",
       [](IrConfig& c) {
         c.globals.access_logs.push_back({.path = "a"});
         c.servers[0].access_logs.push_back({.path = "a"});
         // The lists are compared by content at each level, so a server and location that repeat
         // the global entry do not count as scoped.
         c.servers[0].locations[0].access_logs.push_back({.path = "a"});
       },
       false},
      {"location error log",
       [](IrConfig& c) { c.servers[0].locations[0].error_log = morv_ir::ErrorLog{"e"}; }, true},
  };
  for (const auto& c : cases) {
    IrConfig config = base_config();
    c.change(config);
    EXPECT_EQ(Routing::initial(share(std::move(config)))->scoped_logs, c.scoped) << c.name;
  }
}

TEST(ProxyServer, HandlesAreBoundPerRoutingVersion) {
  const auto runtime = start_runtime(share(base_config()));
  Prepared prepared;
  // Two blank entries, for positions 0 and 1, which makes 2 the first index without material.
  prepared.listeners.resize(2);
  prepared.credentials = std::make_shared<LoadedCredentials>(HtpasswdFiles{});

  auto missing = ProxyServer::create(2, runtime, prepared);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), morv_core::ErrorKind::InvalidInput);
  EXPECT_EQ(missing.error().message(), "no prepared material for this listener");

  auto created = ProxyServer::create(1, runtime, prepared);
  ASSERT_TRUE(created) << created.error();
  const ProxyServer::Ptr listener = *created;
  EXPECT_EQ(listener->index, 1u);
  EXPECT_EQ(listener->routing->version, 1u);
  EXPECT_EQ(listener->cache, runtime->state()->cache());
  EXPECT_EQ(signature(), "morv/0.2.0");

  ProxyServer::Ptr slot;
  // The listener's own handle is still bound to the newest routing, so it is returned as it is and
  // the slot stays empty.
  EXPECT_EQ(ProxyServer::bound_to_live_snapshot(listener, slot), listener);
  EXPECT_FALSE(slot);

  IrConfig quiet = base_config();
  quiet.globals.publish_version = false;
  ASSERT_TRUE(runtime->apply(share(std::move(quiet))));
  // Connections accepted earlier keep their handle and its snapshot.
  EXPECT_EQ(listener->routing->version, 1u);
  // The routing is now at version 2 while the listener's handle is at 1 and the slot is empty, so
  // a new handle is built and stored.
  const ProxyServer::Ptr bound = ProxyServer::bound_to_live_snapshot(listener, slot);
  EXPECT_EQ(signature(), "morv");
  EXPECT_NE(bound, listener);
  EXPECT_EQ(slot, bound);
  EXPECT_EQ(bound->routing, runtime->routing());
  EXPECT_EQ(bound->state, runtime->state());
  // One shared counter, so connections on old and new handles add up to a single total for the
  // listener.
  EXPECT_EQ(bound->in_flight, listener->in_flight);
  EXPECT_EQ(bound->credentials, listener->credentials);
  EXPECT_EQ(bound->index, 1u);
  // One handle per version: the next connection reuses it.
  EXPECT_EQ(ProxyServer::bound_to_live_snapshot(listener, slot), bound);

  ASSERT_TRUE(runtime->apply(share(base_config())));
  // The slot still holds the version 2 handle, which no longer matches version 3, so it is
  // replaced instead of reused.
  const ProxyServer::Ptr newer = ProxyServer::bound_to_live_snapshot(listener, slot);
  EXPECT_NE(newer, bound);
  EXPECT_EQ(newer->routing->version, 3u);
  EXPECT_EQ(signature(), "morv/0.2.0");
}

}  // namespace
}  // namespace morv_proxy::server
