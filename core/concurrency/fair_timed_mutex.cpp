/*
 * Grants the lock in order of arrival: each caller queues a ticket and waits until the lock is
 * free and its ticket is first, or its time runs out.
 */
#include "core/concurrency/fair_timed_mutex.hpp"

#include <algorithm>

namespace dravik::core::concurrency {

bool FairTimedMutex::try_lock_for(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  waiting_.push_back(ticket);
  const bool my_turn =
      turn_changed_.wait_until(lock, deadline, [&] { return !held_ && waiting_.front() == ticket; });
  if (!my_turn) {
    // Leaving may make the next waiter first in line.
    waiting_.erase(std::ranges::find(waiting_, ticket));
    lock.unlock();
    turn_changed_.notify_all();
    return false;
  }
  waiting_.pop_front();
  held_ = true;
  return true;
}

void FairTimedMutex::unlock() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  // Wakes all, because only the first ticket's holder can proceed and notify_one might pick
  // another.
  turn_changed_.notify_all();
}

}  // namespace dravik::core::concurrency
