/*
 * Checks the decisions the response cache is built on, with tables of inputs and expected results
 * and no running server. The tables go from small to large: status words, method matching and the
 * max-age parser come first, then cacheability, which weighs method, status, headers and valid
 * rules and yields an optional lifetime. The last two tests cover when a failed upstream attempt
 * may be answered from a stale entry, and how a location's settings become a CachePolicy. The
 * tests share no state, so their order does not matter.
 */
#include "morv_engine/cache.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morv_engine::cache {
namespace {

using upstream::AttemptOutcome;

// The words are compared exactly, upper case included. Nothing walks the enum, so a new status
// needs its own row here to be covered.
TEST(CacheStatusWords, AsStr) {
  const std::vector<std::pair<CacheStatus, std::string_view>> cases = {
      {CacheStatus::Miss, "MISS"},
      {CacheStatus::Hit, "HIT"},
      {CacheStatus::Expired, "EXPIRED"},
      {CacheStatus::Bypass, "BYPASS"},
      {CacheStatus::Stale, "STALE"},
      {CacheStatus::Updating, "UPDATING"},
      {CacheStatus::Revalidated, "REVALIDATED"},
  };
  for (const auto& [status, word] : cases) EXPECT_EQ(as_str(status), word);
}

// An empty list stands for the default of GET and HEAD. A non-empty list replaces that default
// instead of adding to it, which is why HEAD is refused under {"GET"}. Matching is case-sensitive:
// "get" fails the default and "post" fails {"POST"}.
TEST(CacheMethods, Allowed) {
  struct Case {
    const char* method;
    std::vector<std::string> methods;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"GET", {}, true},         {"HEAD", {}, true},
      {"POST", {}, false},       {"get", {}, false},
      {"POST", {"GET"}, false},  {"HEAD", {"GET"}, false},
      {"GET", {"GET"}, true},    {"POST", {"GET", "POST"}, true},
      {"post", {"POST"}, false},
  };
  for (const auto& c : cases) {
    // The loop stops at no particular row, so the message names the method and list that failed.
    EXPECT_EQ(method_allowed(c.method, c.methods), c.allowed)
        << c.method << " in " << testing::PrintToString(c.methods);
  }
}

