/*
 * Drives `Attempts` against real health state and balancing, with the clock passed in as plain
 * numbers so that no test has to wait. Most tests build an `UpstreamHealth` from `specs`, share
 * one `Selector` between requests as the data plane does, and loop over `next` and `record`. They
 * look at which endpoints are picked, at the in-flight and failure counters, and at how long an
 * ejection lasts. The last test replaces the endpoints from a second thread while requests are
 * running.
 */
#include "morv_engine/upstream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace morv_engine::upstream {
namespace {

using health::EndpointSpec;
using health::UpstreamHealth;
using morv_ir::IpAddr;
using morv_ir::LbPolicy;
using morv_ir::NextUpstream;
using morv_ir::SocketAddr;

// Spreads the index over the last two octets, so 300 becomes 10.0.1.44. Addresses stay distinct
// for indexes below 65536, which lets a test tell endpoints apart by address.
SocketAddr addr_of(std::size_t i) {
  return SocketAddr(
      IpAddr::v4(10, 0, static_cast<std::uint8_t>(i / 256), static_cast<std::uint8_t>(i % 256)),
      8080);
}

// With the defaults, one failure ejects an endpoint for ten seconds. Calls with the same arguments
// give the same addresses in the same order, so a longer list begins with the endpoints of a
// shorter one.
std::vector<EndpointSpec> specs(std::size_t n, std::uint32_t max_fails = 1,
                                std::uint64_t timeout_secs = 10) {
  std::vector<EndpointSpec> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(EndpointSpec{addr_of(i), 1, max_fails, timeout_secs, false, false});
  }
  return out;
}

// Includes 404 beside the connection errors because it is retried without counting as a failure.
// `off` and `non_idempotent` keep their defaults for the tests to set.
NextUpstream retry_errors() {
  NextUpstream f;
  f.error = true;
  f.timeout = true;
  f.http_404 = true;
  return f;
}

// Reads the upstream's current set, which after an update is not the set an older `Attempts`
// holds.
std::uint32_t in_flight(const UpstreamHealth& h, std::size_t i) {
  return h.endpoints()->members[i].health->in_flight.load();
}

TEST(Upstream, PolicyOfConfiguration) {
  struct Case {
    LbPolicy policy;
    lb::Policy expected;
  };
  // Both values of the hash flag map to the same policy, while the flag of Random chooses between
  // two.
  const Case cases[] = {
      {LbPolicy{LbPolicy::RoundRobin{}}, lb::Policy::RoundRobin},
      {LbPolicy{LbPolicy::LeastConnections{}}, lb::Policy::LeastConnections},
      {LbPolicy{LbPolicy::IpHash{}}, lb::Policy::IpHash},
      {LbPolicy{LbPolicy::Hash{{}, true}}, lb::Policy::Hash},
      {LbPolicy{LbPolicy::Hash{{}, false}}, lb::Policy::Hash},
      {LbPolicy{LbPolicy::Random{false}}, lb::Policy::Random},
      {LbPolicy{LbPolicy::Random{true}}, lb::Policy::RandomTwoChoices},
  };
  for (const Case& c : cases) EXPECT_EQ(policy_of(c.policy), c.expected);
}

TEST(Upstream, TriedSetHoldsEveryIndex) {
  TriedSet tried;
  // Pairs sit on the edges: 63 and 64 between two inline words, 255 and 256 between the inline
  // array and the heap, 319 and 320 between two heap words. Index 100000 makes the spill grow far
  // beyond the part in use.
  const std::size_t marked[] = {0, 63, 64, 255, 256, 319, 320, 1000, 100000};
  for (std::size_t i : marked) tried.mark(i);
  for (std::size_t i : marked) EXPECT_TRUE(tried.contains(i)) << i;
  // Neighbours of marked indexes catch a wrong shift or word; 5000000 lies past the end of the
  // spill and must read as not tried.
  for (std::size_t i : std::initializer_list<std::size_t>{1, 62, 65, 254, 257, 321, 999, 1001,
                                                          99999, 100001, 5000000}) {
    EXPECT_FALSE(tried.contains(i)) << i;
  }
  // Index 300 belongs to the spill, which is still empty here.
  EXPECT_FALSE(TriedSet{}.contains(300));
}

