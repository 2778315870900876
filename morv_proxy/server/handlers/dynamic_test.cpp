/*
 * Exercises request-time resolution against a local DNS responder: refusals with their exact
 * status and text, the upstream built from an answer, the state owned by each request and the
 * sharing of resolvers. The fixture gives each test a new RuntimeState and new generation locals
 * but keeps one responder for the whole suite, so each DNS name is scripted by one test only. Its
 * resolve helper drives the coroutine to completion on a private loop, which lets the tests read
 * like synchronous code.
 */
#include "morv_proxy/server/handlers/dynamic.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morv_core/event.hpp"
#include "morv_proxy/http/locals.hpp"
#include "morv_proxy/server/limits.hpp"
#include "morv_proxy/upstream/failover.hpp"
#include "testing/dns_responder.hpp"

namespace morv_proxy::server::handlers {

using namespace morv_proxy::http;
using namespace morv_proxy::upstream;
namespace {

namespace asio = boost::asio;
using morv_ir::phase::ResolverConfig;
using morv_testing::DnsResponder;
using Result = std::expected<DynamicUpstream, DynamicFailure>;

std::shared_ptr<RuntimeState> fresh_state() {
  return std::make_shared<RuntimeState>(build_limits({}), std::make_shared<CacheStore>(),
                                        CacheLimits{});
}

// Settings naming one server on 127.0.0.1. Two calls with the same arguments give equal settings,
// which is what lets separate lookups in a test share a resolver.
ResolverConfig resolver_at(std::uint16_t port, std::uint64_t timeout_ms = 10000) {
  ResolverConfig c;
  c.servers.emplace_back(morv_ir::IpAddr::v4(127, 0, 0, 1), port);
  c.timeout_ms = timeout_ms;
  return c;
}

std::vector<std::string> addresses(const morv_ir::Upstream& upstream) {
  std::vector<std::string> out;
  for (const auto& e : upstream.endpoints) out.push_back(e.addr.to_string());
  return out;
}

// Members are destroyed in reverse order, so scope ends before the locals it refers to. Results
// held in a test body are destroyed earlier still, while their slots can be looked up in those
// locals.
class DynamicTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dns = new DnsResponder(); }
  static void TearDownTestSuite() {
    delete dns;
    dns = nullptr;
  }

  // Runs one resolution to its end on a loop of its own, inside a generation state.
  Result resolve(const std::string& authority, std::optional<ResolverConfig> config,
                 std::uint16_t default_port = 80) {
    asio::io_context io;
    // Optional because Result has no default value: DynamicUpstream cannot be default constructed.
    // The coroutine fills it, and value() throws if it never did.
    std::optional<Result> out;
    // run takes the state and out by reference. That holds because io.run() returns only when the
    // coroutine is done, while both are still alive.
    asio::co_spawn(io, run(*state, authority, std::move(config), default_port, out),
                   [](std::exception_ptr e) {
                     // Rethrowing from the completion handler carries the exception out of
                     // io.run() and into the test, instead of losing it.
                     if (e) std::rethrow_exception(e);
                   });
    io.run();
    return std::move(out.value());
  }

  static asio::awaitable<void> run(const RuntimeState& state, std::string authority,
                                   std::optional<ResolverConfig> config, std::uint16_t port,
                                   std::optional<Result>& out) {
    auto resolved = co_await resolve_dynamic(state, std::move(authority), std::move(config), port);
    out.emplace(std::move(resolved));
  }

  static DnsResponder* dns;
  std::shared_ptr<RuntimeState> state = fresh_state();
  GenerationLocals locals;
  LocalsScope scope{locals};
};

DnsResponder* DynamicTest::dns = nullptr;

TEST_F(DynamicTest, FailuresGiveTheirStatusAndMessage) {
  dns->fail("broken.test", DnsResponder::Rcode::ServFail);
  struct Case {
    std::string authority;
    bool with_resolver;
    DynamicFailure failure;
  };
  const std::vector<Case> cases = {
      {"", true, {500, "invalid URL prefix in \"http://\""}},
      {":8080", true, {500, "no host in upstream \":8080\""}},
      {"[]:80", true, {500, "no host in upstream \"[]:80\""}},
      // A port that is not one is not part of the host name either.
      {"127.0.0.1:abc", true, {500, "invalid port in upstream \"127.0.0.1:abc\""}},
      {"backend.test:99999", true, {500, "invalid port in upstream \"backend.test:99999\""}},
      {"backend.test:+80", true, {500, "invalid port in upstream \"backend.test:+80\""}},
      {"[2001:db8::1", true, {500, "invalid host in upstream \"[2001:db8::1\""}},
      {"10.0.0.1:8080", false, {502, "no resolver defined to resolve 10.0.0.1"}},
      {"backend.test", false, {502, "no resolver defined to resolve backend.test"}},
      {"broken.test:81", true, {502, "broken.test could not be resolved (2: Server failure)"}},
  };
  // The failures are compared as whole structs, so repeated must be false too; broken.test is
  // looked up once and has no earlier failure to repeat. Of the cases with settings, it alone gets
  // as far as resolver_for, and calls without settings return before touching the list, which
  // leaves one resolver at the end.
  for (const Case& c : cases) {
    std::optional<ResolverConfig> config;
    if (c.with_resolver) config = resolver_at(dns->port());
    Result r = resolve(c.authority, config);
    ASSERT_FALSE(r.has_value()) << c.authority;
    EXPECT_EQ(r.error(), c.failure) << c.authority;
  }
  // The empty hosts and unusable authorities were refused before a resolver was asked for.
  EXPECT_EQ(state->with_resolvers([](const ResolverList& l) { return l.size(); }), 1u);
}

