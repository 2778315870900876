#include "morv_core/event.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace morv_core::event {
namespace {

TEST(Event, EscapeControlBytes) {
  struct Row {
    std::string_view in;
    std::string_view out;
  };
  const Row rows[] = {
      {"plain", "plain"},
      {"a\r\nb", "a\\r\\nb"},
      {"tab\there", "tab\\there"},
      {std::string_view("nul\0x", 5), "nul\\x00x"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"del\x7f", "del\\x7f"},
      {"back\\slash", "back\\\\slash"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const Row& r : rows) EXPECT_EQ(escape_control(r.in), r.out) << r.in;
}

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
  std::thread t([] { log.info("from thread", kv("id", 7)); });
  EXPECT_TRUE(cap.wait_for([](const Record& r) { return r.message == "from thread"; },
                           std::chrono::seconds(30)));
  t.join();
}

}  // namespace
}  // namespace morv_core::event