// The first directive named exactly max-age decides, even when its value is bad: "max-age=5x,
// max-age=6" gives nullopt. A different name is passed over, so "x-max-age=5, max-age=6" gives 6.
TEST(CacheMaxAge, Parse) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> secs;
  };
  // Commas inside a quoted string do not separate directives, and an escaped quote does not end
  // the string, so the row with a= finds 8 and not the quoted 5. Blanks around a directive are
  // dropped, but blanks around its equals sign make it unusable. 18446744073709551615 is the
  // largest 64-bit value; one more gives nullopt rather than wrapping to 0.
  const std::vector<Case> cases = {
      {"max-age=60", 60},
      {"public, max-age=0", 0},
      {"max-age=12abc", std::nullopt},
      {"max-age=10abc", std::nullopt},
      {"x-max-age=5", std::nullopt},
      {"x-max-age=5, max-age=6", 6},
      {"max-age=5x, max-age=6", std::nullopt},
      {"max-age = 5", std::nullopt},
      {"max-age=\"5\"", 5},
      {"max-age=\"5", std::nullopt},
      {"max-age=5 6", std::nullopt},
      {"no-cache=\"a, max-age=5\"", std::nullopt},
      {"no-cache=\"a, max-age=5\", max-age=7", 7},
      {"a=\"\\\", max-age=5\", max-age=8", 8},
      {"  max-age=9  ,private", 9},
      {"max-age", std::nullopt},
      {"max-age=", std::nullopt},
      {"max-age=-1", std::nullopt},
      {"no max age here", std::nullopt},
      {"max-age=x, max-age=5", std::nullopt},
      {"max-age=18446744073709551615", 18446744073709551615u},
      {"max-age=18446744073709551616", std::nullopt},
      {"max-age=99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_max_age(c.value), c.secs) << c.value;
}

// A nullopt lifetime means the response is not stored, whereas 0 is a real lifetime and stays
// storable. The rows fix the precedence: a refusal beats max-age, and max-age beats the valid
// rules.
TEST(CacheCacheability, HeadersThenValidRules) {
  using H = std::vector<headers::Header>;
  // Gives status 200 ten seconds. Where a row using it expects 10, the headers have decided
  // nothing and the rule has supplied the lifetime.
  const std::vector<ValidRule> ok_10s = {{{200}, 10}};
  struct Case {
    const char* name;
    const char* method;
    std::vector<std::string> methods;
    std::uint16_t status;
    H headers;
    // Searched in order, and an empty status list matches whatever the status is: {{200}, 1}
    // before {{}, 2} gives 1 for a 200.
    std::vector<ValidRule> valid;
    std::optional<std::uint64_t> ttl;
  };
  // Refusals count wherever they stand. With max-age=7 in one field and private in the next the
  // answer is nullopt, so a header scan must not stop at the first max-age. An unusable max-age
  // refuses nothing: the twenty-digit value falls through to the rule and gives 10.
  const std::vector<Case> cases = {
      {"valid rule for the status", "GET", {}, 200, {}, ok_10s, 10},
      {"no rule for the status", "GET", {}, 404, {}, ok_10s, std::nullopt},
      {"no rules at all", "GET", {}, 200, {}, {}, std::nullopt},
      {"empty status list matches every status", "GET", {}, 404, {}, {{{}, 5}}, 5},
      {"earlier rules win", "GET", {}, 200, {}, {{{200}, 1}, {{}, 2}}, 1},
      {"later rule for another status", "GET", {}, 301, {}, {{{200}, 1}, {{301, 302}, 3}}, 3},
      {"private with max-age",
       "GET",
       {},
       200,
       H{{"Cache-Control", "private, max-age=60"}},
       ok_10s,
       std::nullopt},
      {"no-store", "GET", {}, 200, H{{"cache-control", "No-Store"}}, ok_10s, std::nullopt},
      {"no-cache", "GET", {}, 200, H{{"cache-control", "no-cache"}}, ok_10s, std::nullopt},
      {"max-age zero is storable", "GET", {}, 200, H{{"cache-control", "max-age=0"}}, ok_10s, 0},
      {"max-age is matched after lower-casing",
       "GET",
       {},
       200,
       H{{"CACHE-CONTROL", "Public, MAX-AGE=30"}},
       {},
       30},
      {"set-cookie blocks a valid rule",
       "GET",
       {},
       200,
       H{{"Set-Cookie", "a=b"}},
       ok_10s,
       std::nullopt},
      {"twenty-digit max-age is ignored",
       "GET",
       {},
       200,
       H{{"cache-control", "max-age=99999999999999999999"}},
       ok_10s,
       10},
      {"cache-control without a decision goes on",
       "GET",
       {},
       200,
       H{{"cache-control", "public"}, {"cache-control", "max-age=7"}},
       ok_10s,
       7},
      {"set-cookie after max-age",
       "GET",
       {},
       200,
       H{{"cache-control", "max-age=7"}, {"set-cookie", "a=b"}},
       ok_10s,
       std::nullopt},
      {"private in a later cache-control field",
       "GET",
       {},
       200,
       H{{"cache-control", "max-age=7"}, {"cache-control", "private"}},
       ok_10s,
       std::nullopt},
      {"no-store in a later cache-control field",
       "GET",
       {},
       200,
       H{{"cache-control", "max-age=7"}, {"x-other", "1"}, {"Cache-Control", "no-store"}},
       ok_10s,
       std::nullopt},
      {"no-cache in a later cache-control field",
       "GET",
       {},
       200,
       H{{"cache-control", "max-age=7"}, {"cache-control", "no-cache"}},
       ok_10s,
       std::nullopt},
      {"a directive that only ends in max-age is no lifetime",
       "GET",
       {},
       200,
       H{{"cache-control", "x-max-age=5"}},
       ok_10s,
       10},
      {"a max-age with trailing text is no lifetime",
       "GET",
       {},
       200,
       H{{"cache-control", "max-age=10abc"}},
       ok_10s,
       10},
      {"refusals are directive names, not parts of others",
       "GET",
       {},
       200,
       H{{"cache-control", "x-no-store, no-cache-ext, privately, max-age=7"}},
       ok_10s,
       7},
      {"a qualified no-cache still refuses",
       "GET",
       {},
       200,
       H{{"cache-control", "no-cache=\"set-cookie, x\", max-age=7"}},
       ok_10s,
       std::nullopt},
      {"the first max-age gives the lifetime",
       "GET",
       {},
       200,
       H{{"cache-control", "max-age=7"}, {"cache-control", "max-age=9"}},
       ok_10s,
       7},
      {"set-cookie before max-age",
       "GET",
       {},
       200,
       H{{"set-cookie", "a=b"}, {"cache-control", "max-age=7"}},
       ok_10s,
       std::nullopt},
      {"expires and vary play no part",
       "GET",
       {},
       200,
       H{{"expires", "0"}, {"vary", "*"}},
       ok_10s,
       10},
      {"method outside a non-empty list", "POST", {"GET"}, 200, {}, ok_10s, std::nullopt},
      {"POST with the default list", "POST", {}, 200, {}, ok_10s, std::nullopt},
      {"POST when listed", "POST", {"POST"}, 200, {}, ok_10s, 10},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cacheability(c.method, c.methods, c.status, c.headers, c.valid), c.ttl) << c.name;
  }
}

