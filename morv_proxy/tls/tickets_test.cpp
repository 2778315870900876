#include "morv_proxy/tls/tickets.hpp"

#include <gtest/gtest.h>

namespace morv_proxy::tls {
namespace {

// A ticket key ring on a clock the test moves by hand, with numbered keys.
struct Ring {
  std::int64_t now = 1'000'000;
  unsigned char next = 1;
  bool fail = false;
  std::shared_ptr<Ticketer> ticketer;

  explicit Ring(std::uint32_t timeout) {
    auto made = ticketer_for(
        timeout, [this] { return now; },
        [this]() -> std::optional<TicketKey> {
          if (fail) return std::nullopt;
          TicketKey k;
          k.name.fill(next++);
          return k;
        });
    EXPECT_TRUE(made.has_value());
    ticketer = *made;
  }
  // The number of the key that makes tickets now (0: none).
  unsigned char sealing() {
    const auto k = ticketer->encrypting_key();
    return k ? k->name[0] : 0;
  }
  bool opens(unsigned char key) {
    std::array<unsigned char, 16> name;
    name.fill(key);
    return ticketer->decrypting_key(name).has_value();
  }
};

TEST(TlsTickets, RotationPeriods) {
  struct Row {
    std::uint32_t timeout;
    std::uint32_t period;
  };
  const Row rows[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {300, 150}, {301, 150}, {86400, 43200}};
  for (const Row& r : rows) {
    EXPECT_EQ(rotation_period(r.timeout), r.period) << r.timeout;
    Ring ring(r.timeout);
    EXPECT_EQ(ring.ticketer->period(), r.period);

    // A key serves for the period (at most six hours), then the next one takes
    // over; the previous one still opens tickets until the switch after that.
    const std::int64_t serves = std::min(r.period, kMaxKeySecs);
    ring.now += serves;
    EXPECT_EQ(ring.sealing(), 1) << r.timeout;
    ring.now += 1;
    EXPECT_EQ(ring.sealing(), 2) << r.timeout;
    EXPECT_TRUE(ring.opens(1));
    EXPECT_TRUE(ring.opens(2));
    ring.now += serves + 1;
    EXPECT_TRUE(ring.opens(2)) << r.timeout;
    EXPECT_FALSE(ring.opens(1)) << r.timeout;
    EXPECT_EQ(ring.sealing(), 3);
    EXPECT_FALSE(ring.opens(9));
  }
}

TEST(TlsTickets, FailedSwitchRefusesAndRetries) {
  Ring ring(300);
  ring.now += 151;
  ring.fail = true;
  EXPECT_EQ(ring.sealing(), 0);
  EXPECT_FALSE(ring.opens(1));
  ring.fail = false;
  EXPECT_EQ(ring.sealing(), 2);
  EXPECT_TRUE(ring.opens(1));

  const auto failed =
      ticketer_for(300, system_seconds, []() -> std::optional<TicketKey> { return std::nullopt; });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ErrorKind::Other);
}

}  // namespace
}  // namespace morv_proxy::tls
