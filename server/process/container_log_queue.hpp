#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace dravik::server::process {

// The bounded queue between a container's log reader (the sender) and the
// run's log forwarder (the receiver). A full queue holds the reader back
// instead of growing; either side closing ends the other.
class ContainerLogQueue {
 public:
  static constexpr std::size_t kCapacity = 128;

  explicit ContainerLogQueue(std::size_t capacity = kCapacity) : capacity_(capacity) {}
  ContainerLogQueue(const ContainerLogQueue&) = delete;
  ContainerLogQueue& operator=(const ContainerLogQueue&) = delete;

  // Waits while the queue is full; false (the line dropped) once the
  // receiver has gone. The receiver always goes when its run is over, so
  // the wait ends with it.
  bool push(std::string line);
  // No more lines come.
  void close_sender();

  enum class Take { line, closed, timed_out };
  // The next line into `line`; `closed` once the sender has gone and every
  // line was taken; `timed_out` when nothing came before `deadline`.
  Take take_until(std::chrono::steady_clock::time_point deadline, std::string& line);
  // Lines still queued are dropped and the sender is told to stop.
  void close_receiver();

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> lines_;
  bool sender_open_ = true;
  bool receiver_open_ = true;
};

}  // namespace dravik::server::process
