#include "core/concurrency/job_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include "tests/fixtures/time_scale.hpp"

namespace dravik::core::concurrency {
namespace {

using namespace std::chrono_literals;

// A job caught in a call that never returns (a file system that stopped
// answering) holds the stop only for its bound: the thread is left to end
// on its own, and ends safely once the call returns, the object long gone.
TEST(JobThreadTest, AJobThatDoesNotEndHoldsTheStopOnlyForItsBound) {
  std::promise<void> release;
  auto released = release.get_future().share();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> started;
  {
    JobThread jobs;
    jobs.queue("stuck", [released, finished, &started](std::stop_token) {
      started.set_value();
      released.wait();  // deaf to the stop token
      finished->store(true);
    });
    started.get_future().wait();
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(jobs.stop(50ms));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, tests::scaled(10s));
    jobs.queue("later", [](std::stop_token) { ADD_FAILURE() << "a stopped thread runs nothing more"; });
  }
  release.set_value();
  const auto deadline = std::chrono::steady_clock::now() + tests::scaled(10s);
  while (!finished->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(finished->load());
}

TEST(JobThreadTest, AJobThatHearsTheStopEndsTheThreadWithinTheBound) {
  JobThread jobs;
  std::promise<void> started;
  jobs.queue("long", [&started](std::stop_token stop) {
    started.set_value();
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
  });
  jobs.queue("dropped", [](std::stop_token) { ADD_FAILURE() << "the queue is dropped at the stop"; });
  started.get_future().wait();
  EXPECT_TRUE(jobs.stop(tests::scaled(10s)));
  EXPECT_TRUE(jobs.stop());
}

}  // namespace
}  // namespace dravik::core::concurrency
