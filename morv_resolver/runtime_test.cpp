#include "morv_resolver/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/dns_responder.hpp"

namespace morv_resolver::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using morv_testing::DnsResponder;

// The defaults give an IPv4-only resolver that follows the TTL, with a timeout long enough that
// only tests which shorten it expect to reach it.
struct Options {
  bool ipv6 = false;
  std::optional<std::chrono::milliseconds> valid{};
  std::chrono::milliseconds timeout = 10s;
  std::size_t max_names = Resolver::kDefaultMaxNames;
};

// Keeps the order of the answer, since the rotation tests compare whole lists.
std::vector<std::string> texts(const Answer& answer) {
  std::vector<std::string> out;
  for (const auto& ip : answer.addresses) out.push_back(ip.to_string());
  return out;
}

// The outcome of one lookup on its own loop: the addresses, or the error's display text.
struct Outcome {
  std::vector<std::string> addresses;
  std::string error;
};

// Exactly one side is filled from the result: a success leaves `error` empty, and a failure leaves
// `addresses` empty, so a test may check either field alone.
Outcome outcome(const Resolved& r) {
  if (r) return {texts(*r), {}};
  return {{}, r.error().to_string()};
}

class ResolverTest : public ::testing::Test {
 protected:
  // Runs once per suite, not per test. ResolverTsan inherits it and so gets a new responder, with
  // new counts, after the earlier suite has deleted its own.
  static void SetUpTestSuite() { dns = new DnsResponder(); }
  static void TearDownTestSuite() {
    delete dns;
    dns = nullptr;
  }

  // Every call returns a resolver with an empty cache, so use counts and entries never carry over
  // between resolvers, even for the same name.
  static std::shared_ptr<Resolver> make(Options o = {}) {
    directive::ResolverSettings settings;
    settings.servers.emplace_back(morv_ir::IpAddr::v4(127, 0, 0, 1), dns->port());
    settings.ipv6 = o.ipv6;
    settings.valid = o.valid;
    auto r = Resolver::create(std::move(settings), o.timeout, o.max_names);
    // The streamed r.error() is evaluated only when the check fails, which matters because an
    // expected that holds a value has no error to read.
    EXPECT_TRUE(r.has_value()) << r.error();
    return *r;
  }

  // Runs one lookup to its end on a loop of its own.
  static Outcome lookup(const std::shared_ptr<Resolver>& resolver, const std::string& host) {
    // With a new loop per call, nothing kept per loop can link two lookups; what the second one
    // reuses comes from the resolver's shared cache.
    asio::io_context io;
    std::optional<Outcome> out;
    asio::co_spawn(io, resolve_maybe(resolver, host), [&](std::exception_ptr e, Resolved r) {
      // Rethrowing from the completion handler carries the exception out of io.run() and into the
      // test.
      if (e) std::rethrow_exception(e);
      out = outcome(r);
    });
    // Returns only when the loop has no work left, so the references captured by the handler are
    // still valid whenever it runs.
    io.run();
    return out.value();
  }

  static DnsResponder* dns;
};

DnsResponder* ResolverTest::dns = nullptr;

TEST_F(ResolverTest, RotatesACachedAnswerOnEveryUse) {
  dns->answer("rotate.test", 30, {"10.0.0.1", "10.0.0.2", "10.0.0.3"});
  auto r = make();
  const std::vector<std::vector<std::string>> expected = {
      {"10.0.0.1", "10.0.0.2", "10.0.0.3"},
      {"10.0.0.2", "10.0.0.3", "10.0.0.1"},
      {"10.0.0.3", "10.0.0.1", "10.0.0.2"},
      {"10.0.0.1", "10.0.0.2", "10.0.0.3"},
  };
  // The use count goes 0, 1, 2, 3 over the four lookups; 3 modulo 3 is 0, so the last one starts
  // at the front again.
  for (const auto& want : expected) EXPECT_EQ(lookup(r, "rotate.test").addresses, want);
  EXPECT_EQ(dns->queries("rotate.test"), 1u);
}

TEST_F(ResolverTest, LifetimeIsTheTtlUnlessOverridden) {
  struct Case {
    const char* name;
    std::uint32_t ttl;
    std::optional<std::chrono::milliseconds> valid;
    std::uint64_t queries;  // after three lookups
  };
  // An absent `valid` leaves the TTL in charge, while 0ms is a real override: it expires a
  // 30-second answer at once, giving three queries instead of one.
  const Case cases[] = {
      {"ttl30.life.test", 30, std::nullopt, 1},
      {"ttl0.life.test", 0, std::nullopt, 3},
      {"ttl30-valid0.life.test", 30, 0ms, 3},
      {"ttl0-valid60s.life.test", 0, 60s, 1},
  };
  for (const auto& c : cases) {
    dns->answer(c.name, c.ttl, {"10.0.1.1"});
    auto r = make({.valid = c.valid});
    for (int i = 0; i < 3; ++i) EXPECT_EQ(lookup(r, c.name).addresses.size(), 1u) << c.name;
    EXPECT_EQ(dns->queries(c.name), c.queries) << c.name;
  }
}

