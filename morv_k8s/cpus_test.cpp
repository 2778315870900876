// The CPU quota of a cgroup, as its files state it, in whole CPUs.
#include "morv_k8s/cpus.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

namespace morv_k8s::cpus {
namespace {

TEST(Cpus, QuotasAreRoundedUpToWholeCpus) {
  struct Row {
    std::string_view cpu_max;  // cgroup v2
    std::string_view quota;    // cgroup v1, with the period below
    std::string_view period;
    std::optional<std::size_t> cpus;
  };
  const std::vector<Row> rows = {
      {"max 100000\n", "-1\n", "100000\n", std::nullopt},
      {"100000 100000\n", "100000\n", "100000\n", 1},
      {"150000 100000\n", "150000\n", "100000\n", 2},
      {"50000 100000", "50000", "100000", 1},
      {"400000 100000", "400000", "100000", 4},
      {"400001 100000", "400001", "100000", 5},
      {"100000 0", "100000", "0", std::nullopt},
      {"", "", "", std::nullopt},
      {"x 100000", "x", "100000", std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(from_cpu_max(row.cpu_max), row.cpus) << "\"" << row.cpu_max << "\"";
    EXPECT_EQ(from_cfs(row.quota, row.period), row.cpus) << "\"" << row.quota << "\"";
  }
  EXPECT_GE(usable(), 1u);
}

}  // namespace
}  // namespace morv_k8s::cpus
