// run_blocking: slow work leaves the event loop, and a full pool is waited
// for on a timer, never by blocking a loop thread.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <thread>

#include "core/concurrency/worker_pool.hpp"
#include "server/auth/credential_workers.hpp"
#include "server/web/routing/blocking_call.hpp"

namespace dravik::tests {
namespace {

namespace asio = boost::asio;
namespace web = server::web;
using core::concurrency::WorkerPool;

// Bounds both the event loop's run and the wait inside each job that fills a pool, so a test that
// goes wrong ends by itself and leaves no worker thread stuck on an unset promise.
constexpr auto kBlockingCallDeadline = std::chrono::seconds(20);

// Runs `task` as the only coroutine of `io`; gives its result. Each test
// declares its loop before its pool, whose jobs post to the loop: the loop
// outlives them.
template <class T>
T run_blocking_call_on_loop(asio::io_context& io, std::function<asio::awaitable<T>()> task) {
  // run_for leaves the loop stopped once its work has run out. Without restart, a second call on
  // the same loop, as in FullPoolIsWaitedForThenGivenUp, would return at once and its coroutine
  // would not run.
  io.restart();
  auto result = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run_for(kBlockingCallDeadline);
  // A zero wait only polls: anything but ready means the deadline passed before the coroutine
  // finished. get() then hands over the value, or rethrows what escaped the coroutine.
  EXPECT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  return result.get();
}

TEST(RunBlockingTest, RunsOnThePoolAndResumesOnTheLoop) {
  asio::io_context io;
  WorkerPool pool(1, 4);
  std::thread::id worker;
  const auto loop = std::this_thread::get_id();
  std::string text = "a string too long for the small-string buffer";
  const auto outcome = run_blocking_call_on_loop<web::routing::BlockingOutcome<std::string>>(io, [&]() -> asio::awaitable<web::routing::BlockingOutcome<std::string>> {
    // The text is captured by copy, so moving the job away leaves the test's own string intact for
    // the comparison below. The worker id goes through a reference; it is read only after the
    // result has come back from the job.
    auto flow = [&worker, text] {
      worker = std::this_thread::get_id();
      return text + "!";
    };
    auto result = co_await web::routing::run_blocking(pool, std::move(flow));
    // The loop runs on the thread that called run_for, which is the test's own, so the id taken at
    // the top is the one to expect after the co_await.
    EXPECT_EQ(std::this_thread::get_id(), loop);
    co_return result;
  });
  EXPECT_EQ(outcome, text + "!");
  EXPECT_NE(worker, loop);
}

TEST(RunBlockingTest, FullPoolIsWaitedForThenGivenUp) {
  asio::io_context io;
  WorkerPool pool(1, 1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  // The first job holds the pool's single thread. The test must see it started before submitting
  // the second, or the first could still sit in the one queue slot and the second would be
  // refused.
  ASSERT_TRUE(pool.submit([&started, released] {
    started.set_value();
    released.wait_for(kBlockingCallDeadline);
  }));
  ASSERT_EQ(started.get_future().wait_for(kBlockingCallDeadline), std::future_status::ready);
  ASSERT_TRUE(pool.submit([released] { released.wait_for(kBlockingCallDeadline); }));

  // 60 ms of waiting at 10 ms steps leaves room for about six tries. Both blocking jobs hold on
  // far longer, so each try finds the pool full.
  const web::routing::BlockingCallLimits limits{.queue_wait = std::chrono::milliseconds(60),
                                       .retry_interval = std::chrono::milliseconds(10)};
  int runs = 0;
  const auto busy = run_blocking_call_on_loop<web::routing::BlockingOutcome<int>>(io, [&]() -> asio::awaitable<web::routing::BlockingOutcome<int>> {
    auto flow = [&runs] { return ++runs; };
    co_return co_await web::routing::run_blocking(pool, std::move(flow), limits);
  });
  EXPECT_EQ(busy, std::unexpected(web::routing::BlockingCallError::Busy));
  // Busy has to mean the job was never queued; a count above zero would show it ran although the
  // caller was told it did not.
  EXPECT_EQ(runs, 0);

  // Room that frees up within the wait is taken.
  std::thread releaser([&] {
    // The delay lets the call below meet a full pool first. Setting the promise then frees both
    // blocking jobs, since they share one future.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release.set_value();
  });
  const web::routing::BlockingCallLimits patient{.queue_wait = std::chrono::seconds(10),
                                        .retry_interval = std::chrono::milliseconds(5)};
  const auto ran = run_blocking_call_on_loop<web::routing::BlockingOutcome<int>>(io, [&]() -> asio::awaitable<web::routing::BlockingOutcome<int>> {
    auto flow = [&runs] { return ++runs; };
    co_return co_await web::routing::run_blocking(pool, std::move(flow), patient);
  });
  releaser.join();
  // The counter stood at 0 after the refused call, so a result of 1 also shows that the refused
  // job did not run late.
  EXPECT_EQ(ran, 1);
}

TEST(RunBlockingTest, CredentialWorkersRefuseAtOnceAndAreRetried) {
  asio::io_context io;
  server::auth::CredentialWorkers workers({.threads = 1, .queue = 1, .max_wait = std::chrono::milliseconds(50)});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  ASSERT_TRUE(workers.try_submit([&started, released] {
    started.set_value();
    released.wait_for(kBlockingCallDeadline);
  }));
  ASSERT_EQ(started.get_future().wait_for(kBlockingCallDeadline), std::future_status::ready);
  ASSERT_TRUE(workers.try_submit([released] { released.wait_for(kBlockingCallDeadline); }));
  const web::routing::BlockingCallLimits limits{.queue_wait = std::chrono::milliseconds(60),
                                       .retry_interval = std::chrono::milliseconds(10)};
  const auto busy = run_blocking_call_on_loop<web::routing::BlockingOutcome<int>>(io, [&]() -> asio::awaitable<web::routing::BlockingOutcome<int>> {
    auto flow = [] { return 1; };
    co_return co_await web::routing::run_blocking(workers, std::move(flow), limits);
  });
  EXPECT_EQ(busy, std::unexpected(web::routing::BlockingCallError::Busy));
  // Both blocking jobs end now instead of sitting out their 20 s wait, so the shutdown has no long
  // job before it.
  release.set_value();
  workers.shutdown();
}

// The throw happens on the pool's thread, where the waiting coroutine cannot catch it. It must
// come back as a Failed value; if it got lost, the coroutine would not resume and the loop would
// run into its deadline.
TEST(RunBlockingTest, EscapedExceptionIsAFailureNotAHang) {
  asio::io_context io;
  WorkerPool pool(1, 1);
  const auto failed = run_blocking_call_on_loop<web::routing::BlockingOutcome<int>>(io, [&]() -> asio::awaitable<web::routing::BlockingOutcome<int>> {
    auto flow = []() -> int { throw std::runtime_error("boom"); };
    co_return co_await web::routing::run_blocking(pool, std::move(flow));
  });
  EXPECT_EQ(failed, std::unexpected(web::routing::BlockingCallError::Failed));
}

}  // namespace
}  // namespace dravik::tests
