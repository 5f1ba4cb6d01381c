/*
 * Checks a periodic task spawned on an event loop, with either a plain callback or an awaitable as
 * its tick. Some tests keep a loop running on a background thread; others give the loop no work
 * but the task, so that run() returning proves the task's timer and coroutine are gone. Ticks
 * report through atomics, a promise or lists behind a mutex, because they run on the loop's thread
 * while the test waits on its own.
 */
#include "server/runtime/periodic_task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace dravik::server::runtime {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Members are built in the order declared: the context, the guard that keeps run() from returning
// while idle, then the thread that needs both. The destructor joins the thread before the context
// goes away.
class RunningContext {
 public:
  RunningContext() : thread_([this] { io_.run(); }) {}
  ~RunningContext() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
};

// Polls every millisecond and gives up after the limit, so a condition that stays false fails the
// test instead of hanging it.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(PeriodicTask, TicksAtOnceThenEveryPeriodUntilStopped) {
  RunningContext context;
  std::atomic<int> ticks{0};
  auto task = PeriodicTask::spawn(context.executor(), 5ms, [&] { ++ticks; });
  ASSERT_TRUE(wait_until([&] { return ticks.load() >= 3; }));

  task->stop();
  // A tick already under way may finish; none starts afterwards.
  std::this_thread::sleep_for(20ms);
  const int after_stop = ticks.load();
  // These 50 ms would fit about ten 5 ms periods if the task were still running.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ticks.load(), after_stop);
}

TEST(PeriodicTask, DroppingTheHandleCancelsALongWait) {
  boost::asio::io_context io;
  std::atomic<int> ticks{0};
  auto task = PeriodicTask::spawn(io.get_executor(), std::chrono::hours(1), [&] { ++ticks; });
  // Without other work, run() returns only once the hour-long wait is gone.
  auto ran = std::async(std::launch::async, [&] { io.run(); });
  ASSERT_TRUE(wait_until([&] { return ticks.load() == 1; }));
  task.reset();
  const bool returned = ran.wait_for(10s) == std::future_status::ready;
  // A future from std::async blocks in its destructor until run() returns, so a loop that is still
  // busy is stopped here and the test can fail instead of hanging.
  if (!returned) io.stop();
  EXPECT_TRUE(returned);
  EXPECT_EQ(ticks.load(), 1);
}

// Stands in for a pass that waits on something else (a backup, a stop).
asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(PeriodicTask, WaitsTheFirstDelayBeforeTheFirstTick) {
  RunningContext context;
  std::promise<Clock::time_point> first;
  auto first_at = first.get_future();
  std::atomic<int> ticks{0};
  const auto spawned = Clock::now();
  auto task = PeriodicTask::spawn(context.executor(), 150ms, 1h, [&]() -> asio::awaitable<void> {
    // Setting a promise twice throws, so only the first tick sets it.
    if (++ticks == 1) first.set_value(Clock::now());
    co_return;
  });
  ASSERT_EQ(first_at.wait_for(10s), std::future_status::ready);
  EXPECT_GE(first_at.get() - spawned, 150ms);
  task->stop();
}

TEST(PeriodicTask, CountsThePauseFromTheEndOfAnAwaitedTick) {
  RunningContext context;
  std::mutex mutex;
  std::vector<Clock::time_point> starts;
  std::vector<Clock::time_point> ends;
  const auto tick_length = 100ms;
  const auto period = 60ms;
  auto task = PeriodicTask::spawn(context.executor(), 0ms, period, [&]() -> asio::awaitable<void> {
    {
      // The inner scope frees the mutex before the await, so the test's polling can take it while
      // the tick sleeps.
      std::scoped_lock lock(mutex);
      starts.push_back(Clock::now());
    }
    co_await sleep_for(tick_length);
    std::scoped_lock lock(mutex);
    ends.push_back(Clock::now());
  });
  ASSERT_TRUE(wait_until([&] {
    std::scoped_lock lock(mutex);
    return starts.size() >= 3;
  }));
  task->stop();

  std::scoped_lock lock(mutex);
  // Counted from the start, the pause would already be over when a tick ends.
  for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
    ASSERT_LT(i, ends.size());
    // A tick that starts at 0 ms ends at about 100, so the next may start at 160 at the earliest;
    // counted from the start, the 60 ms would have run out during the tick.
    EXPECT_GE(starts[i + 1] - ends[i], period) << "tick " << i;
  }
}

TEST(PeriodicTask, StopDuringTheFirstDelayEndsItWithoutATick) {
  boost::asio::io_context io;
  std::atomic<int> ticks{0};
  auto task = PeriodicTask::spawn(io.get_executor(), 1h, 1ms, [&]() -> asio::awaitable<void> {
    ++ticks;
    co_return;
  });
  auto ran = std::async(std::launch::async, [&] { io.run(); });
  task->stop();
  const bool returned = ran.wait_for(10s) == std::future_status::ready;
  if (!returned) io.stop();
  EXPECT_TRUE(returned);
  EXPECT_EQ(ticks.load(), 0);
}

TEST(PeriodicTask, StopDuringAnAwaitedTickLetsItFinishAndStartsNoOther) {
  boost::asio::io_context io;
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::atomic<bool> stop_called{false};
  auto task = PeriodicTask::spawn(io.get_executor(), 0ms, 1ms, [&]() -> asio::awaitable<void> {
    // The tick holds itself open until stop() has returned and then awaits 20 ms more, so the stop
    // is sure to fall inside it and finishing needs a further wait afterwards.
    ++started;
    while (!stop_called.load()) co_await sleep_for(1ms);
    co_await sleep_for(20ms);
    ++finished;
  });
  auto ran = std::async(std::launch::async, [&] { io.run(); });
  ASSERT_TRUE(wait_until([&] { return started.load() == 1; }));
  task->stop();
  stop_called = true;
  // run() returns only once the loop has ended and left no timer behind.
  const bool returned = ran.wait_for(10s) == std::future_status::ready;
  if (!returned) io.stop();
  EXPECT_TRUE(returned);
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(finished.load(), 1);
}

}  // namespace
}  // namespace dravik::server::runtime
