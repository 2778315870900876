/*
 * Checks the text form of events, what a capture records, also from another thread, and the exact
 * line on standard output. Each test emits through a function-local static Target, so its logger
 * is registered once and stays for the process.
 */
#include "morv_core/event.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

namespace morv_core::event {
namespace {

TEST(Event, RenderQuotesWhereNeeded) {
  const Field fields[] = {{"addr", "127.0.0.1:80"},
                          {"err", "connection refused"},
                          {"empty", ""},
                          {"path", "/a\nb"},
                          {"q", "say \"hi\""}};
  EXPECT_EQ(render("world applied", fields),
            "world applied addr=127.0.0.1:80 err=\"connection refused\" empty=\"\" "
            "path=\"/a\\nb\" q=\"say \\\"hi\\\"\"");
}

TEST(Event, CaptureSeesEveryLevelWithFields) {
  static const Target log("morv_core::test");
  Capture cap;
  // Debug is below the default info threshold, yet the live capture makes the target enabled and
  // receives the record.
  log.debug("hidden by default", kv("n", 3));
  log.warn("watch error", kv("err", std::string("boom")), kv("kind", "Gateway"));
  EXPECT_EQ(cap.count(Level::Debug, "morv_core::test", "hidden by default"), 1u);
  auto r = cap.find("watch error");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->level, Level::Warn);
  EXPECT_EQ(r->field("err"), "boom");
  EXPECT_EQ(r->field("kind"), "Gateway");
  EXPECT_FALSE(r->field("missing").has_value());
}

TEST(Event, CaptureWaitsForAnotherThread) {
  static const Target log("morv_core::test");
  Capture cap;
  // The lambda needs no capture because `log` is static.
  std::thread t([] { log.info("from thread", kv("id", 7)); });
  // It does not matter whether the thread emits before or after the wait begins. The 30 seconds
  // are only an upper bound for a slow machine.
  EXPECT_TRUE(cap.wait_for([](const Record& r) { return r.message == "from thread"; },
                           std::chrono::seconds(30)));
  t.join();
}

}  // namespace
}  // namespace morv_core::event

namespace morv_core::event {
namespace {

TEST(Event, LineLayoutOnStandardOutput) {
  static const Target log("morv_core::layout");
  testing::internal::CaptureStdout();
  log.warn("watch error", kv("err", "a\nb"));
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  // UTC time with microseconds ("2026-12-14T18:54:58.744845Z"), the level padded to five, the
  // target, the message and the escaped fields.
  ASSERT_GT(out.size(), 28u) << out;
  // The time takes 27 characters: 10 for the date, the T, 8 for the clock, the dot, 6 digits and
  // the Z.
  const std::string_view time = std::string_view(out).substr(0, 27);
  for (std::size_t i : {4u, 7u}) EXPECT_EQ(time[i], '-') << out;
  EXPECT_EQ(time[10], 'T') << out;
  EXPECT_EQ(time[19], '.') << out;
  EXPECT_EQ(time[26], 'Z') << out;
  // Of the two leading spaces one comes from the pattern and one from padding WARN to five.
  EXPECT_EQ(out.substr(27), "  WARN morv_core::layout: watch error err=\"a\\nb\"\n");
}

}  // namespace
}  // namespace morv_core::event
