/*
 * Runs the idle check on a timer without blocking the timer's executor. Each tick turns its weak
 * references into strong ones and submits one pass to the worker pool; a shared flag keeps passes
 * from overlapping.
 */
#include "server/services/preview_session/warm_reaper.hpp"

#include <atomic>

#include "server/services/preview_session/session_log.hpp"

namespace dravik::server::services::preview_session {

std::shared_ptr<runtime::PeriodicTask> spawn_warm_reaper(const boost::asio::any_io_executor& executor,
                                                         std::weak_ptr<WarmSessionManager> manager,
                                                         std::weak_ptr<core::concurrency::WorkerPool> workers) {
  auto held = manager.lock();
  const auto period = held ? held->timings().reap_period : WarmTimings{}.reap_period;
  auto reaping = std::make_shared<std::atomic<bool>>(false);
  return runtime::PeriodicTask::spawn(executor, period, [manager, workers, reaping] {
    auto sessions = manager.lock();
    auto pool = workers.lock();
    // The exchange comes last, so a tick that finds the manager or pool gone does not leave the
    // flag set.
    if (!sessions || !pool || reaping->exchange(true)) return;
    auto pass = [sessions, reaping] {
      try {
        sessions->reap_idle();
      } catch (const std::exception& error) {
        session_log()->warn("[WarmSession] The idle check failed: {}", error.what());
      }
      reaping->store(false);
    };
    // A refused pass never runs, so the flag is cleared here.
    if (!pool->submit(std::move(pass))) reaping->store(false);
  });
}

}  // namespace dravik::server::services::preview_session