TEST_F(ResolverTest, Ipv6LookupsOnlyWhenEnabled) {
  dns->answer("v6only.test", 30, {}, {"2001:db8::5"});
  dns->answer("dual.test", 30, {"10.0.2.1"}, {"2001:db8::6"});

  auto v4 = make();
  EXPECT_EQ(lookup(v4, "v6only.test").error,
            "v6only.test could not be resolved (3: Host not found)");
  EXPECT_EQ(dns->queries("v6only.test", "AAAA"), 0u);
  EXPECT_EQ(lookup(v4, "dual.test").addresses, std::vector<std::string>{"10.0.2.1"});

  // A second resolver is needed to ask again for dual.test, because the first has already cached
  // an answer holding only the IPv4 address.
  auto v6 = make({.ipv6 = true});
  EXPECT_EQ(lookup(v6, "v6only.test").addresses, std::vector<std::string>{"2001:db8::5"});
  auto both = lookup(v6, "dual.test").addresses;
  // Sorted because the test does not fix which address family comes first.
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, (std::vector<std::string>{"10.0.2.1", "2001:db8::6"}));
}

TEST_F(ResolverTest, ErrorResponsesKeepTheirClass) {
  struct Case {
    const char* name;
    std::optional<DnsResponder::Rcode> rcode;  // none: never scripted, so NXDOMAIN
    const char* error;
  };
  const Case cases[] = {
      {"formerr.test", DnsResponder::Rcode::FormErr,
       "formerr.test could not be resolved (1: Format error)"},
      {"servfail.test", DnsResponder::Rcode::ServFail,
       "servfail.test could not be resolved (2: Server failure)"},
      {"unknown.test", std::nullopt, "unknown.test could not be resolved (3: Host not found)"},
      {"notimp.test", DnsResponder::Rcode::NotImp,
       "notimp.test could not be resolved (4: Unimplemented)"},
      {"refused.test", DnsResponder::Rcode::Refused,
       "refused.test could not be resolved (5: Operation refused)"},
  };
  auto r = make();
  for (const auto& c : cases) {
    if (c.rcode) dns->fail(c.name, *c.rcode);
    EXPECT_EQ(lookup(r, c.name).error, c.error);
  }
}

TEST_F(ResolverTest, ASilentServerTimesOutAndLeavesNothingRunning) {
  dns->silence("silent.test");
  auto r = make({.timeout = 200ms});
  // lookup() returns only once its loop has no work left: no socket watch or timer outlives
  // the query.
  EXPECT_EQ(lookup(r, "silent.test").error,
            "silent.test could not be resolved (110: Operation timed out)");
  // Only a lower bound, since c-ares may send a query again before the time limit ends the lookup.
  EXPECT_GE(dns->queries("silent.test"), 1u);
}

TEST_F(ResolverTest, AnswersOverTcpWhenTheUdpReplyIsTruncated) {
  dns->answer("truncated.test", 30, {"10.0.3.1", "10.0.3.2"});
  dns->truncate_udp("truncated.test");
  auto r = make();
  EXPECT_EQ(lookup(r, "truncated.test").addresses,
            (std::vector<std::string>{"10.0.3.1", "10.0.3.2"}));
  EXPECT_EQ(dns->queries("truncated.test"), 2u);  // once over each transport
}

TEST_F(ResolverTest, ConcurrentLookupsOfOneNameMakeOneQuery) {
  dns->answer("ten.test", 30, {"10.0.4.1", "10.0.4.2", "10.0.4.3"});
  auto r = make();
  asio::io_context io;
  std::vector<Outcome> outcomes;
  for (int i = 0; i < 10; ++i) {
    asio::co_spawn(io, r->resolve("ten.test"), [&](std::exception_ptr e, Resolved res) {
      if (e) std::rethrow_exception(e);
      outcomes.push_back(outcome(res));
    });
  }
  // Every lookup gets as far as it can before any answer comes back.
  dns->hold("ten.test");
  // Spawned coroutines do not start until the loop is polled, so the hold above is in place before
  // the query is sent. poll() runs what is ready and returns without waiting for the held reply.
  io.poll();
  EXPECT_TRUE(outcomes.empty());
  dns->release("ten.test");
  io.run();
  EXPECT_EQ(dns->queries("ten.test"), 1u);
  ASSERT_EQ(outcomes.size(), 10u);
  // Each lookup got the next rotation of the one answer.
  std::map<std::string, int> firsts;
  for (const auto& o : outcomes) {
    ASSERT_EQ(o.addresses.size(), 3u) << o.error;
    ++firsts[o.addresses.front()];
  }
  // Ten uses take counts 0 to 9. Modulo 3, the counts 0, 3, 6 and 9 start at the first address, 1,
  // 4 and 7 at the second, and 2, 5 and 8 at the third, hence 4, 3 and 3.
  EXPECT_EQ(firsts,
            (std::map<std::string, int>{{"10.0.4.1", 4}, {"10.0.4.2", 3}, {"10.0.4.3", 3}}));
}