// Every endpoint answers with a connection error; how far does one request get?
TEST(Upstream, TriesAndTimeLimit) {
  struct Case {
    std::string name;
    std::size_t endpoints;
    std::uint32_t tries;
    std::uint64_t timeout_ms;
    std::uint64_t step_ms;  // time each attempt takes
    std::size_t attempts;
  };
  // A limit of 0 means no limit. With 5000 ms and 2500 ms per attempt, picks happen at 1000 and
  // 3500; the third call comes at 6000, exactly 5000 ms after the start, and is refused. With 1000
  // ms per attempt the three endpoints run out first.
  const Case cases[] = {
      {"tries 3", 5, 3, 0, 0, 3},
      {"no limit: every endpoint once", 4, 0, 0, 0, 4},
      {"tries beyond the endpoint count", 2, 5, 0, 0, 2},
      {"first attempt outlasts the time limit", 5, 0, 5000, 6000, 1},
      {"time limit reached on the third", 5, 0, 5000, 2500, 2},
      {"time limit not reached", 3, 0, 5000, 1000, 3},
      {"more than 256 endpoints, each once", 300, 0, 0, 0, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // max_fails 0 keeps every endpoint in play; only the tried set excludes them.
    UpstreamHealth h(specs(c.endpoints, 0));
    Selector sel;
    Attempts a(LbPolicy{LbPolicy::RoundRobin{}}, h, retry_errors(), c.timeout_ms, c.tries, "GET",
               1000);
    std::set<std::size_t> seen;
    std::uint64_t now = 1000;
    while (auto pick = a.next(sel, now, std::nullopt, std::nullopt)) {
      EXPECT_TRUE(seen.insert(pick->index).second) << "tried twice: " << pick->index;
      EXPECT_EQ(pick->addr, addr_of(pick->index));
      EXPECT_EQ(pick->id, (health::EndpointId{addr_of(pick->index), 0}));
      // The clock moves between the pick and the record, so the next call to `next` sees the time
      // this attempt took.
      now += c.step_ms;
      ASSERT_TRUE(a.record(pick->index, AttemptOutcome::error(), now, false));
      ASSERT_LE(seen.size(), c.endpoints);
    }
    // The distinct endpoints, the picks handed out and the attempts charged to the budget must
    // agree.
    EXPECT_EQ(seen.size(), c.attempts);
    EXPECT_EQ(a.picks(), c.attempts);
    EXPECT_EQ(a.budget().attempts, c.attempts);
  }
}

// Made to repeat tried endpoints, the attempts go on to the endpoints already tried once every
// other has had the request, as long as a limit of tries bounds them.
TEST(Upstream, RepeatedEndpointsOnlyAfterEveryOtherWithinTheTries) {
  struct Case {
    std::string name;
    std::size_t endpoints;
    std::uint32_t tries;
    bool repeat;
    std::size_t attempts;
  };
  // With one endpoint and three tries, the second and third picks both come from the fallback to
  // tried endpoints. In the last row repeating is asked for but has no effect, because no limit of
  // tries would end it.
  const Case cases[] = {
      {"one endpoint, three tries", 1, 3, true, 3},
      {"two endpoints, five tries", 2, 5, true, 5},
      {"without repeats each endpoint once", 2, 5, false, 2},
      {"no limit of tries: each endpoint once", 2, 0, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpstreamHealth h(specs(c.endpoints, 0));
    Selector sel;
    Attempts a(LbPolicy{LbPolicy::RoundRobin{}}, h, retry_errors(), 0, c.tries, "GET", 1000,
               c.repeat);
    std::vector<std::size_t> picked;
    while (auto pick = a.next(sel, 1000, std::nullopt, std::nullopt)) {
      picked.push_back(pick->index);
      ASSERT_TRUE(a.record(pick->index, AttemptOutcome::error(), 1000, false));
      // Ends the loop if repeats are ever left unbounded; the largest expected count is five.
      ASSERT_LE(picked.size(), 10u);
    }
    EXPECT_EQ(picked.size(), c.attempts);
    // No endpoint is repeated before every one has been tried.
    const auto first_round_end =
        picked.begin() + static_cast<std::ptrdiff_t>(std::min(c.endpoints, picked.size()));
    // Looks at the first round only: with two endpoints and five picks, the first two must differ.
    EXPECT_EQ(std::set<std::size_t>(picked.begin(), first_round_end).size(),
              std::min(c.endpoints, picked.size()));
  }
}

TEST(Upstream, InFlightFollowsTheOutstandingAttempt) {
  UpstreamHealth h(specs(3));
  Selector sel;
  {
    Attempts a(LbPolicy{LbPolicy::RoundRobin{}}, h, retry_errors(), 0, 0, "GET", 0);
    EXPECT_EQ(a.outstanding(), std::nullopt);
    // Handing out a pick is what starts the count; no separate call is needed.
    const auto p0 = a.next(sel, 0, std::nullopt, std::nullopt);
    ASSERT_TRUE(p0);
    EXPECT_EQ(a.outstanding(), p0->index);
    EXPECT_EQ(in_flight(h, p0->index), 1u);
    // Asking again without recording releases the earlier attempt.
    const auto p1 = a.next(sel, 0, std::nullopt, std::nullopt);
    ASSERT_TRUE(p1);
    EXPECT_EQ(in_flight(h, p0->index), 0u);
    EXPECT_EQ(in_flight(h, p1->index), 1u);
    // Recording another index leaves the outstanding one alone.
    a.record(p0->index, AttemptOutcome::with_status(200), 0, true);
    EXPECT_EQ(in_flight(h, p1->index), 1u);
    a.record(p1->index, AttemptOutcome::with_status(200), 0, true);
    // Recording the outstanding index clears it and gives its count back in one step.
    EXPECT_EQ(a.outstanding(), std::nullopt);
    EXPECT_EQ(in_flight(h, p1->index), 0u);
    // The third pick takes the last untried endpoint, as no limit of tries is set and repeating is
    // off.
    const auto p2 = a.next(sel, 0, std::nullopt, std::nullopt);
    ASSERT_TRUE(p2);
    EXPECT_EQ(in_flight(h, p2->index), 1u);
    // Nothing left: the outstanding attempt stays outstanding.
    EXPECT_EQ(a.next(sel, 0, std::nullopt, std::nullopt), std::nullopt);
    EXPECT_EQ(a.outstanding(), p2->index);

    // Moving hands the outstanding attempt over exactly once.
    Attempts moved(std::move(a));
    EXPECT_EQ(moved.outstanding(), p2->index);
    // A separate request has its own tried set, so it may land on any of the three endpoints,
    // including the one held by `moved`.
    Attempts other(LbPolicy{LbPolicy::RoundRobin{}}, h, retry_errors(), 0, 0, "GET", 0);
    const auto q = other.next(sel, 0, std::nullopt, std::nullopt);
    ASSERT_TRUE(q);
    other = std::move(moved);  // releases other's own attempt
    // If both requests picked the same endpoint its count was 2 and drops to 1, the attempt just
    // taken over. Otherwise the endpoint of the replaced attempt goes back to 0.
    EXPECT_EQ(in_flight(h, q->index), q->index == p2->index ? 1u : 0u);
    EXPECT_EQ(in_flight(h, p2->index), 1u);
  }
  // Dropping the request released everything.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(in_flight(h, i), 0u) << i;
}

TEST(Upstream, RecordAccountsHealthAndAnswersRetry) {
  struct Case {
    std::string name;
    const char* method;
    AttemptOutcome outcome;
    NextUpstream flags;
    bool replay_safe;
    bool retry;
    std::uint32_t fails;
  };
  // The error flag stays set, so this shows that `off` stops the retry but not the failure count.
  NextUpstream off = retry_errors();
  off.off = true;
  NextUpstream any = retry_errors();
  any.non_idempotent = true;
  // The POST rows share one outcome: a timeout is retried only when the replay is declared safe or
  // the configuration allows non-idempotent methods, yet it counts as a failure in each row. The
  // 501 is not among the enabled conditions, so it is neither retried nor counted.
  const Case cases[] = {
      {"GET 404 retried, not a failure", "GET", AttemptOutcome::with_status(404), retry_errors(),
       false, true, 0},
      {"off: error counted, not retried", "GET", AttemptOutcome::error(), off, true, false, 1},
      {"POST timeout", "POST", AttemptOutcome::timeout(), retry_errors(), false, false, 1},
      {"POST timeout, replay safe", "POST", AttemptOutcome::timeout(), retry_errors(), true, true,
       1},
      {"POST timeout, non_idempotent", "POST", AttemptOutcome::timeout(), any, false, true, 1},
      {"501 neither", "GET", AttemptOutcome::with_status(501), retry_errors(), true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Five failures are allowed, so a single one is counted without ejecting the endpoint.
    UpstreamHealth h(specs(2, 5));
    Selector sel;
    Attempts a(LbPolicy{LbPolicy::RoundRobin{}}, h, c.flags, 0, 0, c.method, 0);
    EXPECT_EQ(a.idempotent(), std::string(c.method) != "POST");
    const auto p = a.next(sel, 0, std::nullopt, std::nullopt);
    ASSERT_TRUE(p);
    EXPECT_EQ(a.record(p->index, c.outcome, 10, c.replay_safe), c.retry);
    EXPECT_EQ(h.endpoints()->members[p->index].health->fails.load(), c.fails);
  }
}

TEST(Upstream, EjectedEndpointsSkippedUntilTheirTimeoutEnds) {
  // One failure is enough to eject an endpoint, for 10 seconds or 10000 ms.
  UpstreamHealth h(specs(2, 1, 10));
  Selector sel;
  // Runs a whole new request with one successful attempt and gives the index it was sent to. The
  // selector is shared, so round robin carries on from call to call.
  const auto first_pick = [&](std::uint64_t now) {
    Attempts a(LbPolicy{LbPolicy::RoundRobin{}}, h, retry_errors(), 0, 0, "GET", now);
    auto p = a.next(sel, now, std::nullopt, std::nullopt);
    if (p) a.record(p->index, AttemptOutcome::with_status(200), now, true);
    return p ? std::optional(p->index) : std::nullopt;
  };
  {
    Attempts a(LbPolicy{LbPolicy::RoundRobin{}}, h, retry_errors(), 0, 0, "GET", 1000);
    const auto p = a.next(sel, 1000, std::nullopt, std::nullopt);
    ASSERT_EQ(p->index, 0u);
    // Ejects endpoint 0 at 1000, so it should stay out until 11000.
    ASSERT_TRUE(a.record(0, AttemptOutcome::error(), 1000, false));
    const auto retry = a.next(sel, 1000, std::nullopt, std::nullopt);
    ASSERT_EQ(retry->index, 1u);
    // Only the retry advances this counter; the first attempt used the generation of the set.
    EXPECT_EQ(sel.retries, 1u);
    a.record(1, AttemptOutcome::with_status(200), 1000, false);
  }
  // The last time is one millisecond before the ejection ends.
  for (std::uint64_t t : std::initializer_list<std::uint64_t>{2000, 5000, 10999})
    EXPECT_EQ(first_pick(t), 1u) << t;
  std::set<std::size_t> later;
  // Starts exactly when the ejection ends. Several requests are made because a single round-robin
  // pick could show only one of the two endpoints.
  for (std::uint64_t t : std::initializer_list<std::uint64_t>{11000, 11001, 11002, 11003})
    later.insert(*first_pick(t));
  EXPECT_EQ(later, (std::set<std::size_t>{0, 1}));
  // Both ejected: panic mode lets them both serve again.
  {
    Attempts a(LbPolicy{LbPolicy::RoundRobin{}}, h, retry_errors(), 0, 0, "GET", 20000);
    // The failures are recorded straight on the set, which `a` shares, so its tried set is still
    // empty and only the ejections could hold it back.
    h.endpoints()->record_failure(0, 20000);
    h.endpoints()->record_failure(1, 20000);
    EXPECT_TRUE(a.next(sel, 20000, std::nullopt, std::nullopt));
  }
}

TEST(Upstream, RequestsKeepTheSetTheyStartedWith) {
  UpstreamHealth h(specs(2));
  Selector sel;
  // Made before the update, so it holds on to the set of two endpoints.
  Attempts early(LbPolicy{LbPolicy::RoundRobin{}}, h, retry_errors(), 0, 0, "GET", 0);
  // The first two addresses are those of the old list, so these endpoints carry over to the new
  // set.
  auto grown = specs(4);
  h.apply_endpoints(grown);
  Attempts late(LbPolicy{LbPolicy::RoundRobin{}}, h, retry_errors(), 0, 0, "GET", 0);
  EXPECT_EQ(early.set().size(), 2u);
  EXPECT_EQ(late.set().size(), 4u);
  std::set<std::size_t> early_picks;
  while (auto p = early.next(sel, 0, std::nullopt, std::nullopt)) early_picks.insert(p->index);
  // Indexes 2 and 3 exist only in the new set and must not appear. The loop records nothing, so
  // its last pick is still outstanding.
  EXPECT_EQ(early_picks, (std::set<std::size_t>{0, 1}));
  // The outstanding attempt of the old set lands in the cell shared with the new set.
  EXPECT_EQ(in_flight(h, *early.outstanding()), 1u);
  early.release_outstanding();
  EXPECT_EQ(in_flight(h, 0) + in_flight(h, 1), 0u);
}

TEST(Upstream, HashKeyAndClientReachTheBalancer) {
  UpstreamHealth h(specs(16));
  Selector sel;
  // Each call is a new request, so it makes a first attempt and nothing counts as tried. The
  // attempt is released when `a` goes out of scope, after the index has been read.
  const auto pick = [&](LbPolicy policy, std::optional<std::string_view> key,
                        std::optional<IpAddr> client) {
    Attempts a(policy, h, retry_errors(), 0, 0, "GET", 0);
    return a.next(sel, 0, key, client)->index;
  };
  const LbPolicy hash{LbPolicy::Hash{{}, false}};
  const LbPolicy ip{LbPolicy::IpHash{}};
  std::set<std::size_t> by_key;
  for (int i = 0; i < 8; ++i) {
    const std::string key = "user-" + std::to_string(i);
    const auto first = pick(hash, key, std::nullopt);
    // The same key must give the same endpoint again, although the selector has served other
    // requests in between.
    for (int j = 0; j < 4; ++j) EXPECT_EQ(pick(hash, key, std::nullopt), first);
    by_key.insert(first);
    const IpAddr client = IpAddr::v4(198, 51, static_cast<std::uint8_t>(i), 1);
    const auto by_ip = pick(ip, std::nullopt, client);
    // The two addresses differ only in the last octet, which must not affect the choice.
    EXPECT_EQ(pick(ip, std::nullopt, IpAddr::v4(198, 51, static_cast<std::uint8_t>(i), 77)), by_ip);
  }
  // Without this a balancer that ignored the key and always chose one endpoint would pass the
  // checks above.
  EXPECT_GT(by_key.size(), 1u);
}

// The controller thread replaces the endpoint list while the data-plane thread
// picks and records; afterwards every attempt has been released.
TEST(HealthTsan, UpdatesWhilePicking) {
  UpstreamHealth h(specs(6, 2, 1));
  std::atomic<bool> done{false};
  std::thread controller([&] {
    for (int round = 0; round < 400; ++round) {
      // The list varies between 6 and 10 endpoints before the erase below.
      auto list = specs(6 + static_cast<std::size_t>(round % 5), 2, 1);
      // Removing the second entry shifts the later ones down, so the same index names different
      // endpoints in the old and the new set. A running request must keep to its own set.
      if (round % 3 == 0) list.erase(list.begin() + 1);
      for (auto& s : list) s.weight = 1 + static_cast<std::uint32_t>(round % 4);
      h.apply_endpoints(list);
    }
    done.store(true);
  });
  // Used by this thread alone; the controller touches only `h` and `done`.
  Selector sel;
  std::uint64_t now = 0;
  std::size_t requests = 0;
  // Runs at least 200 requests even if the controller finishes first, and keeps going for as long
  // as it is still updating.
  while (!done.load() || requests < 200) {
    ++requests;
    // Alternates between a policy that reads the in-flight counts and one that skips them.
    const auto policy =
        requests % 2 ? LbPolicy{LbPolicy::LeastConnections{}} : LbPolicy{LbPolicy::RoundRobin{}};
    Attempts a(policy, h, retry_errors(), 0, 3, "GET", now);
    while (auto p = a.next(sel, now, std::nullopt, std::nullopt)) {
      // Moves the clock on so that the one-second ejections can run out during the test.
      now += 7;
      if ((requests + p->index) % 5 == 0) break;  // abandoned with an attempt outstanding
      // Mixes failures with successes in a fixed pattern, so that endpoints are ejected while the
      // list changes.
      const auto outcome = (requests + p->index) % 3 == 0 ? AttemptOutcome::error()
                                                          : AttemptOutcome::with_status(200);
      if (!a.record(p->index, outcome, now, true)) break;
    }
  }
  // Joined before the final read, so that the set below is the last one applied.
  controller.join();
  const auto set = h.endpoints();
  for (const auto& m : set->members) EXPECT_EQ(m.health->in_flight.load(), 0u);
}

}  // namespace
}  // namespace morv_engine::upstream
