/*
 * Hands folders from callers to one worker thread through a queue guarded by a mutex; the lock is
 * released while a folder is being cleaned, so callers do not wait for the removal.
 */
#include "server/installer/leftover_remover.hpp"

#include <algorithm>

#include "server/installer/install_leftovers.hpp"

namespace dravik::server::installer {

void LeftoverRemover::remove_beside(const std::filesystem::path& server_dir) {
  std::lock_guard hold(mutex_);
  if (stopped_) return;
  if (std::ranges::find(queue_, server_dir) == queue_.end()) queue_.push_back(server_dir);
  if (!thread_.joinable()) {
    thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
  }
  wake_.notify_one();
}

void LeftoverRemover::stop() {
  std::jthread ending;
  {
    std::lock_guard hold(mutex_);
    stopped_ = true;
    // Must be empty before the stop request: the worker's wait then returns false and run ends,
    // instead of taking another folder.
    queue_.clear();
    // Moving the handle out leaves a second call nothing to join.
    ending = std::move(thread_);
  }
  // Joined outside the lock: the thread takes it to find its next folder.
  if (ending.joinable()) {
    ending.request_stop();
    ending.join();
  }
}

void LeftoverRemover::run(std::stop_token stop) {
  for (;;) {
    std::filesystem::path next;
    {
      std::unique_lock hold(mutex_);
      if (!wake_.wait(hold, stop, [this] { return !queue_.empty(); })) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    remove_set_aside_leftovers(next, stop);
  }
}

}  // namespace dravik::server::installer
