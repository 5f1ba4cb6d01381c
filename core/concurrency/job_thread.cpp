#include "core/concurrency/job_thread.hpp"

#include <algorithm>

namespace dravik::core::concurrency {

void JobThread::queue(std::string key, Job job) {
  std::lock_guard hold(mutex_);
  if (stopped_) return;
  if (std::ranges::find(queue_, key, &std::pair<std::string, Job>::first) == queue_.end()) {
    queue_.emplace_back(std::move(key), std::move(job));
  }
  if (!thread_.joinable()) {
    thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
  }
  wake_.notify_one();
}

void JobThread::stop() {
  std::jthread ending;
  {
    std::lock_guard hold(mutex_);
    stopped_ = true;
    queue_.clear();
    ending = std::move(thread_);
  }
  // Joined outside the lock: the thread takes it to find its next job.
  if (ending.joinable()) {
    ending.request_stop();
    ending.join();
  }
}

void JobThread::run(std::stop_token stop) {
  for (;;) {
    Job next;
    {
      std::unique_lock hold(mutex_);
      if (!wake_.wait(hold, stop, [this] { return !queue_.empty(); })) return;
      next = std::move(queue_.front().second);
      queue_.pop_front();
    }
    next(stop);
  }
}

}  // namespace dravik::core::concurrency