TEST_F(ResolverTest, AFailedRefreshDropsTheEntry) {
  // A TTL of 0 stores an answer that is already expired, so every lookup asks again.
  dns->answer("refresh.test", 0, {"10.0.5.1", "10.0.5.2", "10.0.5.3"});
  auto r = make();
  EXPECT_EQ(lookup(r, "refresh.test").addresses.front(), "10.0.5.1");
  dns->fail("refresh.test", DnsResponder::Rcode::ServFail);
  // The failure has to reach the caller; the expired addresses are not served in its place.
  EXPECT_EQ(lookup(r, "refresh.test").error,
            "refresh.test could not be resolved (2: Server failure)");
  // A kept entry would go on rotating from its use count (next: 10.0.5.2); a new one starts
  // at the front.
  dns->answer("refresh.test", 30, {"10.0.5.1", "10.0.5.2", "10.0.5.3"});
  EXPECT_EQ(lookup(r, "refresh.test").addresses.front(), "10.0.5.1");
}

TEST_F(ResolverTest, TheCacheForgetsTheLeastRecentlyUsedName) {
  for (const char* name : {"one.bound.test", "two.bound.test", "three.bound.test"}) {
    dns->answer(name, 30, {"10.0.6.1"});
  }
  auto r = make({.max_names = 2});
  lookup(r, "one.bound.test");
  lookup(r, "two.bound.test");
  lookup(r, "one.bound.test");    // a hit, which makes "two" the least recently used
  lookup(r, "three.bound.test");  // pushes "two" out
  // Still a hit. Eviction by age of insertion would have dropped "one" when "three" arrived, and
  // its count below would be 2.
  lookup(r, "one.bound.test");
  lookup(r, "two.bound.test");
  EXPECT_EQ(dns->queries("one.bound.test"), 1u);
  EXPECT_EQ(dns->queries("two.bound.test"), 2u);
  EXPECT_EQ(dns->queries("three.bound.test"), 1u);
}

