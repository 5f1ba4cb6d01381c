#include "server/startup/worker_pools.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/concurrency/worker_pool.hpp"
#include "server/auth/credential_workers.hpp"

namespace dravik::server::startup {
namespace {

namespace asio = boost::asio;
using core::concurrency::PoolError;
using core::concurrency::WorkerPool;
using namespace std::chrono_literals;

constexpr auto kAnswerWait = 10s;

// At the panel's shutdown the jobs still on the pools post to the event
// loop, and one may wait for what the loop answers: the drain holds no
// thread of the loop (here its only one), every pool of the state runs what
// it holds, and then takes nothing more.
TEST(WorkerPoolsTest, TheLoopServesTheJobsWhileEveryPoolDrains) {
  asio::io_context io;
  AppState state;
  state.workers = std::make_shared<WorkerPool>(1, 4);
  state.engine_workers = std::make_shared<WorkerPool>(1, 4);
  state.tile_workers = std::make_shared<WorkerPool>(1, 4);
  state.credential_workers = std::make_shared<auth::CredentialWorkers>();
  std::vector<WorkerPool*> pools{state.workers.get(), state.engine_workers.get(), state.tile_workers.get(),
                                 &state.credential_workers->pool(auth::CredentialLane::SignIn),
                                 &state.credential_workers->pool(auth::CredentialLane::SignedIn)};
  std::atomic<int> answered{0};
  for (auto* pool : pools) {
    // Two each: one running once the drain begins, one still queued.
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(pool->submit([&io, &answered] {
        auto answer = std::make_shared<std::promise<void>>();
        auto heard = answer->get_future();
        asio::post(io, [answer] { answer->set_value(); });
        if (heard.wait_for(kAnswerWait) == std::future_status::ready) ++answered;
      }));
    }
  }
  bool drained = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        drained = co_await drain_worker_pools(state, std::chrono::duration_cast<std::chrono::milliseconds>(3 * kAnswerWait), {});
      },
      asio::detached);
  io.run_for(3 * kAnswerWait);
  EXPECT_TRUE(drained);
  EXPECT_EQ(answered.load(), static_cast<int>(2 * pools.size()));
  for (auto* pool : pools) {
    auto refused = pool->submit([] {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), PoolError::Stopped);
  }
}

// A job caught in a call that never returns (a file system that stopped
// answering) holds the shutdown only up to the bound, counted from the end of
// the work waited for whole (a backup, say), which holds it however long it
// runs: the drain answers that work is left, and the job, once it ends, still
// finds the pools it runs on.
TEST(WorkerPoolsTest, OnlyWhatRunsPastTheWorkWaitedForWholeMeetsTheBound) {
  asio::io_context io;
  AppState state;
  state.workers = std::make_shared<WorkerPool>(1, 4);
  std::promise<void> release;
  auto released = release.get_future().share();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> running;
  ASSERT_TRUE(state.workers->submit([released, finished, &running] {
    running.set_value();
    released.wait();
    finished->store(true);
  }));
  running.get_future().wait();
  // The work waited for whole lasts ten bounds.
  constexpr auto kBound = 100ms;
  const auto whole_until = std::chrono::steady_clock::now() + 10 * kBound;
  std::optional<bool> drained;
  std::chrono::steady_clock::time_point answered;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        drained = co_await drain_worker_pools(state, kBound,
                                              [&] { return std::chrono::steady_clock::now() < whole_until; });
        answered = std::chrono::steady_clock::now();
      },
      asio::detached);
  io.run_for(kAnswerWait);
  EXPECT_EQ(drained, std::optional<bool>(false));
  // The last look that found the work under way came at most one poll before its end.
  EXPECT_GE(answered, whole_until + kBound / 2);
  state = AppState{};  // the detached drain keeps the pool alive on its own
  release.set_value();
  const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
  while (!finished->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(finished->load());
}

}  // namespace
}  // namespace dravik::server::startup
