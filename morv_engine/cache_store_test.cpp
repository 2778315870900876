/*
 * Drives the store through `open` and `finish` with invented clock values, so that expiry, waiting
 * and idling are tested without sleeping. Most tests prime a key, open it again at a chosen time,
 * and check both the alternative returned and the entry left behind. The helpers unwrap the
 * expected alternative and record a failure otherwise. How long a Ticket variable lives matters
 * throughout, because destroying one gives its lock or refresh mark back. The last test shares one
 * store between threads and checks its totals after they have joined.
 */
#include "morv_engine/cache_store.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace morv_engine::cache_store {
namespace {

using upstream::AttemptOutcome;

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Leaves every stale and refresh option off, so the lock branches of `open` are tested alone.
CachePolicy locking_policy(std::uint64_t timeout_ms, std::uint64_t age_ms) {
  CachePolicy p;
  p.lock = true;
  p.lock_timeout_ms = timeout_ms;
  p.lock_age_ms = age_ms;
  return p;
}

CachePolicy stale_policy(bool updating, bool background) {
  CachePolicy p;
  p.use_stale.updating = updating;
  p.background_update = background;
  return p;
}

fill::Response response(std::optional<std::uint64_t> ttl, std::string body,
                        std::uint16_t status = 200, std::vector<headers::Header> hs = {}) {
  return fill::Response{ttl, std::move(hs), std::make_shared<const std::string>(std::move(body)),
                        status};
}

// Takes the result by value and moves the ticket out, so the caller's variable becomes its holder.
// After a mismatch the empty ticket lets the test go on without a crash.
Ticket expect_fetch(Serve s) {
  auto* fetch = std::get_if<serve::Fetch>(&s);
  EXPECT_NE(fetch, nullptr) << "open did not answer Fetch (index " << s.index() << ")";
  return fetch ? std::move(fetch->ticket) : Ticket{};
}

SharedResponse expect_hit(Serve s) {
  auto* hit = std::get_if<serve::Hit>(&s);
  EXPECT_NE(hit, nullptr) << "open did not answer Hit (index " << s.index() << ")";
  return hit ? hit->response : nullptr;
}

// The marker text keeps a missing response or body from being dereferenced and makes the
// comparison fail readably.
std::string body_of(const SharedResponse& r) { return r && r->body ? *r->body : "<none>"; }

CacheStatus fresh_status(const Finished& f) {
  auto* fresh = std::get_if<finished::Fresh>(&f);
  EXPECT_NE(fresh, nullptr) << "finish did not answer Fresh (index " << f.index() << ")";
  // The store hands out tickets with Miss or Expired, so Bypass cannot pass for an expected
  // status.
  return fresh ? fresh->status : CacheStatus::Bypass;
}

// Stores `body` under `key` with a fresh fill at `now`.
void prime(CacheStore& store, const std::string& key, std::string body, std::uint64_t ttl,
           std::uint64_t now, const CachePolicy& p = {}) {
  // Needs a key that is absent or expired, since a fresh one would answer Hit. Opening and
  // finishing at the same `now` makes the expiry exactly now + ttl * 1000.
  Ticket t = expect_fetch(store.open(key, now, 0, p));
  store.finish(std::move(t), response(ttl, std::move(body)), p, now);
}

TEST(CacheStoreLock, WaitersWaitUntilTheFillStores) {
  CacheStore store;
  const CachePolicy p = locking_policy(5000, 10000);
  Ticket first = expect_fetch(store.open("k", 0, 0, p));
  EXPECT_TRUE(first.holds_lock);
  EXPECT_TRUE(first.may_store);
  EXPECT_EQ(first.status, CacheStatus::Miss);
  // The clock and the time waited advance together, as for a caller that sleeps 5 ms per round. At
  // most 45 of 5000 ms have passed, so the cap of 5 applies in every round.
  for (std::uint64_t waited = 0; waited < 50; waited += 5) {
    Serve s = store.open("k", waited, waited, p);
    ASSERT_TRUE(std::holds_alternative<serve::Wait>(s)) << waited;
    EXPECT_EQ(std::get<serve::Wait>(s).ms, 5u);
  }
  EXPECT_EQ(fresh_status(store.finish(std::move(first), response(60, "body"), p, 50)),
            CacheStatus::Miss);
  // The fill ended at 50 with 60 seconds to live, so the copy is fresh until 60050.
  EXPECT_EQ(body_of(expect_hit(store.open("k", 55, 55, p))), "body");
}

TEST(CacheStoreLock, WaitTimeoutAndLockAge) {
  struct Case {
    const char* name;
    std::uint64_t timeout_ms;
    std::uint64_t age_ms;
    std::uint64_t now;
    std::uint64_t waited;
    // 0 when the answer is a Fetch.
    std::uint64_t wait_ms;
    bool holds_lock;
    bool may_store;
  };
  // The lock is taken at 0, so `now` is also its age. 4998 waited of 5000 leaves 2 ms, and 4999
  // leaves 1. At age 1000 with a limit of 1000 the lock changes hands, while at 999 the request
  // still waits, which fixes that limit as inclusive.
  const std::vector<Case> cases = {
      {"zero timeout fetches at once without storing", 0, 10000, 0, 0, 0, false, false},
      {"timeout reached", 5000, 10000, 5000, 5000, 0, false, false},
      {"less than 5 ms left", 5000, 10000, 4998, 4998, 2, false, false},
      {"at least 1 ms", 5000, 10000, 0, 5000 - 1, 1, false, false},
      {"lock older than its age limit is taken over", 5000, 1000, 1000, 0, 0, true, true},
      {"lock younger than its age limit", 5000, 1000, 999, 0, 5, false, false},
  };
  for (const auto& c : cases) {
    CacheStore store;
    const CachePolicy p = locking_policy(c.timeout_ms, c.age_ms);
    // Must stay alive through the iteration: destroying it would unlock the key, and the second
    // `open` would not reach the lock checks.
    Ticket holder = expect_fetch(store.open("k", 0, 0, p));
    Serve s = store.open("k", c.now, c.waited, p);
    if (c.wait_ms) {
      ASSERT_TRUE(std::holds_alternative<serve::Wait>(s)) << c.name;
      EXPECT_EQ(std::get<serve::Wait>(s).ms, c.wait_ms) << c.name;
      continue;
    }
    Ticket t = expect_fetch(std::move(s));
    EXPECT_EQ(t.holds_lock, c.holds_lock) << c.name;
    EXPECT_EQ(t.may_store, c.may_store) << c.name;
    EXPECT_EQ(t.status, CacheStatus::Miss) << c.name;
    // The holder's placeholder starts at one use and the second fetch adds one, whether or not it
    // takes over the lock.
    EXPECT_EQ(store.entry("k")->uses, 2u) << c.name;
  }
}

TEST(CacheStoreLock, WaiterThatTimedOutStoresNothing) {
  CacheStore store;
  // A timeout of 0 sends the second request upstream at once, while the first still holds the
  // lock.
  const CachePolicy p = locking_policy(0, 10000);
  Ticket holder = expect_fetch(store.open("k", 0, 0, p));
  Ticket waiter = expect_fetch(store.open("k", 1, 0, p));
  store.finish(std::move(waiter), response(60, "waiter"), p, 2);
  // The waiter's response has a valid lifetime, so it is the missing right to store that keeps it
  // out.
  EXPECT_FALSE(store.entry("k")->response);
  store.finish(std::move(holder), response(60, "holder"), p, 3);
  EXPECT_EQ(body_of(expect_hit(store.open("k", 4, 0, p))), "holder");
}

TEST(CacheStoreFill, MinUsesDelaysStoring) {
  CacheStore store;
  CachePolicy p;
  p.min_uses = 2;
  Ticket first = expect_fetch(store.open("k", 0, 0, p));
  // One use is below the minimum of two, so the response is served but the key stays a
  // placeholder. That placeholder carries the count: the second `open` raises it to 2, and "b" is
  // stored.
  EXPECT_EQ(fresh_status(store.finish(std::move(first), response(60, "a"), p, 1)),
            CacheStatus::Miss);
  ASSERT_TRUE(store.entry("k"));
  EXPECT_FALSE(store.entry("k")->response);
  Ticket second = expect_fetch(store.open("k", 2, 0, p));
  EXPECT_FALSE(second.holds_lock);
  EXPECT_TRUE(second.may_store);
  EXPECT_EQ(fresh_status(store.finish(std::move(second), response(60, "b"), p, 3)),
            CacheStatus::Miss);
  EXPECT_EQ(body_of(expect_hit(store.open("k", 4, 0, p))), "b");
}

TEST(CacheStoreFill, TimeToLive) {
  Limits never_idle;
  // The clock jumps almost to the largest value below, which would otherwise count as idle time
  // and remove the entry.
  never_idle.inactive_ms = 0;
  CacheStore store(never_idle);
  const CachePolicy p;
  // No time to live: served fresh, not stored.
  prime(store, "none", "x", 0, 0);
  Ticket t = expect_fetch(store.open("none2", 0, 0, p));
  store.finish(std::move(t), response(std::nullopt, "x"), p, 0);
  EXPECT_FALSE(store.entry("none2")->response);
  // Zero seconds: stored and already expired.
  EXPECT_TRUE(store.entry("none")->response);
  // The expiry is 0 and the clock is 0; a copy is fresh only while now is less than the expiry, so
  // this is already a refresh.
  Ticket refresh = expect_fetch(store.open("none", 0, 0, p));
  EXPECT_EQ(refresh.status, CacheStatus::Expired);
  EXPECT_TRUE(refresh.refreshing);
  // An expiry that overflows stays fresh until removed.
  prime(store, "forever", "f", kMaxU64, 10);
  // Both the conversion to milliseconds and the addition of 10 saturate. Wrapping instead would
  // give a small expiry and a copy that looks long expired.
  EXPECT_EQ(store.entry("forever")->expires_ms, kMaxU64);
  EXPECT_EQ(body_of(expect_hit(store.open("forever", kMaxU64 - 1, 0, p))), "f");
}

TEST(CacheStoreStale, UpdatingServesStaleDuringARefresh) {
  CacheStore store;
  const CachePolicy p = stale_policy(true, false);
  // One second to live from 0 puts the expiry at 1000, so the next `open` is the first to find the
  // copy expired.
  prime(store, "k", "old", 1, 0, p);
  Ticket refresh = expect_fetch(store.open("k", 1000, 0, p));
  EXPECT_EQ(refresh.status, CacheStatus::Expired);
  EXPECT_EQ(body_of(refresh.stale), "old");
  Serve during = store.open("k", 1001, 0, p);
  // `ASSERT_TRUE` stops the test here, because `std::get` on another alternative would throw.
  ASSERT_TRUE(std::holds_alternative<serve::Stale>(during));
  EXPECT_EQ(std::get<serve::Stale>(during).status, CacheStatus::Updating);
  EXPECT_EQ(body_of(std::get<serve::Stale>(during).response), "old");
  EXPECT_EQ(fresh_status(store.finish(std::move(refresh), response(60, "new"), p, 1002)),
            CacheStatus::Expired);
  EXPECT_EQ(body_of(expect_hit(store.open("k", 1003, 0, p))), "new");
}

TEST(CacheStoreStale, WithoutTheUpdatingFlagEveryRequestRefreshes) {
  CacheStore store;
  const CachePolicy p;
  prime(store, "k", "old", 1, 0, p);
  Ticket a = expect_fetch(store.open("k", 1000, 0, p));
  Ticket b = expect_fetch(store.open("k", 1001, 0, p));
  // Neither request sees the other's refresh as a reason to hold back, so both marks are counted.
  // Each `finish` gives back one, and the later one's response replaces the earlier.
  EXPECT_EQ(store.entry("k")->updating, 2u);
  store.finish(std::move(a), response(60, "a"), p, 1002);
  store.finish(std::move(b), response(60, "b"), p, 1003);
  EXPECT_EQ(store.entry("k")->updating, 0u);
  EXPECT_EQ(body_of(expect_hit(store.open("k", 1004, 0, p))), "b");
}

TEST(CacheStoreStale, BackgroundUpdate) {
  CacheStore store;
  const CachePolicy p = stale_policy(true, true);
  prime(store, "k", "old", 1, 0, p);
  Serve first = store.open("k", 1000, 0, p);
  ASSERT_TRUE(std::holds_alternative<serve::StaleWhileRefresh>(first));
  // A reference into `first`, so the ticket stays there and keeps its refresh mark until `finish`
  // takes it below.
  auto& swr = std::get<serve::StaleWhileRefresh>(first);
  EXPECT_EQ(swr.status, CacheStatus::Stale);
  EXPECT_EQ(body_of(swr.response), "old");
  EXPECT_TRUE(swr.ticket.refreshing);
  EXPECT_FALSE(swr.ticket.holds_lock);
  // The two statuses differ on purpose: the client is told Stale for the copy it gets, while the
  // ticket carries Expired for the fetch.
  EXPECT_EQ(swr.ticket.status, CacheStatus::Expired);
  // The mark held by the first request makes later ones serve the old copy rather than start
  // another refresh.
  for (std::uint64_t now = 1001; now < 1005; ++now) {
    Serve later = store.open("k", now, 0, p);
    ASSERT_TRUE(std::holds_alternative<serve::Stale>(later));
    EXPECT_EQ(std::get<serve::Stale>(later).status, CacheStatus::Updating);
  }
  store.finish(std::move(swr.ticket), response(60, "new"), p, 1005);
  EXPECT_EQ(body_of(expect_hit(store.open("k", 1006, 0, p))), "new");
}

TEST(CacheStoreStale, FailedOrStaleStatusRefreshes) {
  CachePolicy p;
  p.use_stale.timeout = true;
  p.use_stale.statuses = {502};
  struct Case {
    const char* name;
    Fill fill;
    // Empty when the fresh answer is served.
    const char* served_stale;
  };
  // Covers both routes to a stale answer: a failed attempt is judged by `use_stale_permits`, a
  // complete response by its status against the list. The 502 response has 60 seconds to live and
  // would be stored if the status were not checked first.
  std::vector<Case> cases;
  cases.push_back({"timeout with the flag", fill::Failed{AttemptOutcome::timeout()}, "old"});
  cases.push_back({"error without the flag", fill::Failed{AttemptOutcome::error()}, ""});
  cases.push_back(
      {"listed status as failure", fill::Failed{AttemptOutcome::with_status(502)}, "old"});
  cases.push_back(
      {"unlisted status as failure", fill::Failed{AttemptOutcome::with_status(503)}, ""});
  cases.push_back({"listed status as response", response(60, "bad", 502), "old"});
  cases.push_back({"unlisted status as response", response(60, "new", 200), ""});
  for (auto& c : cases) {
    CacheStore store;
    prime(store, "k", "old", 1, 0, p);
    Ticket t = expect_fetch(store.open("k", 1000, 0, p));
    Finished f = store.finish(std::move(t), std::move(c.fill), p, 1001);
    if (*c.served_stale) {
      ASSERT_TRUE(std::holds_alternative<finished::Stale>(f)) << c.name;
      EXPECT_EQ(body_of(std::get<finished::Stale>(f).response), c.served_stale) << c.name;
    } else {
      EXPECT_EQ(fresh_status(f), CacheStatus::Expired) << c.name;
    }
    // The refresh mark must be given back whichever answer was chosen; one left behind would keep
    // the key marked as updating.
    EXPECT_EQ(store.entry("k")->updating, 0u) << c.name;
  }
  // A first fill has no copy to fall back on.
  CacheStore store;
  Ticket t = expect_fetch(store.open("new", 0, 0, p));
  EXPECT_EQ(fresh_status(store.finish(std::move(t), fill::Failed{AttemptOutcome::timeout()}, p, 1)),
            CacheStatus::Miss);
}

TEST(CacheStoreRevalidate, ValidatorsAndNotModified) {
  CacheStore store;
  CachePolicy p;
  p.revalidate = true;
  Ticket t = expect_fetch(store.open("k", 0, 0, p));
  store.finish(std::move(t),
               response(1, "old", 200, {{"ETag", "\"v1\""}, {"Last-Modified", "then"}}), p, 0);
  Ticket refresh = expect_fetch(store.open("k", 1000, 0, p));
  ASSERT_TRUE(refresh.validators);
  EXPECT_EQ(refresh.validators->etag, "\"v1\"");
  EXPECT_EQ(refresh.validators->last_modified, "then");
  // Confirmed at 1000 for 30 seconds, the copy expires at 31000. The two opens below test the last
  // fresh millisecond and the first expired one.
  Finished f = store.finish(std::move(refresh), fill::NotModified{30}, p, 1000);
  ASSERT_TRUE(std::holds_alternative<finished::Stored>(f));
  EXPECT_EQ(body_of(std::get<finished::Stored>(f).response), "old");
  EXPECT_EQ(body_of(expect_hit(store.open("k", 30999, 0, p))), "old");
  EXPECT_TRUE(std::holds_alternative<serve::Fetch>(store.open("k", 31000, 0, p)));

  // No validator headers, or revalidation off: no validators.
  prime(store, "plain", "x", 1, 0, p);
  // Revalidation is on here, but the response has no headers to build validators from. With `off`
  // it is the other way round: an etag is stored and the policy ignores it.
  EXPECT_FALSE(expect_fetch(store.open("plain", 1000, 0, p)).validators);
  CachePolicy off;
  Ticket t2 = expect_fetch(store.open("off", 0, 0, off));
  store.finish(std::move(t2), response(1, "x", 200, {{"etag", "e"}}), off, 0);
  EXPECT_FALSE(expect_fetch(store.open("off", 1000, 0, off)).validators);
}

TEST(CacheStoreRevalidate, NotModifiedWithoutStoredEntry) {
  CacheStore store;
  const CachePolicy p;
  Ticket fresh = expect_fetch(store.open("k", 0, 0, p));
  // A placeholder has no response to extend and the ticket has no stale copy, so the answer falls
  // through to the ticket's own status.
  EXPECT_EQ(fresh_status(store.finish(std::move(fresh), fill::NotModified{30}, p, 1)),
            CacheStatus::Miss);
}

TEST(CacheStoreAccounting, ChargesAndMaxItem) {
  Limits limits;
  limits.max_item = 1000;
  CacheStore store(limits);
  const CachePolicy p;
  Ticket t = expect_fetch(store.open("key", 0, 0, p));
  // Opening alone already charges the key: 182 bytes for the placeholder.
  EXPECT_EQ(store.used_bytes(), key_overhead("key"));
  EXPECT_EQ(key_overhead("key"), 2 * 3 + 176u);
  store.finish(std::move(t), response(60, std::string(10, 'x'), 200, {{"a", "bc"}}), p, 0);
  // 182 + 58 + 51 = 291: key overhead, body with its fixed 48, and one header with its own 48.
  const std::uint64_t stored = key_overhead("key") + (48 + 10) + (1 + 2 + 48);
  EXPECT_EQ(store.entry("key")->charge, stored);
  EXPECT_EQ(store.used_bytes(), stored);
  EXPECT_EQ(store.entry("key")->response->heap_bytes(), stored - key_overhead("key"));
  // Replacing the response replaces its charge.
  Ticket again = expect_fetch(store.open("key", 61000, 0, p));
  store.finish(std::move(again), response(60, std::string(20, 'x')), p, 61000);
  EXPECT_EQ(store.used_bytes(), key_overhead("key") + 48 + 20);
  // Too large for one entry: served fresh, the old copy stays.
  Ticket big = expect_fetch(store.open("key", 200000, 0, p));
  EXPECT_EQ(
      fresh_status(store.finish(std::move(big), response(60, std::string(1000, 'x')), p, 200000)),
      CacheStatus::Expired);
  EXPECT_EQ(store.entry("key")->response->body->size(), 20u);
  EXPECT_EQ(store.used_bytes(), key_overhead("key") + 48 + 20);
}

TEST(CacheStoreEviction, OldestIdleEntriesGoFirst) {
  Limits limits;
  limits.entries = 3;
  const CachePolicy p;
  {
    CacheStore store(limits);
    prime(store, "a", "a", 60, 1);
    prime(store, "b", "b", 60, 2);
    prime(store, "c", "c", 60, 3);
    // The hit moves "a" behind "c", leaving "b" as the oldest when "d" makes four entries.
    expect_hit(store.open("a", 4, 0, p));
    prime(store, "d", "d", 60, 5);
    EXPECT_EQ(store.len(), 3u);
    EXPECT_FALSE(store.entry("b"));
    EXPECT_TRUE(store.entry("a") && store.entry("c") && store.entry("d"));
  }
  {
    // A locked placeholder and an entry being refreshed are never evicted.
    CacheStore store(limits);
    const CachePolicy locking = locking_policy(5000, 10000);
    // This ticket and `refresh` must stay in scope, as their marks are what keeps the two entries
    // from eviction.
    Ticket locked = expect_fetch(store.open("locked", 1, 0, locking));
    prime(store, "refreshing", "r", 0, 2);
    Ticket refresh = expect_fetch(store.open("refreshing", 3, 0, p));
    prime(store, "idle", "i", 60, 4);
    // The fourth entry starts eviction. The walk passes the two busy entries, which are older, and
    // takes "idle".
    prime(store, "new", "n", 60, 5);
    EXPECT_TRUE(store.entry("locked"));
    EXPECT_TRUE(store.entry("refreshing"));
    EXPECT_FALSE(store.entry("idle"));
    EXPECT_TRUE(store.entry("new"));
    // With every other entry busy, the new one itself is the one to go.
    prime(store, "newer", "n", 60, 6);
    EXPECT_FALSE(store.entry("new"));
    EXPECT_TRUE(store.entry("newer"));
    EXPECT_EQ(store.len(), 3u);
  }
  {
    // The byte bound evicts as well.
    Limits small;
    // A one-letter key costs 178, so an entry with 100 bytes of body is charged 326 and the bound
    // of 652 holds exactly two. The third raises the total to 978, and removing the oldest brings
    // it back to 652.
    small.bytes = 2 * (key_overhead("x") + 48 + 100);
    CacheStore store(small);
    prime(store, "1", std::string(100, 'x'), 60, 1);
    prime(store, "2", std::string(100, 'x'), 60, 2);
    EXPECT_EQ(store.len(), 2u);
    prime(store, "3", std::string(100, 'x'), 60, 3);
    EXPECT_EQ(store.len(), 2u);
    EXPECT_FALSE(store.entry("1"));
    EXPECT_LE(store.used_bytes(), small.bytes);
  }
}

TEST(CacheStoreInactivity, IdleEntriesAreDroppedWhenOpened) {
  Limits limits;
  limits.inactive_ms = 1000;
  CacheStore store(limits);
  const CachePolicy p;
  prime(store, "k", "v", 3600, 0);
  // Each hit restarts the idle time: 999 and then 1998 are both 999 ms after the previous use.
  // 2998 is a full 1000 ms after the last one, so the entry goes although its hour to live is not
  // over.
  expect_hit(store.open("k", 999, 0, p));
  expect_hit(store.open("k", 1998, 0, p));
  Ticket t = expect_fetch(store.open("k", 2998, 0, p));
  EXPECT_EQ(t.status, CacheStatus::Miss);
  EXPECT_FALSE(t.stale);
  // The dropped response is no longer charged; what remains is the new placeholder.
  EXPECT_EQ(store.used_bytes(), key_overhead("k"));

  // A locked entry stays however long it is idle.
  const CachePolicy locking = locking_policy(5000, kMaxU64);
  Ticket holder = expect_fetch(store.open("busy", 0, 0, locking));
  EXPECT_TRUE(std::holds_alternative<serve::Wait>(store.open("busy", 5000, 0, locking)));

  Limits never = limits;
  never.inactive_ms = 0;
  CacheStore keep(never);
  prime(keep, "k", "v", kMaxU64, 0);
  expect_hit(keep.open("k", kMaxU64 - 1, 0, p));
}

TEST(CacheStoreTicket, DroppedTicketReleasesItsMarks) {
  const CachePolicy locking = locking_policy(5000, 10000);
  {
    CacheStore store;
    { Ticket holder = expect_fetch(store.open("k", 0, 0, locking)); }
    EXPECT_FALSE(store.entry("k")->lock);
    Ticket next = expect_fetch(store.open("k", 1, 0, locking));
    // The placeholder outlives the dropped ticket but is unlocked, and `open` does not lock an
    // existing placeholder again.
    EXPECT_FALSE(next.holds_lock);
    EXPECT_TRUE(next.may_store);
  }
  {
    CacheStore store;
    const CachePolicy p = stale_policy(true, true);
    prime(store, "k", "old", 1, 0, p);
    {
      // `s` owns the ticket inside its variant, so leaving this block abandons the refresh.
      Serve s = store.open("k", 1000, 0, p);
      ASSERT_TRUE(std::holds_alternative<serve::StaleWhileRefresh>(s));
    }
    EXPECT_EQ(store.entry("k")->updating, 0u);
    // The next request starts a new refresh instead of waiting for ever.
    EXPECT_TRUE(std::holds_alternative<serve::StaleWhileRefresh>(store.open("k", 1001, 0, p)));
  }
  {
    // Moved tickets release once, from their last holder.
    CacheStore store;
    const CachePolicy p;
    prime(store, "k", "old", 1, 0, p);
    Ticket a = expect_fetch(store.open("k", 1000, 0, p));
    Ticket b = expect_fetch(store.open("k", 1000, 0, p));
    EXPECT_EQ(store.entry("k")->updating, 2u);
    Ticket moved = std::move(a);
    { Ticket sink = std::move(moved); }
    EXPECT_EQ(store.entry("k")->updating, 1u);
    // Move assignment has to release the mark `b` already holds before it takes over the empty
    // ticket.
    b = Ticket{};
    EXPECT_EQ(store.entry("k")->updating, 0u);
  }
  {
    // A finished ticket gives nothing back a second time.
    CacheStore store;
    const CachePolicy p;
    prime(store, "k", "old", 1, 0, p);
    Ticket a = expect_fetch(store.open("k", 1000, 0, p));
    Ticket b = expect_fetch(store.open("k", 1000, 0, p));
    // `a` still exists after this call, but moving it into `finish` emptied its origin, so the one
    // remaining mark is that of `b`.
    store.finish(std::move(a), fill::Failed{AttemptOutcome::error()}, p, 1001);
    EXPECT_EQ(store.entry("k")->updating, 1u);
  }
  {
    // A ticket may outlive its store.
    Ticket orphan;
    {
      CacheStore store;
      orphan = expect_fetch(store.open("k", 0, 0, locking));
    }
    // The flag stays set, since losing the store does not change the ticket. Its destructor finds
    // the weak pointer expired and returns without touching a mutex.
    EXPECT_TRUE(orphan.holds_lock);
  }
}

TEST(CacheStoreLimits, FromZone) {
  struct Case {
    std::uint64_t summed;
    std::optional<std::uint64_t> max_size;
    std::uint64_t inactive_secs;
    Limits expected;
  };
  // The rows go through each bound. 10485760 / 128 gives 81920 entries, while 1024 / 128 = 8 is
  // raised to 16. A maximum of 1000 is raised without being reported as clamped, 268435456 is
  // exactly the highest value and so not clamped, and 1073741824 is. 524288 / 8 lands exactly on
  // the lowest `max_item`, and the largest inactivity saturates.
  const std::vector<Case> cases = {
      {10485760, std::nullopt, 600, {67108864, 8388608, 81920, 600000, false}},
      {1024, 1000, 60, {65536, 65536, 16, 60000, false}},
      {1 << 20, 1073741824, 0, {268435456, 33554432, 8192, 0, true}},
      {0, 268435456, 1, {268435456, 33554432, 16, 1000, false}},
      {0, 524288, kMaxU64, {524288, 65536, 16, kMaxU64, false}},
  };
  for (const auto& c : cases) {
    const Limits l = Limits::from_zone(c.summed, c.max_size, c.inactive_secs);
    EXPECT_EQ(l.bytes, c.expected.bytes);
    EXPECT_EQ(l.max_item, c.expected.max_item);
    EXPECT_EQ(l.entries, c.expected.entries);
    EXPECT_EQ(l.inactive_ms, c.expected.inactive_ms);
    EXPECT_EQ(l.clamped, c.expected.clamped);
  }
  // Ties the default member values to the formula, so that changing one without the other fails.
  // 601 seconds shows that the comparison notices a single differing field.
  EXPECT_EQ(Limits::defaults(), Limits::from_zone(81920 * 128, std::nullopt, 600));
  EXPECT_NE(Limits::defaults(), Limits::from_zone(81920 * 128, std::nullopt, 601));
}

// Four threads open, finish and abandon fills of the same keys in one store.
TEST(CacheStoreTsan, SharedStoreStaysConsistent) {
  Limits limits;
  // Half the number of keys, so that eviction runs while other threads hold tickets.
  limits.entries = 20;
  CacheStore store(limits);
  CachePolicy p = stale_policy(true, false);
  p.lock = true;
  // With no time to wait, a locked key answers Fetch without the right to store, and no thread has
  // to sleep.
  p.lock_timeout_ms = 0;
  constexpr int kKeys = 40;
  std::vector<std::thread> threads;
  for (int id = 0; id < 4; ++id) {
    threads.emplace_back([&, id] {
      for (int i = 0; i < 3000; ++i) {
        // 7 and 40 share no factor, so every thread visits all 40 keys, and `id` offsets the
        // threads from one another.
        const std::string key = "k" + std::to_string((i * 7 + id) % kKeys);
        const std::uint64_t now = static_cast<std::uint64_t>(i);
        Serve s = store.open(key, now, 0, p);
        // Points into `s`, so it is valid only within this iteration. On `continue`, `s` is
        // destroyed and the ticket gives back its marks, while `finish` takes the ticket over.
        Ticket* t = nullptr;
        if (auto* f = std::get_if<serve::Fetch>(&s)) t = &f->ticket;
        if (auto* w = std::get_if<serve::StaleWhileRefresh>(&s)) t = &w->ticket;
        if (!t) continue;
        if (i % 5 == 0) continue;  // the client went away
        // Lifetimes of 0, 1 and 2 seconds mix entries that expire at once with ones that give
        // hits, so refreshes and hits overlap.
        store.finish(std::move(*t), response(i % 3, "v" + std::to_string(i)), p, now);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::uint64_t charges = 0;
  for (int k = 0; k < kKeys; ++k) {
    if (auto e = store.entry("k" + std::to_string(k))) {
      // The threads have joined and their tickets are gone, so a remaining lock or refresh mark
      // would be one that was never given back.
      EXPECT_FALSE(e->lock);
      EXPECT_EQ(e->updating, 0u);
      charges += e->charge;
    }
  }
  // Compares the running byte count with a fresh sum over the entries, which would show an update
  // lost or applied twice.
  EXPECT_EQ(store.used_bytes(), charges);
  EXPECT_LE(store.len(), 20u);
}

}  // namespace
}  // namespace morv_engine::cache_store
