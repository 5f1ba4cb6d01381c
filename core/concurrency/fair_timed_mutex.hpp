#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace dravik::core::concurrency {

// A mutex handed to its waiters in the order they came, each waiting no
// longer than its own limit. std::timed_mutex lets a thread that unlocks and
// locks again in a loop overtake one that has waited all along; here the
// latecomer queues behind it. Thread-safe; not recursive.
class FairTimedMutex {
 public:
  // True when the mutex is now held by the caller; false after `limit`.
  bool try_lock_for(std::chrono::milliseconds limit);
  void unlock();

 private:
  std::mutex mutex_;
  std::condition_variable turn_changed_;
  std::deque<std::uint64_t> waiting_;  // tickets, oldest first
  std::uint64_t next_ticket_ = 0;
  bool held_ = false;
};

}  // namespace dravik::core::concurrency
