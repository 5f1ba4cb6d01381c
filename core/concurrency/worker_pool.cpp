/*
 * Passes tasks from callers to worker threads through one bounded queue guarded by mutex_.
 * enqueue() waits on room_ready_ and signals work_ready_; run_worker() does the reverse.
 * shutdown() sets stopping_, wakes both sides and joins, and workers leave only once the queue is
 * empty, so accepted tasks still run.
 */
#include "core/concurrency/worker_pool.hpp"

#include <algorithm>

namespace dravik::core::concurrency {

std::string_view describe(PoolError error) {
  switch (error) {
    case PoolError::QueueFull:
      return "The server is busy: too much background work is already waiting.";
    case PoolError::Stopped:
      return "The server is shutting down and takes no new background work.";
  }
  return "Unknown worker pool error.";
}

WorkerPool::WorkerPool(std::size_t thread_count, std::size_t queue_capacity)
    : WorkerPool(thread_count, queue_capacity, nullptr) {}

WorkerPool::WorkerPool(std::size_t thread_count, std::size_t queue_capacity, std::function<void()> on_start)
    : capacity_(std::max<std::size_t>(queue_capacity, 1)) {
  const std::size_t count = std::max<std::size_t>(thread_count, 1);
  workers_.reserve(count);
  // A constructor that throws gets no destructor call, and destroying a joinable std::thread
  // terminates the process, so threads already started are joined before the exception goes on.
  try {
    for (std::size_t i = 0; i < count; ++i) {
      workers_.emplace_back([this, on_start] {
        if (on_start) on_start();
        run_worker();
      });
    }
  } catch (...) {
    shutdown();
    throw;
  }
}

WorkerPool::~WorkerPool() { shutdown(); }

std::expected<void, PoolError> WorkerPool::enqueue(Task task,
                                                   std::optional<Clock::time_point> deadline) {
  {
    std::unique_lock lock(mutex_);
    const auto can_proceed = [this] { return stopping_ || queue_.size() < capacity_; };
    // stopping_ counts as able to proceed, so a caller waiting for room wakes at shutdown and gets
    // Stopped instead of sitting out its deadline.
    const bool has_room =
        can_proceed() || (deadline && room_ready_.wait_until(lock, *deadline, can_proceed));
    if (!has_room) {
      return std::unexpected(PoolError::QueueFull);
    }
    if (stopping_) {
      return std::unexpected(PoolError::Stopped);
    }
    queue_.push_back(std::move(task));
  }
  work_ready_.notify_one();
  return {};
}

void WorkerPool::run_worker() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) {
        return;  // stopping and drained
      }
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // The slot is free before the task runs: with one worker and a capacity of 2, one task can run
    // while two wait.
    room_ready_.notify_one();
    task();
  }
}

void WorkerPool::shutdown() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  room_ready_.notify_all();

  // Concurrent shutdown() calls take turns here; the later one finds no joinable thread left.
  std::lock_guard join_lock(join_mutex_);
  for (std::thread& worker : workers_) {
    if (worker.joinable()) {
      worker.join();
    }
  }
}

}  // namespace dravik::core::concurrency
