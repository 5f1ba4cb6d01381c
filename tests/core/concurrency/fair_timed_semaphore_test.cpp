/*
 * Exercises a counting semaphore with two places: acquiring beyond the count times out or succeeds
 * once a place is released, and released places can be taken again.
 */
#include "core/concurrency/fair_timed_semaphore.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace dravik::core::concurrency {
namespace {

using namespace std::chrono_literals;

TEST(FairTimedSemaphoreTest, HoldersPastTheCountWaitTheirTurnOrGiveUp) {
  FairTimedSemaphore places(2);
  ASSERT_TRUE(places.try_acquire_for(0ms));
  ASSERT_TRUE(places.try_acquire_for(0ms));
  // Starts as true so that the false seen later must come from the call; the join makes the plain
  // bool readable here.
  bool third = true;
  std::thread([&] { third = places.try_acquire_for(20ms); }).join();
  EXPECT_FALSE(third);

  std::atomic<bool> got{false};
  std::thread waiter([&] { got = places.try_acquire_for(10s); });
  places.release();
  waiter.join();
  EXPECT_TRUE(got);
  // One place is still held from the start and one was taken by the waiter's thread. Both are
  // given back from here, as places are not tied to a thread.
  places.release();
  places.release();
  // Both places free again, nobody in line.
  EXPECT_TRUE(places.try_acquire_for(0ms));
  EXPECT_TRUE(places.try_acquire_for(0ms));
}

// Two waiters and two places freed at once: both get in, not only the first.
TEST(FairTimedSemaphoreTest, EveryFreedPlaceReachesAWaiter) {
  FairTimedSemaphore places(2);
  ASSERT_TRUE(places.try_acquire_for(0ms));
  ASSERT_TRUE(places.try_acquire_for(0ms));
  std::atomic<int> got{0};
  std::thread first([&] { got += places.try_acquire_for(10s) ? 1 : 0; });
  std::thread second([&] { got += places.try_acquire_for(10s) ? 1 : 0; });
  // The threads may not be waiting yet; the count must reach two in either order.
  places.release();
  places.release();
  first.join();
  second.join();
  EXPECT_EQ(got.load(), 2);
}

}  // namespace
}  // namespace dravik::core::concurrency