// A default CacheUseStale permits none of these outcomes, so stale answers have to be enabled per
// kind of failure. Statuses match by membership in the list: 502 is listed, 503 is not.
TEST(CacheUseStale, PermitsByOutcome) {
  morv_ir::CacheUseStale none;
  // updating stays false while the four outcomes still pass, which shows that this flag has no
  // part in judging a failed attempt.
  morv_ir::CacheUseStale all{.error = true,
                             .timeout = true,
                             .invalid_header = true,
                             .updating = false,
                             .statuses = {500, 502}};
  const std::vector<AttemptOutcome> outcomes = {AttemptOutcome::error(), AttemptOutcome::timeout(),
                                                AttemptOutcome::invalid_header(),
                                                AttemptOutcome::with_status(502)};
  for (const auto& o : outcomes) {
    EXPECT_FALSE(use_stale_permits(o, none));
    EXPECT_TRUE(use_stale_permits(o, all));
  }
  EXPECT_FALSE(use_stale_permits(AttemptOutcome::with_status(503), all));
  // One flag set alone reveals a mix-up between timeout and error, which the all-or-nothing values
  // above would hide.
  morv_ir::CacheUseStale timeout_only;
  timeout_only.timeout = true;
  EXPECT_TRUE(use_stale_permits(AttemptOutcome::timeout(), timeout_only));
  EXPECT_FALSE(use_stale_permits(AttemptOutcome::error(), timeout_only));
}

// The two lock times differ, so swapping them in the copy would fail. The zone is not compared,
// because the proxy hand-off carries it beside the policy in its CacheDecision.
TEST(CachePolicyFrom, CopiesTheLocationSettings) {
  morv_ir::CacheConfig config;
  config.zone = "z";
  config.valid = {{{200, 301}, 60}};
  config.methods = {"GET"};
  config.use_stale.updating = true;
  config.use_stale.statuses = {502};
  config.lock = true;
  config.lock_timeout_ms = 5000;
  config.lock_age_ms = 6000;
  config.min_uses = 3;
  config.revalidate = true;
  config.background_update = true;
  const CachePolicy p = CachePolicy::from(config);
  EXPECT_EQ(p.valid, config.valid);
  EXPECT_EQ(p.methods, config.methods);
  EXPECT_TRUE(p.use_stale.updating);
  EXPECT_EQ(p.use_stale.statuses, std::vector<std::uint16_t>{502});
  EXPECT_TRUE(p.lock);
  EXPECT_EQ(p.lock_timeout_ms, 5000u);
  EXPECT_EQ(p.lock_age_ms, 6000u);
  EXPECT_EQ(p.min_uses, 3u);
  EXPECT_TRUE(p.revalidate);
  EXPECT_TRUE(p.background_update);
}

}  // namespace
}  // namespace morv_engine::cache
