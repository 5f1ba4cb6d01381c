#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "server/runtime/delayed_calls.hpp"

namespace dravik::server::services::preview_session {

// The time of the warm sessions: their idle check reads it and their delayed
// console writes (flush, release) wait on it, so tests move it by hand.
class SessionClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Task = std::function<void()>;

  virtual ~SessionClock() = default;
  virtual TimePoint now() const = 0;
  // Runs `task` once `delay` has passed, off the caller's thread. Tasks
  // still waiting when the clock ends are dropped.
  virtual void run_after(std::chrono::milliseconds delay, Task task) = 0;
};

// The monotonic clock; its tasks wait on `calls` (the panel's one timer
// thread) and are dropped with it.
std::shared_ptr<SessionClock> steady_session_clock(std::shared_ptr<runtime::DelayedCalls> calls);

}  // namespace dravik::server::services::preview_session
