/*
 * Tests MemoryBudget, which grants byte reservations up to a limit. TryAcquire returns an empty
 * result instead of waiting, Acquire blocks until enough is given back, and a reservation returns
 * its bytes on Release or destruction. AnswerMemoryScope collects the reservations handed to
 * KeepForAnswer while it is open.
 */
#include "base/MemoryBudget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace flk {
namespace {

TEST(MemoryBudgetTest, GrantsWhatFitsAndAnythingWhenNothingIsHeld) {
  MemoryBudget budget(100);
  auto sixty = budget.TryAcquire(60);
  ASSERT_TRUE(sixty);
  // 60 of 100 bytes are held, so 41 does not fit but exactly 40 does.
  EXPECT_FALSE(budget.TryAcquire(41));
  auto forty = budget.TryAcquire(40);
  ASSERT_TRUE(forty);
  EXPECT_EQ(budget.Held(), 100u);

  sixty->Release();
  forty.reset();
  EXPECT_EQ(budget.Held(), 0u);
  // Larger than the whole budget: granted alone, never refused for ever.
  auto huge = budget.TryAcquire(500);
  ASSERT_TRUE(huge);
  // While the oversized grant is held, even one more byte is refused.
  EXPECT_FALSE(budget.TryAcquire(1));
}

TEST(MemoryBudgetTest, AcquireWaitsUntilBytesAreGivenBack) {
  MemoryBudget budget(10);
  auto held = budget.Acquire(8);
  std::atomic<bool> granted{false};
  std::thread waiter([&] {
    auto reservation = budget.Acquire(5);
    granted = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(granted);
  // Moving the reservation does not release it, so the waiter stays blocked until Release.
  MemoryBudget::Reservation moved = std::move(held);
  EXPECT_FALSE(granted);
  moved.Release();
  waiter.join();
  EXPECT_TRUE(granted);
  EXPECT_EQ(budget.Held(), 0u);
}

TEST(MemoryBudgetTest, AnswerScopeKeepsReservationsUntilTakenAndReleased) {
  MemoryBudget budget(100);
  KeepForAnswer(budget.Acquire(10));  // no scope: released at once
  EXPECT_EQ(budget.Held(), 0u);
  {
    AnswerMemoryScope outer;
    {
      AnswerMemoryScope inner;
      KeepForAnswer(budget.Acquire(20));
      EXPECT_EQ(budget.Held(), 20u);
    }
    // Closing the inner scope released its 20 bytes; the outer scope has not kept them.
    EXPECT_EQ(budget.Held(), 0u);
    KeepForAnswer(budget.Acquire(30));
    auto taken = outer.Take();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].Size(), 30u);
    // Take hands the reservations to the caller, so the 30 bytes stay held until the taken vector
    // is destroyed at the end of the block.
    EXPECT_EQ(budget.Held(), 30u);
  }
  EXPECT_EQ(budget.Held(), 0u);
}

}  // namespace
}  // namespace flk
