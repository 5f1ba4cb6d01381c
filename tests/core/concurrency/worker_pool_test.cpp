/*
 * Tests a fixed-size worker pool with a bounded queue: results and exceptions arrive through
 * futures, a full queue refuses work at once or at a deadline, and shutdown drains what was queued
 * before refusing more. Tests that need a full queue first park the single worker on a blocking
 * task, wait until it has really started, and then fill the one slot. Waits on futures are bounded
 * first, so a hang shows up as a failure.
 */
#include "core/concurrency/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

namespace dravik::core::concurrency {
namespace {

using namespace std::chrono_literals;

// Generous bound for anything that should happen "soon"; reached only on a bug.
constexpr auto kSoon = 10s;

// A task that reports when it starts and then holds its worker until released.
// Declare it before the pool so it outlives the workers.
class Blocker {
 public:
  // Submit it once per object, because a second set_value on the promise would throw. The result
  // is true when released and false after the time limit, so a test that stops early does not hold
  // the worker forever.
  auto task() {
    return [this] {
      started_.set_value();
      return release_future_.wait_for(kSoon) == std::future_status::ready;
    };
  }
  bool wait_started() { return started_future_.wait_for(kSoon) == std::future_status::ready; }
  void release() { release_.set_value(); }

 private:
  std::promise<void> started_;
  // Members are initialised in declaration order, so each promise has to stand before the future
  // taken from it.
  std::future<void> started_future_ = started_.get_future();
  std::promise<void> release_;
  std::shared_future<void> release_future_ = release_.get_future().share();
};

template <class T>
T get_soon(std::future<T>& future) {
  // A failed expectation does not leave the function, so get() below would still block until the
  // value arrives.
  EXPECT_EQ(future.wait_for(kSoon), std::future_status::ready);
  return future.get();
}

TEST(WorkerPool, RunsTasksAndDeliversValuesAndExceptions) {
  WorkerPool pool(2, 8);
  auto number = pool.submit([] { return 6 * 7; });
  auto text = pool.submit([] { return std::string("done"); });
  auto failing = pool.submit([]() -> int { throw std::runtime_error("disk gone"); });
  std::atomic<int> side_effect = 0;
  auto nothing = pool.submit([&] { side_effect = 1; });

  ASSERT_TRUE(number && text && failing && nothing);
  EXPECT_EQ(get_soon(*number), 42);
  EXPECT_EQ(get_soon(*text), "done");
  ASSERT_EQ(failing->wait_for(kSoon), std::future_status::ready);
  EXPECT_THROW(failing->get(), std::runtime_error);
  ASSERT_EQ(nothing->wait_for(kSoon), std::future_status::ready);
  EXPECT_EQ(side_effect, 1);
}

TEST(WorkerPool, RefusesWhenQueueIsFullAndAcceptsAgainOnceItDrains) {
  Blocker blocker;
  WorkerPool pool(1, 1);
  auto held = pool.submit(blocker.task());
  ASSERT_TRUE(held);
  ASSERT_TRUE(blocker.wait_started());  // the worker is busy, the queue is empty

  // The running task no longer counts against the capacity of one, so this fills the queue and the
  // next submit is refused.
  auto queued = pool.submit([] { return 1; });
  ASSERT_TRUE(queued);
  auto refused = pool.submit([] { return 2; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), PoolError::QueueFull);

  // A deadline already passed does not wait either.
  auto refused_at_deadline = pool.submit_wait([] { return 3; }, WorkerPool::Clock::now());
  ASSERT_FALSE(refused_at_deadline);
  EXPECT_EQ(refused_at_deadline.error(), PoolError::QueueFull);

  blocker.release();
  EXPECT_TRUE(get_soon(*held));
  // Having this result proves that the worker took the task out of the queue, so the submit below
  // finds the slot free.
  EXPECT_EQ(get_soon(*queued), 1);
  auto later = pool.submit([] { return 4; });
  ASSERT_TRUE(later);
  EXPECT_EQ(get_soon(*later), 4);
}

TEST(WorkerPool, SubmitWaitGivesUpAtTheDeadline) {
  Blocker blocker;
  WorkerPool pool(1, 1);
  auto held = pool.submit(blocker.task());
  // Without waiting for the start, the blocking task might still sit in the only slot and the next
  // submit would be refused.
  ASSERT_TRUE(held && blocker.wait_started());
  ASSERT_TRUE(pool.submit([] {}));

  auto refused = pool.submit_wait([] {}, WorkerPool::Clock::now() + 20ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), PoolError::QueueFull);
  // The pool is destroyed before the blocker and finishes its queued work, so without this release
  // it would wait out the blocker's time limit.
  blocker.release();
}

TEST(WorkerPool, SubmitWaitTakesTheSlotFreedByAWorker) {
  Blocker blocker;
  WorkerPool pool(1, 1);
  auto held = pool.submit(blocker.task());
  ASSERT_TRUE(held && blocker.wait_started());
  ASSERT_TRUE(pool.submit([] {}));

  // The release comes from another thread because this one may be blocked in submit_wait. If it
  // happens earlier, the slot is simply free sooner.
  std::thread releaser([&] { blocker.release(); });
  auto waited = pool.submit_wait([] { return 5; }, WorkerPool::Clock::now() + kSoon);
  releaser.join();
  ASSERT_TRUE(waited);
  EXPECT_EQ(get_soon(*waited), 5);
}

TEST(WorkerPool, ShutdownFinishesQueuedWorkThenRefusesNewWork) {
  std::atomic<int> finished = 0;
  Blocker blocker;
  WorkerPool pool(1, 4);
  ASSERT_TRUE(pool.submit(blocker.task()));
  ASSERT_TRUE(blocker.wait_started());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool.submit([&] { ++finished; }));
  }

  // Shutdown waits for the parked worker, which is released from this thread, so calling it here
  // directly would stall until the blocker times out.
  std::thread stopper([&] { pool.shutdown(); });
  blocker.release();
  stopper.join();
  EXPECT_EQ(finished, 3);

  auto refused = pool.submit([] {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), PoolError::Stopped);
  // A stopped pool must answer Stopped even on the waiting path, not QueueFull.
  auto refused_waiting = pool.submit_wait([] {}, WorkerPool::Clock::now() + kSoon);
  ASSERT_FALSE(refused_waiting);
  EXPECT_EQ(refused_waiting.error(), PoolError::Stopped);
  pool.shutdown();  // a second call is harmless
}

TEST(WorkerPool, DestructorRunsQueuedWorkOnEveryThread) {
  std::atomic<int> finished = 0;
  {
    // The inner scope ends the pool before the count is read. 64 slots take the 50 tasks however
    // slowly the workers start.
    WorkerPool pool(3, 64);
    EXPECT_EQ(pool.thread_count(), 3u);
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(pool.submit([&] { ++finished; }));
    }
  }
  EXPECT_EQ(finished, 50);
}

TEST(WorkerPool, ZeroSizesAreRaisedToOne) {
  WorkerPool pool(0, 0);
  EXPECT_EQ(pool.thread_count(), 1u);
  EXPECT_EQ(pool.queue_capacity(), 1u);
  auto result = pool.submit([] { return 9; });
  ASSERT_TRUE(result);
  EXPECT_EQ(get_soon(*result), 9);
}

}  // namespace
}  // namespace dravik::core::concurrency
