#include "morv_k8s/controller/event_recorder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morv_k8s::controller {
namespace {

// One event offered to the limiter, seconds after the first.
struct Offer {
  int at;
  std::string object;
  std::string note;
  bool admitted;
};

TEST(EventLimiter, DropsRepeatsAndFloodsOfOneObject) {
  struct Case {
    const char* name;
    std::vector<Offer> offers;
  };
  const Case cases[] = {
      {"the same event again is dropped until the repeat window passes",
       {{0, "a", "x", true}, {1, "a", "x", false}, {599, "a", "x", false}, {600, "a", "x", true}}},
      {"another note, or another object, is another event",
       {{0, "a", "x", true}, {0, "a", "y", true}, {0, "b", "x", true}, {1, "a", "x", false}}},
      {"a flapping object has its burst, then one event a minute",
       {{0, "a", "1", true},
        {0, "a", "2", true},
        {0, "a", "3", true},
        {0, "a", "4", false},
        {30, "a", "5", false},
        {60, "a", "6", true},
        {61, "a", "7", false},
        {0, "b", "1", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventLimiter limiter;
    limiter.burst = 3;
    const auto start = EventLimiter::Clock::now();
    for (const Offer& o : c.offers) {
      EventNote e{{"gateway.networking.k8s.io/v1", "Gateway", "ns", o.object, ""},
                  EventKind::Warning,
                  "Pending",
                  "Programming",
                  o.note};
      EXPECT_EQ(limiter.admit(e, start + std::chrono::seconds(o.at)), o.admitted)
          << "at " << o.at << " " << o.object << " " << o.note;
    }
  }
}

TEST(EventLimiter, ForgetsTheObjectHeardOfLeastRecently) {
  EventLimiter limiter;
  limiter.most_objects = 2;
  const auto start = EventLimiter::Clock::now();
  const auto offer = [&](std::string object, int at) {
    return limiter.admit({{"v1", "Gateway", "ns", std::move(object), ""},
                          EventKind::Warning,
                          "Pending",
                          "Programming",
                          "same"},
                         start + std::chrono::seconds(at));
  };
  EXPECT_TRUE(offer("a", 0));
  EXPECT_TRUE(offer("b", 1));
  EXPECT_FALSE(offer("a", 2));  // remembered: a repeat
  EXPECT_TRUE(offer("c", 3));   // b goes, heard of least recently
  EXPECT_FALSE(offer("a", 4));
  EXPECT_TRUE(offer("b", 5));
}

}  // namespace
}  // namespace morv_k8s::controller
