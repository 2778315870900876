/*
 * Checks three text functions: parsing lease timings, deriving a lease name from a controller
 * name, and making an identity. The first two run over tables that pair an input with its expected
 * result, and a failure prints the input it came from.
 */
#include "morv_k8s/controller/leader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morv_k8s::controller {
namespace {

using std::chrono::milliseconds;

TEST(LeaseSettings, TimingsAndNames) {
  struct Timing {
    std::string text;
    std::optional<std::vector<int>> ms;  // lease, renew, retry
  };
  const std::vector<Timing> timings = {
      {"15000,10000,2000", std::vector<int>{15000, 10000, 2000}},
      {"1500,1000,200", std::vector<int>{1500, 1000, 200}},
      {"1500,1000", std::nullopt},
      {"1500,1000,200,1", std::nullopt},
      {"1000,1000,200", std::nullopt},  // the renew deadline must end before the lease
      {"1500,200,200", std::nullopt},   // and the retry period before the deadline
      {"1500,1000,0", std::nullopt},
      {"1500,1000,-1", std::nullopt},
      {"1500, 1000,200", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& t : timings) {
    const auto parsed = parse_lease_timings(t.text);
    // Presence is compared first and stops the test on a mismatch, so past the `continue` both
    // optionals hold a value and can be dereferenced.
    ASSERT_EQ(parsed.has_value(), t.ms.has_value()) << t.text;
    if (!parsed) continue;
    EXPECT_EQ(parsed->lease_duration, milliseconds((*t.ms)[0])) << t.text;
    EXPECT_EQ(parsed->renew_deadline, milliseconds((*t.ms)[1])) << t.text;
    EXPECT_EQ(parsed->retry_period, milliseconds((*t.ms)[2])) << t.text;
  }

  // Capitals become small letters, and a slash or underscore inside the name becomes a dash. "///"
  // leaves nothing usable and yields the fallback name; 300 letters are cut to 253.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"morv.dev/gateway-controller", "morv.dev-gateway-controller"},
      {"Example.NET/GW_1", "example.net-gw-1"},
      {"/leading/", "leading"},
      {"///", "morv-gateway"},
      {std::string(300, 'a'), std::string(253, 'a')},
  };
  for (const auto& [controller, lease] : names) {
    EXPECT_EQ(lease_name_for(controller), lease) << controller;
  }
  EXPECT_NE(make_identity(), make_identity()) << "two processes on one host differ";
}

}  // namespace
}  // namespace morv_k8s::controller