TEST_F(DynamicTest, AnIpLiteralNeedsAResolverButNoQuery) {
  Result r = resolve("10.0.0.7:8080", resolver_at(dns->port()));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(addresses(r->upstream), std::vector<std::string>{"10.0.0.7:8080"});
  EXPECT_EQ(dns->queries("10.0.0.7"), 0u);
}

TEST_F(DynamicTest, BuildsAOneRequestUpstreamFromTheAnswer) {
  dns->answer("both.test", 300, {"10.1.0.1", "10.1.0.2"}, {"2001:db8::5"});
  ResolverConfig config = resolver_at(dns->port());
  config.ipv6 = true;
  Result r = resolve("both.test:8443", config);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  const morv_ir::Upstream& u = r->upstream;
  EXPECT_EQ(u.id, 0u);
  EXPECT_EQ(u.name, "both.test");
  EXPECT_NE(u.policy.get_if<morv_ir::LbPolicy::RoundRobin>(), nullptr);
  EXPECT_EQ(u.keepalive_idle, 0u);
  auto got = addresses(u);
  // Sorted because the order of the addresses is not part of what is checked. In byte order '1'
  // comes before '[', which puts the IPv6 endpoint last.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got,
            (std::vector<std::string>{"10.1.0.1:8443", "10.1.0.2:8443", "[2001:db8::5]:8443"}));
  for (const auto& e : u.endpoints) {
    EXPECT_EQ(e.weight, 1u);
    EXPECT_EQ(e.max_fails, 0u);
    EXPECT_EQ(e.fail_timeout_secs, 10u);
    EXPECT_FALSE(e.backup || e.down);
  }
  // The state keeps the port in its name, while the upstream's name above is the bare host.
  EXPECT_EQ(r->state->name, "both.test:8443");
  EXPECT_EQ(r->state->health.endpoints()->members.size(), 3u);
}

TEST_F(DynamicTest, EachRequestGetsItsOwnStateAndForgetsItsBalancerState) {
  dns->answer("same.test", 300, {"10.2.0.1"});
  const ResolverConfig config = resolver_at(dns->port());
  // Both calls pass equal settings to the same RuntimeState, so they share one resolver and its
  // cache. The states must differ all the same.
  Result first = resolve("same.test", config);
  Result second = resolve("same.test", config);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(dns->queries("same.test", "A"), 1u) << "the second answer comes from the cache";
  EXPECT_NE(first->state, second->state);
  EXPECT_NE(first->state->slot, second->state->slot);

  // The failover loop keeps a balancer state per slot on the generation thread.
  auto& selectors = local<Selectors>().by_slot;
  // Indexing inserts an empty entry, standing in for what the failover loop would leave behind for
  // this slot.
  selectors[first->state->slot];
  selectors[second->state->slot];
  const std::uint64_t kept = second->state->slot;
  { Result gone = std::move(first); }
  // The move left first with a null state, so only the destructor of gone erased a slot: two
  // entries became one, and it is the one of second.
  EXPECT_EQ(selectors.size(), 1u);
  EXPECT_TRUE(selectors.contains(kept));
}

TEST_F(DynamicTest, ResolversAreSharedByEqualSettings) {
  const ResolverConfig base = resolver_at(dns->port());
  ResolverConfig slower = base;
  slower.timeout_ms += 1;
  ResolverConfig overridden = base;
  overridden.valid_ms = 0;

  // Absent settings give null and add nothing to the list. The repeated lookup of base adds
  // nothing either, so base, slower and overridden make up the 3 counted below.
  EXPECT_EQ(resolver_for(*state, std::nullopt), nullptr);
  const ResolverPtr a = resolver_for(*state, base);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(resolver_for(*state, base), a);
  EXPECT_NE(resolver_for(*state, slower), a);
  EXPECT_NE(resolver_for(*state, overridden), a);
  EXPECT_EQ(state->with_resolvers([](const ResolverList& l) { return l.size(); }), 3u);

  // A live change carries the resolvers (and their answer caches) over.
  morv_ir::IrConfig next = morv_ir::IrConfig::empty();
  EXPECT_EQ(resolver_for(*state->reconciled(next), base), a);
  // A new generation starts without them.
  EXPECT_NE(resolver_for(*fresh_state(), base), a);
}

}  // namespace
}  // namespace morv_proxy::server::handlers
