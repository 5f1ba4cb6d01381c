/*
 * Hands keyed jobs to a single background thread. queue() fills the shared deque and starts the
 * thread on first use, run() takes jobs off the front, and stop() closes the queue and waits for
 * the thread's end signal. The Shared block is owned jointly by the object and the thread, so it
 * lasts until both have let go of it.
 */
#include "core/concurrency/job_thread.hpp"

#include <algorithm>

namespace dravik::core::concurrency {

void JobThread::queue(std::string key, Job job) {
  std::lock_guard hold(shared_->mutex);
  if (shared_->stopped) return;
  // A running job has already left the deque, so its key can be queued again while it runs.
  if (std::ranges::find(shared_->queue, key, &std::pair<std::string, Job>::first) == shared_->queue.end()) {
    shared_->queue.emplace_back(std::move(key), std::move(job));
  }
  if (!thread_.joinable()) {
    thread_ = std::thread([shared = shared_, stop = stop_source_.get_token()] {
      run(shared, stop);
      std::lock_guard ending(shared->mutex);
      shared->ended = true;
      shared->ended_signal.notify_all();
    });
  }
  shared_->wake.notify_one();
}

bool JobThread::stop(std::chrono::milliseconds limit) {
  std::thread ending;
  {
    std::lock_guard hold(shared_->mutex);
    shared_->stopped = true;
    shared_->queue.clear();
    ending = std::move(thread_);
  }
  if (!ending.joinable()) return true;
  stop_source_.request_stop();
  // std::thread has no timed join, so the wait is for the ended flag; once that is set, join() has
  // next to nothing left to wait for.
  std::unique_lock hold(shared_->mutex);
  const bool ended = shared_->ended_signal.wait_for(hold, limit, [this] { return shared_->ended; });
  hold.unlock();
  if (ended) {
    ending.join();
  } else {
    ending.detach();
  }
  return ended;
}

void JobThread::run(const std::shared_ptr<Shared>& shared, std::stop_token stop) {
  for (;;) {
    Job next;
    {
      std::unique_lock hold(shared->mutex);
      if (!shared->wake.wait(hold, stop, [&shared] { return !shared->queue.empty(); })) return;
      next = std::move(shared->queue.front().second);
      shared->queue.pop_front();
    }
    next(stop);
  }
}

}  // namespace dravik::core::concurrency
