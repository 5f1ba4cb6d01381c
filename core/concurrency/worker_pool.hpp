#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace dravik::core::concurrency {

enum class PoolError {
  QueueFull,  // every queue slot was taken (until the deadline, for submit_wait)
  Stopped,    // shutdown() has begun; no new work is taken
};

// One English sentence for the error.
std::string_view describe(PoolError error);

// A fixed set of threads for blocking work (disk, outgoing HTTP, child
// processes) with a bounded queue, so a burst of requests is refused instead of
// piling up without limit.
//
// shutdown() stops taking work, lets the workers finish everything already
// queued, and joins them; the destructor does the same. A task's exception is
// delivered through its future. shutdown() must not be called from a task of
// the same pool (it would wait for itself).
class WorkerPool {
 public:
  using Clock = std::chrono::steady_clock;

  // `thread_count` and `queue_capacity` are raised to at least 1. The queue
  // holds tasks not yet started; running tasks do not take a slot.
  // Throws std::system_error only when the system cannot start a thread.
  WorkerPool(std::size_t thread_count, std::size_t queue_capacity);
  // The same; each thread runs `on_start` first (a name, a priority).
  WorkerPool(std::size_t thread_count, std::size_t queue_capacity, std::function<void()> on_start);
  ~WorkerPool();

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  template <class F>
  using FutureOf = std::future<std::invoke_result_t<std::decay_t<F>&>>;

  // Queues `fn`, or refuses at once with QueueFull when the queue is full.
  template <class F>
  std::expected<FutureOf<F>, PoolError> submit(F&& fn) {
    return submit_until(std::forward<F>(fn), std::nullopt);
  }

  // Queues `fn`, waiting for a free slot at most until `deadline`.
  template <class F>
  std::expected<FutureOf<F>, PoolError> submit_wait(F&& fn, Clock::time_point deadline) {
    return submit_until(std::forward<F>(fn), deadline);
  }

  // Stops taking work, runs what is queued, joins the workers. Idempotent.
  void shutdown();

  std::size_t thread_count() const { return workers_.size(); }
  std::size_t queue_capacity() const { return capacity_; }

 private:
  using Task = std::move_only_function<void()>;

  template <class F>
  std::expected<FutureOf<F>, PoolError> submit_until(F&& fn,
                                                     std::optional<Clock::time_point> deadline) {
    using Result = std::invoke_result_t<std::decay_t<F>&>;
    std::packaged_task<Result()> packaged(std::forward<F>(fn));
    FutureOf<F> future = packaged.get_future();
    if (auto queued = enqueue(Task(std::move(packaged)), deadline); !queued) {
      return std::unexpected(queued.error());
    }
    return future;
  }

  // Without a deadline a full queue refuses at once.
  std::expected<void, PoolError> enqueue(Task task, std::optional<Clock::time_point> deadline);
  void run_worker();

  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable room_ready_;
  std::deque<Task> queue_;
  bool stopping_ = false;

  std::mutex join_mutex_;
  std::vector<std::thread> workers_;
};

}  // namespace dravik::core::concurrency
