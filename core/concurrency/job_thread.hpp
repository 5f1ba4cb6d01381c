#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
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

  // How long stop() waits unless told otherwise.
  static constexpr std::chrono::seconds kStopWait{5};

  JobThread() = default;
  ~JobThread() { stop(); }

  JobThread(const JobThread&) = delete;
  JobThread& operator=(const JobThread&) = delete;

  // Queues `job` unless a job of the same key waits already. Does nothing
  // once stopped.
  void queue(std::string key, Job job);

  // Asks the running job to stop and drops the queue; what is left waits for
  // a later run. Waits up to `limit` for the thread to end and answers
  // whether it did. A job that does not end in time (caught in a call to a
  // file system that stopped answering, say) is left to end on its own: its
  // thread shares nothing with this object but what it keeps alive itself.
  // Idempotent.
  bool stop(std::chrono::milliseconds limit = kStopWait);

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::condition_variable ended_signal;
    std::deque<std::pair<std::string, Job>> queue;
    bool stopped = false;
    bool ended = false;
  };

  static void run(const std::shared_ptr<Shared>& shared, std::stop_token stop);

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::stop_source stop_source_;
  std::thread thread_;  // touched only under shared_->mutex
};

}  // namespace dravik::core::concurrency
