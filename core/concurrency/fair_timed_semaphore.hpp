#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

namespace dravik::core::concurrency {

// At most `holders` holders at once, the free places handed to waiters in
// the order they came, each waiting no longer than its own limit (a plain
// semaphore lets a latecomer overtake one that has waited all along).
// Thread-safe.
class FairTimedSemaphore {
 public:
  explicit FairTimedSemaphore(std::size_t holders) : free_(holders) {}

  // True when the caller now holds a place; false after `limit`.
  bool try_acquire_for(std::chrono::milliseconds limit);
  void release();

 private:
  std::mutex mutex_;
  std::condition_variable turn_changed_;
  std::deque<std::uint64_t> waiting_;  // tickets, oldest first
  std::uint64_t next_ticket_ = 0;
  std::size_t free_;
};

}  // namespace dravik::core::concurrency
