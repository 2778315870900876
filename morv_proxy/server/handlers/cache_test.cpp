/*
 * Tests the cache glue against a real store and a scripted upstream, without sockets. A request is
 * started as a coroutine on the fixture's io_context and leaves its response in a shared slot,
 * while the test turns the loop until the slot is filled or some other condition holds. A gate in
 * the fake upstream keeps chosen answers back, which lets a test put a second request in the
 * middle of a fill or a refresh. Call counts and response bodies then show whether an answer came
 * from the store or from the upstream.
 */
#include "morv_proxy/server/handlers/cache.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morv_proxy::server::handlers {
namespace {

namespace asio = boost::asio;
namespace store = morv_engine::cache_store;
using morv_engine::phases::CacheDecision;
using namespace std::chrono_literals;

// One scripted upstream answer.
struct Reply {
  std::uint16_t status = 200;
  morv_ir::TextPairs headers{};
  std::string body = "payload";
  // An attempt that failed this way instead of answering.
  std::optional<AttemptOutcome> failure{};
  // The body arrives as a stream.
  bool streamed = false;
  // The answer waits until the gate opens.
  bool gated = false;
};

// An upstream that counts its calls, records the conditional headers it was sent and answers
// from a script (the last reply repeats).
class FakeUpstream : public CacheFetch {
 public:
  // The timer is set to the end of time, so it does not expire by itself; waiting fetches go on
  // when it is cancelled.
  explicit FakeUpstream(asio::io_context& io)
      : io_(io), gate_(io, asio::steady_timer::time_point::max()) {}

  asio::awaitable<Forwarded> forward(std::vector<HeaderEdit> revalidation) override {
    // Counted before any waiting, so a test can watch `calls` to learn that a gated fetch has
    // begun.
    ++calls;
    sent.push_back(texts(revalidation));
    // A copy, because a test may replace the script while this call still waits at the gate.
    const Reply reply = replies.size() > 1 ? pop() : replies.front();
    if (reply.gated) {
      boost::system::error_code ec;
      // Opening the gate cancels the wait, which completes with an error; redirecting it keeps the
      // coroutine from throwing.
      co_await gate_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return make(reply);
  }

  // `detached` counts the refreshes prepared and `calls` the ones that run. A lost upstream
  // therefore raises the first but not the second.
  RefreshFetch detach(std::vector<HeaderEdit> revalidation) override {
    ++detached;
    if (lost_upstream) {
      return []() -> asio::awaitable<std::optional<Forwarded>> { co_return std::nullopt; };
    }
    // The edits are passed on by value, so the coroutine does not depend on the callable staying
    // alive. It does depend on this object.
    return [this, edits = std::move(revalidation)]() { return forward_some(edits); };
  }

  // Releases the fetches waiting now. The timer's expiry is unchanged, so a gated fetch that
  // starts later waits again.
  void open_gate() { gate_.cancel(); }

  std::deque<Reply> replies{Reply{}};
  bool lost_upstream = false;
  int calls = 0;
  int detached = 0;
  // Per call: the conditional headers as "Name: value".
  std::vector<std::vector<std::string>> sent;

 private:
  Reply pop() {
    Reply r = replies.front();
    replies.pop_front();
    return r;
  }

  // Wraps the plain answer in the optional a refresh returns, so refreshes share the script, the
  // counter and the gate with ordinary fetches.
  asio::awaitable<std::optional<Forwarded>> forward_some(std::vector<HeaderEdit> edits) {
    co_return co_await forward(std::move(edits));
  }

  // Keeps the edits that set a header and passes over other kinds.
  static std::vector<std::string> texts(const std::vector<HeaderEdit>& edits) {
    std::vector<std::string> out;
    for (const HeaderEdit& e : edits) {
      if (const auto* set = std::get_if<HeaderEdit::Set>(&e.value)) {
        out.push_back(set->name + ": " + set->value);
      }
    }
    return out;
  }

  // Adds a length and a server line to every answer, so the tests can see that a cached answer
  // carries its own instead. A scripted failure becomes a 504 with the failure as its outcome,
  // which is what the stale rules look at.
  Forwarded make(const Reply& reply) {
    Response response;
    response.status = reply.failure ? std::uint16_t{504} : reply.status;
    response.headers = reply.headers;
    response.headers.emplace_back("content-length", std::to_string(reply.body.size()));
    response.headers.emplace_back("server", "upstream/1");
    if (reply.streamed) {
      // The sender ends with this block and nothing is sent through it. The declared length is
      // known, but the body is not held in memory, which is what keeps it out of the store.
      auto [sender, receiver] = body_channel(io_.get_executor());
      response.body = Body::streaming(std::move(receiver), reply.body.size());
    } else {
      response.body = Body::full(reply.body);
    }
    Forwarded f = Forwarded::from_response(std::move(response));
    if (reply.failure) f.outcome = *reply.failure;
    return f;
  }

  asio::io_context& io_;
  asio::steady_timer gate_;
};

// The default policy stores a 200 for 600 s. `adjust` is a plain function pointer, so it takes
// lambdas without captures; a test that needs a local value sets the policy field afterwards.
CacheDecision decision_with(void (*adjust)(morv_engine::cache::CachePolicy&) = nullptr) {
  CacheDecision d;
  d.key = "http://backend/item";
  d.policy.valid = {{{200}, 600}};
  if (adjust) adjust(d.policy);
  return d;
}

// The loop is declared first and so destroyed last, after the fake upstream whose timer uses it.
// The store and the refresh limit are replaced by tests that need others.
class CacheGlueTest : public ::testing::Test {
 protected:
  // Lets fetches that a test left waiting end before the loop goes.
  void TearDown() override {
    // The gate is opened first so that the released fetches are ready to run. The restart is
    // needed because a loop that ran out of work would not run them.
    upstream.open_gate();
    io.restart();
    while (io.poll() > 0) {
    }
  }

