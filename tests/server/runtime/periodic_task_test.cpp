#include "server/runtime/periodic_task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace dravik::server::runtime {
namespace {

using namespace std::chrono_literals;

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
  if (!returned) io.stop();
  EXPECT_TRUE(returned);
  EXPECT_EQ(ticks.load(), 1);
}

}  // namespace
}  // namespace dravik::server::runtime
