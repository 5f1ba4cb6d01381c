#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace dravik::server::runtime {

// Runs `tick` at once and then every `period` until stopped. Ticks never
// overlap: the next wait starts when a tick has returned. `tick` runs on the
// executor, so it must hand anything slow to a worker pool itself.
class PeriodicTask {
 public:
  static std::shared_ptr<PeriodicTask> spawn(const boost::asio::any_io_executor& executor,
                                             std::chrono::milliseconds period, std::function<void()> tick);
  ~PeriodicTask();
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  // No tick starts after this returns (one already running finishes).
  void stop();

  struct State;

 private:
  explicit PeriodicTask(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace dravik::server::runtime