  // Starts one request; its response appears in the returned slot once it is done.
  std::shared_ptr<std::optional<Response>> start(const CacheDecision& decision,
                                                 std::string method = "GET",
                                                 bool authorization = false) {
    // The slot is shared with the coroutine, which may still be running when the test drops its
    // side. The decision is held by reference and has to outlive the request.
    auto out = std::make_shared<std::optional<Response>>();
    CacheRequest request{cache, method, decision, authorization, refresh_limit};
    // Rethrowing in the completion handler brings an exception out of the loop call, where the
    // test sees it.
    asio::co_spawn(io, run(request, std::move(method), upstream, out), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    return out;
  }

  // Runs the loop until `done` holds; a generous bound instead of an expectation of speed.
  void run_until(const std::function<bool()>& done) {
    // A timeout leaves this function only, not the test that called it. After one, `request` finds
    // its slot empty and throws when it takes the value.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "timed out";
      // A loop that ran out of work stops; requests started since need it running again.
      if (io.stopped()) io.restart();
      // Waits at most 100 ms for one handler, so the deadline is checked again even when nothing
      // happens.
      io.run_one_for(100ms);
    }
  }

  // Starts a request and runs the loop until it is answered. Work it left behind, such as a
  // refresh, goes on when the loop is next turned.
  Response request(const CacheDecision& decision, std::string method = "GET",
                   bool authorization = false) {
    auto out = start(decision, std::move(method), authorization);
    run_until([&] { return out->has_value(); });
    return std::move(out->value());
  }

  static asio::awaitable<void> run(CacheRequest request, std::string method, FakeUpstream& fetch,
                                   std::shared_ptr<std::optional<Response>> out) {
    // The request's method is a view of the string in `start`, which has been moved from and is
    // gone by now. It is pointed at this coroutine's own copy before use.
    request.method = method;
    Response served = co_await serve_with_cache(request, fetch);
    out->emplace(std::move(served));
  }

  // A dash stands for a response without a cache status, which is how a request that bypassed the
  // cache looks.
  static std::string status_of(const Response& r) {
    return r.cache_status ? std::string(morv_engine::cache::as_str(*r.cache_status)) : "-";
  }

