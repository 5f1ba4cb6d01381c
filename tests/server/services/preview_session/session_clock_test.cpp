/*
 * Checks the real clock of the session code: tasks run by due time whatever the order they were
 * queued in, and those still waiting are discarded with the clock.
 */
#include "server/services/preview_session/session_clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace dravik::server::services::preview_session {
namespace {

using namespace std::chrono_literals;

TEST(SteadySessionClock, RunsDelayedTasksInTheOrderTheyFallDue) {
  auto clock = steady_session_clock(runtime::make_timer_thread());
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> ran;
  // The tasks run on the timer's thread, so they touch ran only under the mutex; value is copied
  // because record has returned by then.
  const auto record = [&](int value) {
    return [&, value] {
      std::lock_guard lock(mutex);
      ran.push_back(value);
      changed.notify_all();
    };
  };
  const auto before = clock->now();
  clock->run_after(60ms, record(3));
  clock->run_after(0ms, record(1));
  clock->run_after(30ms, record(2));
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return ran.size() == 3; }));
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_GE(clock->now() - before, 60ms) << "the last task waited for its time";
}

TEST(SteadySessionClock, TasksStillWaitingAreDroppedWithTheClock) {
  bool ran = false;
  {
    // The clock is local to this block, so it is gone before ran is read.
    auto clock = steady_session_clock(runtime::make_timer_thread());
    clock->run_after(std::chrono::hours(1), [&] { ran = true; });
  }
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace dravik::server::services::preview_session
