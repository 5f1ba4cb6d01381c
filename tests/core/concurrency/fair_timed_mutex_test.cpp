#include "core/concurrency/fair_timed_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace dravik::core::concurrency {
namespace {

using namespace std::chrono_literals;

// The starvation this mutex exists for: one thread unlocking and locking again
// in a tight loop must still let the thread that waits have its turn.
TEST(FairTimedMutexTest, AThreadRelockingInALoopLetsTheWaiterIn) {
  FairTimedMutex mutex;
  ASSERT_TRUE(mutex.try_lock_for(0ms));
  std::atomic<bool> waiting{false};
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    waiting = true;
    if (mutex.try_lock_for(10s)) {
      got = true;
      mutex.unlock();
    }
  });
  while (!waiting) std::this_thread::yield();
  int rounds = 0;
  for (; rounds < 100'000 && !got; ++rounds) {
    mutex.unlock();
    ASSERT_TRUE(mutex.try_lock_for(10s));
  }
  mutex.unlock();
  waiter.join();
  EXPECT_TRUE(got) << "the waiter never had its turn in " << rounds << " rounds";
}

TEST(FairTimedMutexTest, AWaiterThatGivesUpLeavesTheLine) {
  FairTimedMutex mutex;
  ASSERT_TRUE(mutex.try_lock_for(0ms));
  bool second = true;
  std::thread([&] { second = mutex.try_lock_for(20ms); }).join();
  EXPECT_FALSE(second);
  mutex.unlock();
  // Nobody is left in front: a free mutex is taken without waiting.
  EXPECT_TRUE(mutex.try_lock_for(0ms));
  mutex.unlock();
}

}  // namespace
}  // namespace dravik::core::concurrency
