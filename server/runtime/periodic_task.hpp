#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace dravik::server::runtime {

// Runs `tick` repeatedly until stopped. Ticks never overlap: the pause before
// the next one starts when a tick has ended, so a long pass pushes the next
// one back rather than crowding it. Ticks run on the executor (a strand of
// it), so anything slow goes to a worker pool.
class PeriodicTask {
 public:
  using Tick = std::function<void()>;
  using AwaitableTick = std::function<boost::asio::awaitable<void>()>;

  // `tick` at once, then every `period`.
  static std::shared_ptr<PeriodicTask> spawn(const boost::asio::any_io_executor& executor,
                                             std::chrono::milliseconds period, Tick tick);
  // `tick` after `first_delay`, then `period` after each tick has finished.
  // A tick that throws is logged and the loop goes on.
  static std::shared_ptr<PeriodicTask> spawn(const boost::asio::any_io_executor& executor,
                                             std::chrono::milliseconds first_delay, std::chrono::milliseconds period,
                                             AwaitableTick tick);
  ~PeriodicTask();
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  // No tick starts after this returns (one already running finishes).
  void stop();
  bool stopped() const;

  struct State;

 private:
  explicit PeriodicTask(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace dravik::server::runtime
