/*
 * Table-driven checks of the retry rules: whether a budget allows another attempt, which methods
 * may be repeated, which statuses are listed or count as failures, and when an outcome leads to a
 * retry. The tests work on plain values, and the budget test passes the time in as a number, so
 * nothing waits on a real clock. The two later tests share a helper that builds a flag set with
 * seven statuses turned on.
 */
#include "morv_engine/retry.hpp"

#include <gtest/gtest.h>

#include <string>

namespace morv_engine::retry {
namespace {

using Outcome = AttemptOutcome;

TEST(Retry, BudgetLimitsTriesAndTime) {
  struct Case {
    RetryBudget budget;
    std::uint64_t now;
    bool allowed;
  };
  // Rows give timeout_ms, tries, started_ms and attempts, then the clock reading; a zero timeout
  // or zero tries means no limit. With a start of 1000 and a timeout of 5000, 5999 is 4999 ms in
  // and passes, while 6000 is exactly 5000 ms in and is refused. The last row has time left but
  // has used both its tries.
  const Case cases[] = {
      {{0, 0, 0, 1000}, 1'000'000, true},  // no limits at all
      {{0, 3, 0, 2}, 0, true},
      {{0, 3, 0, 3}, 0, false},
      {{5000, 0, 1000, 0}, 99'000, true},  // the first attempt ignores the clock
      {{5000, 0, 1000, 1}, 5999, true},
      {{5000, 0, 1000, 1}, 6000, false},
      {{5000, 0, 1000, 1}, 7000, false},  // first attempt took 6 s
      {{5000, 0, 9000, 1}, 1000, true},   // a clock reading before the start counts as 0
      {{5000, 2, 0, 2}, 1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.budget.may_attempt(c.now), c.allowed)
        << c.budget.timeout_ms << "/" << c.budget.tries << "/" << c.budget.started_ms << "/"
        << c.budget.attempts << " at " << c.now;
  }
}

TEST(Retry, IdempotentMethods) {
  for (const char* m : {"POST", "LOCK", "PATCH"}) EXPECT_FALSE(method_is_idempotent(m)) << m;
  // The comparison is case-sensitive, so "post" and "Patch" do not match the names above, and
  // empty or unknown names count as idempotent too.
  for (const char* m : {"GET", "HEAD", "PUT", "DELETE", "OPTIONS", "post", "Patch", "", "FOO"}) {
    EXPECT_TRUE(method_is_idempotent(m)) << m;
  }
}

// Leaves non_idempotent unset, which the "POST 502 listed" row further down relies on to be
// refused.
morv_ir::NextUpstream all_statuses() {
  morv_ir::NextUpstream f;
  f.http_500 = f.http_502 = f.http_503 = f.http_504 = true;
  f.http_403 = f.http_404 = f.http_429 = true;
  return f;
}

TEST(Retry, StatusesListedAndCountedAsFailures) {
  struct Case {
    std::uint16_t status;
    bool listed;  // with every status flag set
    bool fails;   // with every status flag set
  };
  // 403 and 404 keep the two columns apart: they are listed, yet do not count as failures.
  const Case cases[] = {{500, true, true},   {502, true, true},   {503, true, true},
                        {504, true, true},   {429, true, true},   {403, true, false},
                        {404, true, false},  {501, false, false}, {200, false, false},
                        {505, false, false}, {0, false, false}};
  const morv_ir::NextUpstream none;
  for (const Case& c : cases) {
    EXPECT_EQ(status_listed(c.status, all_statuses()), c.listed) << c.status;
    EXPECT_EQ(counts_as_fail(Outcome::with_status(c.status), all_statuses()), c.fails) << c.status;
    EXPECT_FALSE(status_listed(c.status, none)) << c.status;
    EXPECT_FALSE(counts_as_fail(Outcome::with_status(c.status), none)) << c.status;
  }
  // Each flag stands for its own status only.
  morv_ir::NextUpstream only_502;
  only_502.http_502 = true;
  EXPECT_TRUE(status_listed(502, only_502));
  EXPECT_FALSE(status_listed(500, only_502));
  EXPECT_FALSE(status_listed(504, only_502));
  // Further statuses listed by their own bits, without counting as failures.
  morv_ir::NextUpstream further;
  // The bit index is the status minus 400, so 501 is bit 101 and 418 is bit 18.
  further.statuses.set(501 - 400);
  further.statuses.set(418 - 400);
  for (const std::uint16_t status : {std::uint16_t{418}, std::uint16_t{501}}) {
    EXPECT_TRUE(status_listed(status, further)) << status;
    EXPECT_FALSE(counts_as_fail(Outcome::with_status(status), further)) << status;
  }
  // 500 would be bit 100, right beside the set bit for 501, so an index off by one shows up here.
  EXPECT_FALSE(status_listed(500, further));
  // 200 lies below the base of 400 and must not be turned into an index.
  EXPECT_FALSE(status_listed(200, further));
  // Outcomes without a status count as failures whatever the flags say, even with retries turned
  // off.
  for (auto o : {Outcome::error(), Outcome::timeout(), Outcome::invalid_header()}) {
    EXPECT_TRUE(counts_as_fail(o, none));
    morv_ir::NextUpstream off;
    off.off = true;
    EXPECT_TRUE(counts_as_fail(o, off));
  }
}

// A retry needs the flag for the outcome set and off unset, and the request must be idempotent,
// replay safe or covered by non_idempotent.
TEST(Retry, ShouldRetryTable) {
  struct Case {
    std::string name;
    Outcome outcome;
    morv_ir::NextUpstream flags;
    bool idempotent;
    // Lifts the bar on non-idempotent methods only; it does not make up for a missing flag, as the
    // "GET timeout, flag unset" row shows.
    bool replay_safe;
    bool retry;
  };
  morv_ir::NextUpstream timeout;
  timeout.timeout = true;
  // Each variant is copied from its base and differs by one flag, so a changed result can only
  // come from that flag.
  morv_ir::NextUpstream timeout_any = timeout;
  timeout_any.non_idempotent = true;
  morv_ir::NextUpstream error;
  error.error = true;
  morv_ir::NextUpstream error_off = error;
  error_off.off = true;
  morv_ir::NextUpstream invalid;
  invalid.invalid_header = true;
  const auto statuses = all_statuses();
  const Case cases[] = {
      {"POST timeout", Outcome::timeout(), timeout, false, false, false},
      {"POST timeout, non_idempotent", Outcome::timeout(), timeout_any, false, false, true},
      {"POST timeout, replay safe", Outcome::timeout(), timeout, false, true, true},
      {"GET timeout", Outcome::timeout(), timeout, true, false, true},
      {"GET timeout, flag unset", Outcome::timeout(), error, true, true, false},
      {"GET error", Outcome::error(), error, true, false, true},
      {"GET error, off", Outcome::error(), error_off, true, true, false},
      {"GET invalid header", Outcome::invalid_header(), invalid, true, false, true},
      {"GET invalid header, flag unset", Outcome::invalid_header(), timeout, true, false, false},
      {"GET 404 listed", Outcome::with_status(404), statuses, true, false, true},
      {"GET 503 listed", Outcome::with_status(503), statuses, true, false, true},
      {"GET 503 unlisted", Outcome::with_status(503), error, true, false, false},
      {"GET 501", Outcome::with_status(501), statuses, true, true, false},
      {"POST 502 listed", Outcome::with_status(502), statuses, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(should_retry(c.outcome, c.flags, c.idempotent, c.replay_safe), c.retry) << c.name;
  }
}

}  // namespace
}  // namespace morv_engine::retry