  static std::string body_of(const Response& r) { return std::string(r.body.full_bytes()); }

  asio::io_context io;
  std::shared_ptr<store::CacheStore> cache = std::make_shared<store::CacheStore>();
  std::chrono::milliseconds refresh_limit = 180s;
  FakeUpstream upstream{io};
};

// The second answer is compared with its headers in order. The date, the x-pad line and the
// upstream's server line are gone, and the length is that of "payload", 7 bytes.
TEST_F(CacheGlueTest, AMissIsStoredAndTheNextRequestIsAHitWithoutTheUpstream) {
  upstream.replies = {Reply{.headers = {{"content-type", "text/plain"},
                                        {"date", "Mon, 14 Dec 2026 10:00:00 GMT"},
                                        {"x-pad", "avoid browser bug"},
                                        {"x-kept", "1"}}}};
  const CacheDecision d = decision_with();
  const Response first = request(d);
  EXPECT_EQ(status_of(first), "MISS");
  EXPECT_EQ(body_of(first), "payload");

  const Response second = request(d);
  EXPECT_EQ(upstream.calls, 1);
  EXPECT_EQ(status_of(second), "HIT");
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(body_of(second), "payload");
  EXPECT_EQ(second.headers, (morv_ir::TextPairs{{"content-type", "text/plain"},
                                                {"x-kept", "1"},
                                                {"server", std::string(signature())},
                                                {"content-length", "7"}}));
}

// Each case sends the same request twice. A stored answer makes the second a HIT after one
// upstream call; otherwise both are a MISS after two calls. The HEAD case shows that a method may
// use the cache without its answer being stored.
TEST_F(CacheGlueTest, AnswersThatMustNotBeSharedPassThroughUnstored) {
  struct Case {
    std::string name;
    Reply reply;
    std::string method = "GET";
    bool authorization = false;
    // Valid rules of the location; the default stores 200 for 600 s.
    std::optional<std::vector<ValidRule>> valid{};
    bool stored = false;
  };
  const std::vector<Case> cases = {
      {"private", Reply{.headers = {{"Cache-Control", "private, max-age=60"}}}},
      {"no-store", Reply{.headers = {{"cache-control", "no-store"}}}},
      {"set-cookie", Reply{.headers = {{"Set-Cookie", "a=1"}, {"cache-control", "max-age=60"}}}},
      {"authorization", Reply{.headers = {{"cache-control", "max-age=60"}}}, "GET", true},
      {"authorization, public",
       Reply{.headers = {{"cache-control", "public, max-age=60"}}},
       "GET",
       true,
       {},
       true},
      {"authorization, s-maxage",
       Reply{.headers = {{"cache-control", "s-maxage=60"}}},
       "GET",
       true,
       {},
       true},
      {"vary", Reply{.headers = {{"Vary", "Accept-Encoding"}}}},
      {"expires without a rule",
       Reply{.status = 203, .headers = {{"expires", "Thu, 01 Jan 2037 00:00:00 GMT"}}}},
      {"streamed body", Reply{.streamed = true}},
      {"too large for one item", Reply{.body = std::string(70000, 'x')}},
      {"partial content", Reply{.status = 206, .headers = {{"cache-control", "max-age=60"}}}},
      {"not modified without revalidation",
       Reply{.status = 304, .headers = {{"cache-control", "max-age=60"}}}},
      {"head", Reply{.body = ""}, "HEAD"},
      {"max-age=abc with a rule",
       Reply{.headers = {{"cache-control", "max-age=abc"}}},
       "GET",
       false,
       {},
       true},
      {"any status rule", Reply{.status = 404}, "GET", false, std::vector<ValidRule>{{{}, 60}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case, since all of them use the same key. The case with a 70000 byte
    // body goes over the 65536 given here.
    cache = std::make_shared<store::CacheStore>(store::Limits::from_zone(0, 65536, 600));
    upstream.calls = 0;
    upstream.replies = {c.reply};
    CacheDecision d = decision_with();
    if (c.valid) d.policy.valid = *c.valid;
    const Response first = request(d, c.method, c.authorization);
    EXPECT_EQ(status_of(first), "MISS");
    const Response second = request(d, c.method, c.authorization);
    EXPECT_EQ(status_of(second), c.stored ? "HIT" : "MISS");
    EXPECT_EQ(upstream.calls, c.stored ? 1 : 2);
  }
}

// The header gives no usable number, so the 600 s rule for status 200 applies. The copy must
// expire at most 600000 ms from now; the lower bound leaves 10 s for a slow run.
TEST_F(CacheGlueTest, AnUnparsableMaxAgeFallsBackToTheConfiguredValidity) {
  upstream.replies = {Reply{.headers = {{"cache-control", "max-age=abc"}}}};
  const CacheDecision d = decision_with();
  request(d);
  const auto entry = cache->entry(d.key);
  ASSERT_TRUE(entry && entry->response);
  EXPECT_GE(entry->expires_ms, now_ms() + 590000);
  EXPECT_LE(entry->expires_ms, now_ms() + 600000);
}

// A POST is answered without a cache status and leaves no entry behind, not even an empty one.
// HEAD counts as a cache method here, and a request without a decision does not use the cache.
TEST_F(CacheGlueTest, MethodsOutsideThePolicyDoNotTouchTheCache) {
  const CacheDecision d = decision_with();
  const Response r = request(d, "POST");
  EXPECT_FALSE(r.cache_status.has_value());
  EXPECT_EQ(cache->len(), 0u);
  EXPECT_FALSE(uses_cache("POST", d));
  EXPECT_TRUE(uses_cache("HEAD", d));
  EXPECT_FALSE(uses_cache("GET", std::nullopt));
}

// Waiting for the first upstream call makes sure the first request holds the lock before the
// second starts. Had the second fetched for itself, its body would be "second" and the call count
// 2.
TEST_F(CacheGlueTest, ALockedFillMakesOthersWaitForIt) {
  upstream.replies = {Reply{.body = "first", .gated = true}, Reply{.body = "second"}};
  const CacheDecision d = decision_with([](auto& p) {
    p.lock = true;
    p.lock_timeout_ms = 10000;
    p.lock_age_ms = 10000;
  });
  auto first = start(d);
  run_until([&] { return upstream.calls == 1; });
  auto second = start(d);
  // The second request polls the store; give it a few rounds before the first finishes.
  for (int i = 0; i < 3; ++i) io.run_one_for(100ms);
  EXPECT_FALSE(second->has_value());
  upstream.open_gate();
  run_until([&] { return first->has_value() && second->has_value(); });
  EXPECT_EQ(status_of(**first), "MISS");
  EXPECT_EQ(status_of(**second), "HIT");
  EXPECT_EQ(body_of(**second), "first");
  EXPECT_EQ(upstream.calls, 1);
}

// With a lock timeout of zero the second request does not wait: it fetches, answers its client
// with a MISS and leaves the store alone. The first still holds the lock and stores its answer
// once the gate opens.
TEST_F(CacheGlueTest, WithoutALockTimeoutOthersFetchAtOnceAndStoreNothing) {
  upstream.replies = {Reply{.body = "first", .gated = true}, Reply{.body = "second"}};
  const CacheDecision d = decision_with([](auto& p) {
    p.lock = true;
    p.lock_timeout_ms = 0;
    p.lock_age_ms = 10000;
  });
  auto first = start(d);
  run_until([&] { return upstream.calls == 1; });
  auto second = start(d);
  run_until([&] { return second->has_value(); });
  EXPECT_EQ(upstream.calls, 2);
  EXPECT_EQ(body_of(**second), "second");
  EXPECT_EQ(status_of(**second), "MISS");
  upstream.open_gate();
  run_until([&] { return first->has_value(); });
  // The script has "second" left as its repeating reply, so "first" can come from the store alone.
  EXPECT_EQ(body_of(request(d)), "first") << "only the lock holder stored its answer";
}

// A lock age of zero makes the first request's lock out of date at once. The second takes it over
// and stores its answer while the first still waits, so the two reads in between give "second".
TEST_F(CacheGlueTest, AStaleLockIsTakenOverAtOnce) {
  upstream.replies = {Reply{.body = "first", .gated = true}, Reply{.body = "second"}};
  const CacheDecision d = decision_with([](auto& p) {
    p.lock = true;
    p.lock_timeout_ms = 10000;
    p.lock_age_ms = 0;
  });
  auto first = start(d);
  run_until([&] { return upstream.calls == 1; });
  auto second = start(d);
  run_until([&] { return second->has_value(); });
  EXPECT_EQ(upstream.calls, 2);
  EXPECT_EQ(status_of(request(d)), "HIT");
  EXPECT_EQ(body_of(request(d)), "second");
  // The first request refers to the local decision, so it is brought to its end before the test
  // returns.
  upstream.open_gate();
  run_until([&] { return first->has_value(); });
}

// The first fill is answered but not kept, the second is kept, and the third request is a HIT
// after two upstream calls.
TEST_F(CacheGlueTest, MinUsesStoresOnlyFromTheSecondFill) {
  const CacheDecision d = decision_with([](auto& p) { p.min_uses = 2; });
  EXPECT_EQ(status_of(request(d)), "MISS");
  EXPECT_EQ(status_of(request(d)), "MISS");
  EXPECT_EQ(status_of(request(d)), "HIT");
  EXPECT_EQ(upstream.calls, 2);
}

// The first copy is stored although max-age=0 makes it expire at once. The second request sends
// its validators, and the 304 turns into the stored 200 with its body.
TEST_F(CacheGlueTest, ANotModifiedAnswerRevalidatesTheStoredCopy) {
  upstream.replies = {Reply{.headers = {{"cache-control", "max-age=0"},
                                        {"Last-Modified", "Mon, 14 Dec 2026 09:00:00 GMT"},
                                        {"ETag", "\"v1\""}}},
                      Reply{.status = 304, .body = ""}};
  const CacheDecision d = decision_with([](auto& p) { p.revalidate = true; });
  EXPECT_EQ(status_of(request(d)), "MISS");
  const Response again = request(d);
  EXPECT_EQ(status_of(again), "REVALIDATED");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(body_of(again), "payload");
  ASSERT_EQ(upstream.sent.size(), 2u);
  // Both validators are sent, the date before the tag, with the values exactly as the upstream
  // gave them.
  EXPECT_THAT(upstream.sent[1],
              ::testing::ElementsAre("If-Modified-Since: Mon, 14 Dec 2026 09:00:00 GMT",
                                     "If-None-Match: \"v1\""));
  // The lifetime restarts from the rule for 200.
  EXPECT_EQ(status_of(request(d)), "HIT");
  // The 304 has no lifetime of its own and no rule names 304, so the copy gets the 600 s of its
  // stored status and the third request stays off the upstream.
  EXPECT_EQ(upstream.calls, 2);
}

// The request that starts the refresh gets STALE, one that comes while it runs gets UPDATING, and
// both carry the old body. The gate holds the refresh open long enough to see the second state.
TEST_F(CacheGlueTest, ABackgroundRefreshServesStaleThenUpdatingThenTheNewCopy) {
  upstream.replies = {Reply{.headers = {{"cache-control", "max-age=0"}}, .body = "old"},
                      Reply{.body = "new", .gated = true}};
  const CacheDecision d = decision_with([](auto& p) {
    p.background_update = true;
    p.use_stale.updating = true;
  });
  request(d);
  const Response stale = request(d);
  EXPECT_EQ(status_of(stale), "STALE");
  EXPECT_EQ(body_of(stale), "old");
  // The refresh runs apart from the request that started it, so the loop is turned until it has
  // reached the upstream.
  run_until([&] { return upstream.calls == 2; });
  const Response updating = request(d);
  EXPECT_EQ(status_of(updating), "UPDATING");
  EXPECT_EQ(body_of(updating), "old");
  upstream.open_gate();
  // The mark is cleared when the refresh ends; asking before that would give UPDATING again.
  run_until([&] { return cache->entry(d.key)->updating == 0; });
  const Response fresh = request(d);
  EXPECT_EQ(status_of(fresh), "HIT");
  EXPECT_EQ(body_of(fresh), "new");
  EXPECT_EQ(upstream.calls, 2);
  // One refresh for two requests on the expired copy: the one that got UPDATING did not start
  // another.
  EXPECT_EQ(upstream.detached, 1);
}

// Covers both ways a refresh ends without an answer: the gate stays shut past the 20 ms limit, or
// the upstream cannot be found. In both the old copy stays and the mark goes back to zero.
TEST_F(CacheGlueTest, ARefreshThatNeverEndsGivesItsMarkBack) {
  for (const bool lost : {false, true}) {
    SCOPED_TRACE(lost ? "upstream not found" : "upstream never answers");
    cache = std::make_shared<store::CacheStore>();
    refresh_limit = 20ms;
    upstream.lost_upstream = false;
    upstream.replies = {Reply{.headers = {{"cache-control", "max-age=0"}}, .body = "old"},
                        Reply{.body = "never", .gated = true}};
    const CacheDecision d = decision_with([](auto& p) {
      p.background_update = true;
      p.use_stale.updating = true;
    });
    request(d);
    // Set after the first fill, so it takes effect on the refresh that the next request prepares.
    upstream.lost_upstream = lost;
    EXPECT_EQ(status_of(request(d)), "STALE");
    run_until([&] { return cache->entry(d.key)->updating == 0; });
    // A later request starts a new refresh instead of getting UPDATING for ever.
    EXPECT_EQ(status_of(request(d)), "STALE");
  }
}

// A refetch that times out gives the old copy with its 200 when the policy allows stale answers on
// timeouts. Otherwise the client gets the 504, marked EXPIRED because a copy was there but too
// old.
TEST_F(CacheGlueTest, AFailedRefetchServesTheStaleCopyWhenAllowed) {
  struct Case {
    std::string name;
    bool use_stale_timeout;
    std::uint16_t status;
    std::string cache_status;
  };
  const std::vector<Case> cases = {
      {"timeout allowed", true, 200, "STALE"},
      {"timeout not allowed", false, 504, "EXPIRED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cache = std::make_shared<store::CacheStore>();
    upstream.replies = {Reply{.headers = {{"cache-control", "max-age=0"}}, .body = "old"},
                        Reply{.failure = AttemptOutcome::timeout()}};
    const bool allow = c.use_stale_timeout;
    CacheDecision d = decision_with();
    // Set here because a lambda that captured `allow` would not convert to the function pointer
    // `decision_with` takes.
    d.policy.use_stale.timeout = allow;
    request(d);
    const Response r = request(d);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(status_of(r), c.cache_status);
  }
}

// The response points at the very bytes the store holds, shown by comparing addresses. The stored
// length of 99 is dropped and the real 70000 takes its place.
TEST(CachedResponse, ServesTheStoredBytesWithoutACopy) {
  auto stored = std::make_shared<const store::StoredResponse>(
      store::StoredResponse{{{"content-type", "text/plain"}, {"content-length", "99"}},
                            std::make_shared<const std::string>(std::string(70000, 'b')),
                            200});
  const Response r = cached_response(stored, CacheStatus::Hit);
  EXPECT_EQ(r.body.full_bytes().data(), stored->body->data());
  EXPECT_EQ(r.body.full_bytes().size(), 70000u);
  EXPECT_EQ(r.header("content-length"), "70000");
}

// A line break inside a header value cannot be sent. The answer becomes a 500 instead of an
// exception, and it keeps the cache status it was given.
TEST(CachedResponse, AStoredHeaderThatCannotBeSentGivesA500) {
  auto stored = std::make_shared<const store::StoredResponse>(
      store::StoredResponse{{{"x-bad", "a\r\nb"}}, std::make_shared<const std::string>("x"), 200});
  const Response r = cached_response(stored, CacheStatus::Hit);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.cache_status, CacheStatus::Hit);
}

}  // namespace
}  // namespace morv_proxy::server::handlers
