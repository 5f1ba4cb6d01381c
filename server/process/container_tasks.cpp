/*
 * Runs the log, exit and input work of a server living in a container. Lines from the driver's
 * reader pass through a ContainerLogQueue to forward_container_log_lines, which gives them to the
 * console and then lowers open_pumps. watch_container_exit polls the driver until the run is over,
 * waits for that count to reach zero, and then records the end in the shared state. The tasks meet
 * through the shared mutex and its condition variable, while write_to_container uses a separate
 * lock to take writers in turn.
 */
#include "server/process/container_tasks.hpp"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <utility>

#include "core/log/logging.hpp"
#include "server/process/log_target.hpp"
#include "server/process/stdin_writer.hpp"

namespace dravik::server::process {
namespace {

using Clock = std::chrono::steady_clock;

// Shared by every copy of one sink; the last copy going closes the sender.
class LogSender {
 public:
  explicit LogSender(std::shared_ptr<ContainerLogQueue> queue) : queue_(std::move(queue)) {}
  // The reader has no explicit close to call: destroying its last sink is what lets the forwarder
  // see the end of the lines.
  ~LogSender() { queue_->close_sender(); }
  LogSender(const LogSender&) = delete;
  LogSender& operator=(const LogSender&) = delete;

  bool send(std::string line) { return queue_->push(std::move(line)); }

 private:
  std::shared_ptr<ContainerLogQueue> queue_;
};

// Whole seconds are shown as such: 30000 gives "30s", while 1500 gives "1500ms".
std::string describe_span(std::chrono::milliseconds span) {
  if (span.count() % 1000 == 0) return fmt::format("{}s", span.count() / 1000);
  return fmt::format("{}ms", span.count());
}

// Waits one watch interval, or less when a stop has just seen the container end.
void wait_next_look(SharedProcessState& shared, const ProcessTimings& timings) {
  std::unique_lock lock(shared.mutex);
  shared.changed.wait_for(lock, timings.container_watch_interval, [&] { return shared.state.container_exit_seen; });
  // Cleared once used, so that the next look waits a full interval again. A flag set before the
  // wait began is not lost, since the condition is tested first.
  shared.state.container_exit_seen = false;
}

// Takes shared.mutex itself, so it must not be called with that lock held.
bool run_still_counted(SharedProcessState& shared) {
  std::lock_guard lock(shared.mutex);
  return shared.state.running;
}

// The container's exit code once it no longer runs; -1 when it is gone or
// the engine could not tell.
int wait_container_end(SharedProcessState& shared, ExecutionDriver& driver, const std::string& instance_id,
                       const ProcessTimings& timings) {
  auto last_answer = Clock::now();
  for (;;) {
    wait_next_look(shared, timings);
    auto inspected = driver.inspect(instance_id);
    if (!inspected) {
      // Failures count from the last answer, not from the first look, so one successful inspection
      // starts the limit afresh. The retry goes through the interval wait again.
      if (Clock::now() - last_answer < timings.inspect_retry_limit) continue;
      core::log::logger(kLogTarget)
          ->warn("Could not inspect the container of instance {} for {} ({}); counting its server as stopped",
                 instance_id, describe_span(timings.inspect_retry_limit), inspected.error());
      return -1;
    }
    last_answer = Clock::now();
    if (!*inspected) {
      core::log::logger(kLogTarget)->warn("The container of instance {} is gone", instance_id);
      return -1;
    }
    if (!(*inspected)->running) return (*inspected)->exit_code;
    // A stop that gave up on the container has cleared the run already.
    if (!run_still_counted(shared)) return -1;
  }
}

}  // namespace

ContainerLogSink container_log_sink(std::shared_ptr<ContainerLogQueue> queue) {
  auto sender = std::make_shared<LogSender>(std::move(queue));
  return [sender](std::string line) { return sender->send(std::move(line)); };
}

void forward_container_log_lines(const std::shared_ptr<RunContext>& run,
                                 const std::shared_ptr<ContainerLogQueue>& queue, const ProcessTimings& timings) {
  std::optional<Clock::time_point> drain_until;
  std::string line;
  for (;;) {
    // Before a drain deadline is set, each wait lasts at most output_drain, so an idle queue leads
    // back to the ended() check below.
    const auto take = queue->take_until(drain_until.value_or(Clock::now() + timings.output_drain), line);
    if (take == ContainerLogQueue::Take::line) {
      run->console->push_line(std::move(line));
      continue;
    }
    // The first timeout after the run's end only sets the deadline; a timeout with the deadline
    // set finishes the loop.
    if (take == ContainerLogQueue::Take::closed || drain_until) break;
    if (run->ended()) drain_until = Clock::now() + timings.output_drain;
  }
  // Releases a reader still blocked in push, whose sink then returns false.
  queue->close_receiver();
  {
    std::lock_guard lock(run->shared->mutex);
    --run->open_pumps;
  }
  run->shared->changed.notify_all();
}

void watch_container_exit(const std::shared_ptr<RunContext>& run, const std::shared_ptr<ExecutionDriver>& driver,
                          const std::string& instance_id, const ProcessTimings& timings) {
  auto& shared = *run->shared;
  const int code = wait_container_end(shared, *driver, instance_id, timings);
  bool stop_requested = false;
  {
    std::unique_lock lock(shared.mutex);
    run->child_ended = true;
    shared.changed.notify_all();
    // The server's last words come before the closing line.
    shared.changed.wait_for(lock, timings.output_drain, [&] { return run->open_pumps == 0; });
    // Copied while the lock is held, so the console calls below can run without it.
    stop_requested = shared.state.stop_requested;
  }
  run->console->players().reset();
  run->console->tps().reset();
  if (stop_requested) {
    run->console->push_line(std::string(kContainerStoppedLine));
  } else {
    run->console->push_line(std::string(kContainerExitedLine));
    core::log::logger(kLogTarget)->warn("Minecraft server exited with code {}", code);
  }
  {
    // The exit code and the cleared running flag change under one lock, after the closing line was
    // pushed. Whoever is woken by this change finds both the code and that line in place.
    std::lock_guard lock(shared.mutex);
    shared.state.exit_code = code;
    shared.state.running = false;
    shared.state.container_exit_seen = false;
  }
  shared.changed.notify_all();
}

std::expected<void, ProcessError> write_to_container(SharedProcessState& shared, ExecutionDriver& driver,
                                                     const std::string& instance_id, std::string_view command,
                                                     std::chrono::milliseconds turn_wait) {
  // Held until the function returns, so no other writer using this lock comes between the checks
  // and the attach. Locking is deferred to let the wait be limited by turn_wait.
  std::unique_lock turn(shared.stdin_turn, std::defer_lock);
  if (!turn.try_lock_for(turn_wait)) return std::unexpected(ProcessError::message(std::string(kConsoleBusy)));
  // Checked after the turn is won, because the run may have ended during the wait.
  if (!run_still_counted(shared)) return std::unexpected(ProcessError::not_running());
  // The engine is asked as well, since the recorded state can lag behind the container by a watch
  // interval.
  auto alive = driver.is_running(instance_id);
  if (!alive) return std::unexpected(ProcessError::io_message(std::move(alive.error())));
  if (!*alive) return std::unexpected(ProcessError::not_running());
  auto attached = driver.attach(instance_id, command);
  if (!attached) return std::unexpected(ProcessError::io_message(std::move(attached.error())));
  return {};
}

}  // namespace dravik::server::process
