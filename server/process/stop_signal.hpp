#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace dravik::server::process {

// A latest-value notification of one boolean: senders overwrite the value,
// waiters learn that something newer than what they saw was sent. Closing
// (the manager going away) wakes every waiter for good.
class StopSignal {
 public:
  using Clock = std::chrono::steady_clock;

  struct Observation {
    bool value = false;
    std::uint64_t version = 0;  // grows with every send
    bool closed = false;
  };

  void send(bool value);
  void close();
  Observation observe() const;
  // Returns once a send newer than `seen_version` happened, the signal was
  // closed, or `deadline` passed; then reports the latest state.
  Observation wait_newer_than(std::uint64_t seen_version, Clock::time_point deadline) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Observation current_;
};

}  // namespace dravik::server::process
