/*
 * Checks that generation state is created on first use, destroyed in reverse order, and kept apart
 * by thread and by scope.
 */
#include "morv_proxy/http/locals.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace morv_proxy::http {
namespace {

// The states' destructors report here, so it must point to a live vector before they run.
std::vector<std::string>* g_order = nullptr;

struct First {
  ~First() { g_order->push_back("first"); }
  int n = 0;
};
struct Second {
  ~Second() { g_order->push_back("second"); }
};

TEST(GenerationLocals, CreatedOnFirstUseAndDestroyedInReverse) {
  std::vector<std::string> order;
  g_order = &order;
  {
    // The inner block destroys the states before order is checked.
    GenerationLocals locals;
    LocalsScope scope(locals);
    local<First>().n = 5;
    local<Second>();
    EXPECT_EQ(local<First>().n, 5);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"second", "first"}));
}

TEST(GenerationLocals, EachThreadSeesItsOwnGeneration) {
  GenerationLocals a;
  GenerationLocals b;
  LocalsScope scope(a);
  local<int>() = 1;
  std::thread t([&] {
    LocalsScope other(b);
    local<int>() = 2;
  });
  // After the join the other thread no longer touches b, so this thread may read it.
  t.join();
  EXPECT_EQ(local<int>(), 1);
  EXPECT_EQ(b.get<int>(), 2);
  {
    // A nested scope replaces the state and gives it back when it ends.
    LocalsScope nested(b);
    EXPECT_EQ(local<int>(), 2);
  }
  EXPECT_EQ(local<int>(), 1);
}

}  // namespace
}  // namespace morv_proxy::http
