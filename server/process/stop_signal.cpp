/*
 * Changes are made under the mutex and then announced to all waiters, who compare version numbers
 * instead of values, so sending the same value twice still counts as news.
 */
#include "server/process/stop_signal.hpp"

namespace dravik::server::process {

void StopSignal::send(bool value) {
  {
    std::lock_guard lock(mutex_);
    current_.value = value;
    ++current_.version;
  }
  changed_.notify_all();
}

void StopSignal::close() {
  {
    std::lock_guard lock(mutex_);
    current_.closed = true;
  }
  changed_.notify_all();
}

StopSignal::Observation StopSignal::observe() const {
  std::lock_guard lock(mutex_);
  return current_;
}

StopSignal::Observation StopSignal::wait_newer_than(std::uint64_t seen_version, Clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  // With seen_version 3 and the version already 4 this returns at once, so a send between observe
  // and this call is not missed.
  changed_.wait_until(lock, deadline, [&] { return current_.closed || current_.version > seen_version; });
  return current_;
}

}  // namespace dravik::server::process
