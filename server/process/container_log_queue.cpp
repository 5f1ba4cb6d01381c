/*
 * Passes lines between two threads through a bounded deque guarded by one mutex. A single
 * condition variable serves both directions, so each change wakes all waiters and each waiter
 * tests its own condition again.
 */
#include "server/process/container_log_queue.hpp"

#include <utility>

namespace dravik::server::process {

bool ContainerLogQueue::push(std::string line) {
  {
    std::unique_lock lock(mutex_);
    // A closed receiver also ends the wait, or a sender blocked on a full queue would never wake.
    changed_.wait(lock, [&] { return !receiver_open_ || lines_.size() < capacity_; });
    if (!receiver_open_) return false;
    lines_.push_back(std::move(line));
  }
  changed_.notify_all();
  return true;
}

void ContainerLogQueue::close_sender() {
  {
    std::lock_guard lock(mutex_);
    sender_open_ = false;
  }
  changed_.notify_all();
}

ContainerLogQueue::Take ContainerLogQueue::take_until(std::chrono::steady_clock::time_point deadline,
                                                      std::string& line) {
  {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_until(lock, deadline, [&] { return !lines_.empty() || !sender_open_; })) {
      return Take::timed_out;
    }
    // Reached with an empty queue only once the sender has closed, so lines queued before the
    // close are still delivered first.
    if (lines_.empty()) return Take::closed;
    line = std::move(lines_.front());
    lines_.pop_front();
  }
  changed_.notify_all();
  return Take::line;
}

void ContainerLogQueue::close_receiver() {
  {
    std::lock_guard lock(mutex_);
    receiver_open_ = false;
    lines_.clear();
  }
  changed_.notify_all();
}

}  // namespace dravik::server::process
