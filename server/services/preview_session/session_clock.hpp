#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace dravik::server::services::preview_session {

// The time of the warm sessions: their idle check reads it and their delayed
// console writes (flush, release) wait on it, so tests move it by hand.
class SessionClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Task = std::function<void()>;

  virtual ~SessionClock() = default;
  virtual TimePoint now() const = 0;
  // Runs `task` once `delay` has passed, on a thread of the clock's own.
  // Tasks still waiting when the clock ends are dropped.
  virtual void run_after(std::chrono::milliseconds delay, Task task) = 0;
};

// The monotonic clock, with one thread that runs the delayed tasks in the
// order they fall due.
std::shared_ptr<SessionClock> steady_session_clock();

}  // namespace dravik::server::services::preview_session
