/*
 * Checks ThumbBudget, which shares one byte total among leases. A take that would pass the total
 * fails; a lease's first take waits up to the budget's patience for room, then takes what fits.
 * Giving back or destroying a lease returns its bytes, and peak() keeps the highest total held at
 * once.
 */
#include "thumbs/reply_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vesperon {
namespace {

using std::chrono::milliseconds;

TEST(ThumbBudgetTest, LeasesTogetherKeepToTheTotalAndGiveBackWhenTheyGo) {
  ThumbBudget budget(100, milliseconds(0));
  auto a = budget.lease();
  ASSERT_TRUE(a->take(60));
  EXPECT_TRUE(a->take(30)) << "a lease that holds some takes what fits";
  // 90 held plus 11 would be 101, over the total of 100.
  EXPECT_FALSE(a->take(11)) << "...and nothing past the total, without waiting";
  EXPECT_EQ(budget.in_use(), 90u);

  auto b = budget.lease();
  // With zero patience, the wait for 20 more on top of 90 ends at once.
  EXPECT_FALSE(b->take(20)) << "no room, and no patience";
  EXPECT_TRUE(b->take(10)) << "having waited in vain, it takes what fits at once";
  EXPECT_EQ(b->held(), 10u);
  a->give_back(50);
  EXPECT_EQ(budget.in_use(), 50u);
  a.reset();
  b.reset();
  EXPECT_EQ(budget.in_use(), 0u);
  EXPECT_EQ(budget.peak(), 100u);

  // Alone, a first take goes whatever its size, so every reply carries a picture.
  auto alone = budget.lease();
  EXPECT_TRUE(alone->take(500));
}

TEST(ThumbBudgetTest, AFirstTakeWaitsUntilAnotherLeaseGoes) {
  ThumbBudget budget(100, std::chrono::minutes(10));
  auto held = budget.lease();
  ASSERT_TRUE(held->take(80));
  bool taken = false;
  std::thread waiter([&] {
    auto lease = budget.lease();
    taken = lease->take(50);
  });
  while (budget.waiting() == 0) std::this_thread::yield();
  EXPECT_EQ(budget.in_use(), 80u);
  held.reset();
  waiter.join();
  EXPECT_TRUE(taken);
  EXPECT_EQ(budget.peak(), 80u) << "the two never held more than the total together";
}

}  // namespace
}  // namespace vesperon
