#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

namespace dravik::core::concurrency {

// Runs long jobs (the removal of trees of any size) one at a time, in the
// order asked, on one thread of its own that starts with the first job, so
// they hold up no start, request or shutdown. Each job gets a stop token
// and is expected to end soon once it is requested.
class JobThread {
 public:
  using Job = std::function<void(std::stop_token)>;

  JobThread() = default;
  ~JobThread() { stop(); }

  JobThread(const JobThread&) = delete;
  JobThread& operator=(const JobThread&) = delete;

  // Queues `job` unless a job of the same key waits already. Does nothing
  // once stopped.
  void queue(std::string key, Job job);

  // Asks the running job to stop and drops the queue; what is left waits for
  // a later run. Returns once the thread has ended. Idempotent.
  void stop();

 private:
  void run(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<std::pair<std::string, Job>> queue_;
  bool stopped_ = false;
  std::jthread thread_;
};

}  // namespace dravik::core::concurrency
