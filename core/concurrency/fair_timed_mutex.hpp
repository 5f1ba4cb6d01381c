#pragma once

#include <chrono>

#include "core/concurrency/fair_timed_semaphore.hpp"

namespace dravik::core::concurrency {

// A mutex handed to its waiters in the order they came, each waiting no
// longer than its own limit. std::timed_mutex lets a thread that unlocks and
// locks again in a loop overtake one that has waited all along; here the
// latecomer queues behind it. Thread-safe; not recursive.
class FairTimedMutex {
 public:
  // True when the mutex is now held by the caller; false after `limit`.
  bool try_lock_for(std::chrono::milliseconds limit) { return holder_.try_acquire_for(limit); }
  void unlock() { holder_.release(); }

 private:
  FairTimedSemaphore holder_{1};
};

}  // namespace dravik::core::concurrency
