#include "core/concurrency/fair_timed_semaphore.hpp"

#include <algorithm>

namespace dravik::core::concurrency {

bool FairTimedSemaphore::try_acquire_for(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  waiting_.push_back(ticket);
  const bool my_turn =
      turn_changed_.wait_until(lock, deadline, [&] { return free_ > 0 && waiting_.front() == ticket; });
  if (!my_turn) {
    // Leaving may make the next waiter first in line.
    waiting_.erase(std::ranges::find(waiting_, ticket));
    lock.unlock();
    turn_changed_.notify_all();
    return false;
  }
  waiting_.pop_front();
  --free_;
  const bool more_free = free_ > 0 && !waiting_.empty();
  lock.unlock();
  // With places left, the next in line need not wait for a release.
  if (more_free) turn_changed_.notify_all();
  return true;
}

void FairTimedSemaphore::release() {
  {
    std::lock_guard lock(mutex_);
    ++free_;
  }
  turn_changed_.notify_all();
}

}  // namespace dravik::core::concurrency
