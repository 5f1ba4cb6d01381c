/*
 * Runs the tasks of a run on detached threads and counts them in `live_tasks`, which stands in for
 * joining them. Each change that a waiter looks for is made under the shared mutex and followed by
 * a wake-up.
 */
#include "server/process/run_tasks.hpp"

#include <exception>
#include <mutex>
#include <thread>

#include "core/log/logging.hpp"
#include "server/process/log_target.hpp"

namespace dravik::server::process {
namespace {

void finish_task(SharedProcessState& shared) {
  {
    std::lock_guard lock(shared.mutex);
    --shared.state.live_tasks;
  }
  shared.changed.notify_all();
}

}  // namespace

bool RunContext::wait_ended_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(shared->mutex);
  return shared->changed.wait_until(lock, deadline, [&] { return child_ended; });
}

bool RunContext::ended() {
  std::lock_guard lock(shared->mutex);
  return child_ended;
}

bool spawn_run_task(const std::shared_ptr<SharedProcessState>& shared, const char* name, std::function<void()> body) {
  {
    std::lock_guard lock(shared->mutex);
    // Counted before the thread exists, so a waiter cannot see zero while a task is about to
    // begin. If no thread can be made, the catch below takes the count back.
    ++shared->state.live_tasks;
  }
  try {
    // The thread keeps its own reference to the state, which must outlive the final decrement and
    // wake-up.
    std::thread([shared, name, body = std::move(body)] {
      try {
        body();
      } catch (const std::exception& error) {
        core::log::logger(kLogTarget)->error("Server task {} failed: {}", name, error.what());
      }
      finish_task(*shared);
    }).detach();
  } catch (const std::exception& error) {
    core::log::logger(kLogTarget)->error("Could not start server task {}: {}", name, error.what());
    finish_task(*shared);
    return false;
  }
  return true;
}

bool wait_for_run_tasks(SharedProcessState& shared, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(shared.mutex);
  return shared.changed.wait_until(lock, deadline, [&] { return shared.state.live_tasks == 0; });
}

}  // namespace dravik::server::process