TEST_F(ResolverTest, IpLiteralsNeedNoQueryButAResolver) {
  // The missing resolver is reported even for a literal that would need no query.
  EXPECT_EQ(lookup(nullptr, "10.0.0.1").error, "no resolver defined to resolve 10.0.0.1");
  auto r = make();
  EXPECT_EQ(lookup(r, "10.0.0.1").addresses, std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(lookup(r, "2001:db8::1").addresses, std::vector<std::string>{"2001:db8::1"});
  EXPECT_EQ(dns->queries("10.0.0.1"), 0u);
  EXPECT_EQ(dns->queries("2001:db8::1"), 0u);
}

TEST_F(ResolverTest, ANameHoldingANulIsNotAskedFor) {
  dns->answer("nul.test", 30, {"10.0.9.1"});
  auto r = make();
  // The explicit length of 15 (8 + 1 + 6) keeps the bytes after the NUL, where a plain C string
  // would end at nul.test. That shorter name is scripted with an address, so a lookup that cut the
  // host at the NUL would succeed and show up here.
  EXPECT_FALSE(lookup(r, std::string("nul.test\0.other", 15)).error.empty());
  EXPECT_EQ(dns->queries("nul.test"), 0u);
}

TEST_F(ResolverTest, NamesInTheHostsFileNeedNoQuery) {
  std::ifstream hosts("/etc/hosts");
  std::string line;
  bool listed = false;
  while (std::getline(hosts, line)) {
    if (line.starts_with("127.0.0.1") && line.find(" localhost") != std::string::npos) {
      listed = true;
    }
  }
  // An unreadable file also leaves `listed` false, so the test is skipped rather than failed on
  // machines whose hosts file lacks the expected line.
  if (!listed) GTEST_SKIP() << "/etc/hosts does not map localhost to 127.0.0.1";
  auto r = make();
  EXPECT_EQ(lookup(r, "localhost").addresses, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(dns->queries("localhost"), 0u);
}

TEST_F(ResolverTest, AnAbandonedLookupReleasesItsName) {
  dns->silence("abandoned.test");
  // The 60-second limit keeps the timeout out of play, so cancellation or teardown is what ends
  // these lookups. The resolver is declared outside both blocks and outlives each loop.
  auto r = make({.timeout = 60s});
  {
    // One lookup holds the name's gate while its query waits on the silent server, a
    // second waits behind it; both are cancelled, the waiter first.
    asio::io_context io;
    asio::cancellation_signal holder, waiter;
    int aborted = 0;
    // A cancelled lookup finishes with an exception rather than a ResolveError, and that is what
    // is counted.
    auto on_done = [&](std::exception_ptr e, Resolved) { aborted += e ? 1 : 0; };
    asio::co_spawn(io, r->resolve("abandoned.test"),
                   asio::bind_cancellation_slot(holder.slot(), on_done));
    asio::co_spawn(io, r->resolve("abandoned.test"),
                   asio::bind_cancellation_slot(waiter.slot(), on_done));
    io.poll();
    waiter.emit(asio::cancellation_type::terminal);
    io.poll();
    // Only the waiter has ended: leaving the queue must not disturb the lookup that holds the
    // gate.
    EXPECT_EQ(aborted, 1);
    holder.emit(asio::cancellation_type::terminal);
    io.run();
    EXPECT_EQ(aborted, 2);
  }
  {
    // A loop torn down with lookups suspended on it.
    asio::io_context io;
    for (int i = 0; i < 2; ++i) asio::co_spawn(io, r->resolve("abandoned.test"), asio::detached);
    // Lets both lookups start and suspend; destroying the loop then destroys their coroutine
    // frames without their ever completing.
    io.poll();
  }
  dns->answer("abandoned.test", 30, {"10.0.7.1"});
  // Gate keys identify a loop by a bare pointer, and a later loop may reuse an earlier one's
  // address. A gate left locked by either block could then stall this lookup.
  EXPECT_EQ(lookup(r, "abandoned.test").addresses, std::vector<std::string>{"10.0.7.1"});
}

TEST(ResolveError, DisplayTexts) {
  // The extra parentheses keep the comma inside the braces from splitting the macro's argument.
  EXPECT_EQ((ResolveError{"a.test", std::nullopt}.to_string()),
            "no resolver defined to resolve a.test");
  EXPECT_EQ((ResolveError{"a.test", ResolveFailure::TimedOut}.to_string()),
            "a.test could not be resolved (110: Operation timed out)");
}

TEST(Rotate, StartsOneFurtherPerUse) {
  const std::vector<morv_ir::IpAddr> three = {morv_ir::IpAddr::v4(10, 0, 0, 1),
                                              morv_ir::IpAddr::v4(10, 0, 0, 2),
                                              morv_ir::IpAddr::v4(10, 0, 0, 3)};
  // 4 modulo 3 is 1, so the list starts at its second element. The next two checks cover the empty
  // list, where a modulo by the size would divide by zero, and a single element, which stays put
  // for any count.
  EXPECT_EQ(rotate(three, 4), (std::vector<morv_ir::IpAddr>{three[1], three[2], three[0]}));
  EXPECT_EQ(rotate({}, 7), std::vector<morv_ir::IpAddr>{});
  EXPECT_EQ(rotate({three[0]}, 7), std::vector<morv_ir::IpAddr>{three[0]});
}

// One resolver shared by two event loops on two threads, as a resolver outliving a live
// update may be: the shared cache and the per-loop gates must stay consistent.
class ResolverTsan : public ResolverTest {};

TEST_F(ResolverTsan, LoopsOnTwoThreadsShareOneResolver) {
  dns->answer("cached.tsan.test", 30, {"10.0.8.1", "10.0.8.2"});
  dns->answer("uncached.tsan.test", 0, {"10.0.8.3"});
  auto r = make();
  // Each thread has its own loop and outcome vector, so the resolver and the responder are what
  // the two share. The 30-second name exercises hits on the shared cache, while the name with TTL
  // 0 keeps expiring and forces entries to be replaced.
  auto work = [&](std::vector<Outcome>& outcomes) {
    asio::io_context io;
    for (int i = 0; i < 20; ++i) {
      for (const char* name : {"cached.tsan.test", "uncached.tsan.test"}) {
        asio::co_spawn(io, r->resolve(name), [&](std::exception_ptr e, Resolved res) {
          if (e) std::rethrow_exception(e);
          outcomes.push_back(outcome(res));
        });
      }
    }
    io.run();
  };
  std::vector<Outcome> a, b;
  // std::thread copies its arguments, so std::ref is needed for `work` to fill `b` itself.
  std::thread other(work, std::ref(b));
  work(a);
  // Must come before `b` is read below, as the other thread writes to it until it ends.
  other.join();
  for (const auto* outcomes : {&a, &b}) {
    // 20 rounds of two names give 40 lookups per loop, and each must have completed. Query counts
    // are not checked, because each loop may ask for itself.
    ASSERT_EQ(outcomes->size(), 40u);
    for (const auto& o : *outcomes) EXPECT_TRUE(o.error.empty()) << o.error;
  }
}

}  // namespace
}  // namespace morv_resolver::runtime
