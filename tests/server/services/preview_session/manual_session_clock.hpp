#pragma once

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "server/services/preview_session/session_clock.hpp"

namespace dravik::server::services::preview_session {

// A session clock that moves only when told to; the delayed tasks run on
// the thread that moves it, in the order they fall due.
class ManualSessionClock final : public SessionClock {
 public:
  TimePoint now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  void run_after(std::chrono::milliseconds delay, Task task) override {
    std::lock_guard lock(mutex_);
    due_.emplace(now_ + delay, std::move(task));
  }

  // Moves time forward by `by`, running each task that falls due on the way
  // (tasks they queue included) at its own time.
  void advance(std::chrono::milliseconds by) {
    TimePoint end;
    {
      std::lock_guard lock(mutex_);
      end = now_ + by;
    }
    for (;;) {
      Task task;
      {
        std::lock_guard lock(mutex_);
        if (due_.empty() || due_.begin()->first > end) {
          now_ = end;
          return;
        }
        now_ = std::max(now_, due_.begin()->first);
        task = std::move(due_.begin()->second);
        due_.erase(due_.begin());
      }
      task();
    }
  }

  std::size_t pending() const {
    std::lock_guard lock(mutex_);
    return due_.size();
  }

 private:
  mutable std::mutex mutex_;
  TimePoint now_{std::chrono::hours(1000)};
  std::multimap<TimePoint, Task> due_;
};

}  // namespace dravik::server::services::preview_session
