#include "morv_k8s/world.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace morv_k8s::world {
namespace {

TEST(ObjectKey, OrdersByNamespaceThenNameBytewise) {
  // Each key sorts strictly before the next one.
  const std::vector<ObjectKey> sorted = {
      ObjectKey::create("", "zz"),    ObjectKey::create("Z", "a"),
      ObjectKey::create("a", "Z"),    ObjectKey::create("a", "a"),
      ObjectKey::create("a", "ab"),   ObjectKey::create("a", "b"),
      ObjectKey::create("a", "\x7f"), ObjectKey::create("a", "\xc3\xa9"),
      ObjectKey::create("ns", "a"),   ObjectKey::create("ns2", "a"),
  };
  for (std::size_t i = 0; i + 1 < sorted.size(); ++i) {
    EXPECT_LT(sorted[i], sorted[i + 1]) << sorted[i] << " vs " << sorted[i + 1];
    EXPECT_NE(sorted[i], sorted[i + 1]);
  }
  auto shuffled = sorted;
  std::reverse(shuffled.begin(), shuffled.end());
  std::sort(shuffled.begin(), shuffled.end());
  EXPECT_EQ(shuffled, sorted);
  EXPECT_EQ(ObjectKey::create("a", "b"), (ObjectKey{"a", "b"}));
}

TEST(ObjectKey, DisplaysWithSlashOrBareName) {
  EXPECT_EQ(to_string(ObjectKey::create("default", "web")), "default/web");
  EXPECT_EQ(to_string(ObjectKey::create("", "cluster-wide")), "cluster-wide");
  EXPECT_EQ(fmt::format("{}", ObjectKey::create("ns", "n")), "ns/n");
}

}  // namespace
}  // namespace morv_k8s::world
