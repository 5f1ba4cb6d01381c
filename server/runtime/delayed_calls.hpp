#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace dravik::server::runtime {

// One-shot calls made a while from now: the seam under every "a few seconds
// later" of the map endpoints (a flush, a release, a restart), so tests move
// time instead of sleeping. A call runs on the seam's own thread and must
// be short; blocking work goes to a worker pool from there.
class DelayedCalls {
 public:
  using Call = std::move_only_function<void()>;
  virtual ~DelayedCalls() = default;
  // Runs `call` once `delay` has passed. Pending calls are dropped with the
  // object, so a call may use the object (to schedule a next step) through a
  // plain pointer; it must not own it.
  virtual void after(std::chrono::milliseconds delay, Call call) = 0;
};

// Real time: one thread with a timer queue, started at the first call.
std::shared_ptr<DelayedCalls> make_timer_thread();

}  // namespace dravik::server::runtime
