/*
 * Stops a run and sends it console commands, working on state shared under one mutex and one
 * condition variable. A stop first settles with a start or another stop in progress, then claims
 * the run by setting `stopping` under that mutex. A plain process gets the stop command on its
 * stdin and, if it stays up, the stop signal is raised. A container goes through the driver
 * instead, and what an inspection reports decides the outcome.
 */
#include "server/process/process_stop.hpp"

#include <fmt/format.h>

#include <mutex>
#include <string>
#include <thread>

#include "core/log/logging.hpp"
#include "server/process/container_tasks.hpp"
#include "server/process/log_target.hpp"
#include "server/process/process_start.hpp"
#include "server/process/stdin_writer.hpp"

namespace dravik::server::process {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kStopCommand = "stop\n";

// Holds the manager's `stopping` flag for the length of one stop.
class StopClaim {
 public:
  // Does not set the flag: the caller has already done so under the mutex, in the same step that
  // checked it was free.
  explicit StopClaim(SharedProcessState& shared) : shared_(shared) {}
  ~StopClaim() {
    {
      std::lock_guard lock(shared_.mutex);
      shared_.state.stopping = false;
    }
    shared_.changed.notify_all();
  }
  StopClaim(const StopClaim&) = delete;
  StopClaim& operator=(const StopClaim&) = delete;

 private:
  SharedProcessState& shared_;
};

// True at once when nothing runs, since the condition is tested before the first wait; false when
// `within` passes with `running` still set.
bool wait_stopped(SharedProcessState& shared, Clock::duration within) {
  std::unique_lock lock(shared.mutex);
  return shared.changed.wait_for(lock, within, [&] { return !shared.state.running; });
}

ProcessError still_alive(int pid) {
  return ProcessError::message(fmt::format("The server process {} is still running after a forced kill.", pid));
}

ProcessError container_still_alive(const std::string& instance_id) {
  return ProcessError::message(
      fmt::format("The server container of instance {} is still running after a forced kill.", instance_id));
}

ProcessError still_alive(const ProcessManager& manager, int pid) {
  return manager.driver() ? container_still_alive(manager.settings().instance_id) : still_alive(pid);
}

// Whether the engine says the container still runs; a container that is
// gone runs no more.
std::expected<bool, std::string> container_runs(ExecutionDriver& driver, const std::string& instance_id) {
  auto inspected = driver.inspect(instance_id);
  if (!inspected) return std::unexpected(std::move(inspected.error()));
  return inspected->has_value() && (*inspected)->running;
}

// The engine may report a killed container running for a moment: looks
// again for up to kill_poll_count checks, the last answer counting.
std::expected<bool, std::string> container_runs_after_kill(ExecutionDriver& driver, const std::string& instance_id,
                                                           const ProcessTimings& timings) {
  auto runs = container_runs(driver, instance_id);
  // Both a failed inspection and a "still running" answer lead to another look, so a brief engine
  // error is forgotten once a later look succeeds. With the defaults this is up to 50 looks 100 ms
  // apart, about 5 s plus the time of the inspections.
  for (int look = 0; look < timings.kill_poll_count && !(runs && !*runs); ++look) {
    std::this_thread::sleep_for(timings.stop_poll_interval);
    runs = container_runs(driver, instance_id);
  }
  return runs;
}

// The engine stops the container (killing it after the grace period); a
// container the engine still reports running is killed once more. Done only
// once an inspection confirms the end; the exit watcher then records it.
std::expected<void, ProcessError> stop_container(ProcessManager& manager, const ProcessTimings& timings) {
  auto& shared = *manager.state();
  auto& driver = *manager.driver();
  const std::string& id = manager.settings().instance_id;
  manager.console()->push_line(std::string(kContainerStoppingLine));
  // A failed stop call is only logged, because the inspection below settles whether the container
  // ended.
  if (auto stopped = driver.stop(id, kContainerStopGraceSeconds); !stopped) {
    core::log::logger(kLogTarget)->warn("{}", stopped.error());
  }
  auto runs = container_runs(driver, id);
  // An unknown state is looked at again but not killed; the kill is kept for a container known to
  // run.
  if (!runs || *runs) {
    if (runs) {
      if (auto killed = driver.kill(id); !killed) core::log::logger(kLogTarget)->warn("{}", killed.error());
    }
    runs = container_runs_after_kill(driver, id, timings);
  }
  if (!runs) {
    return std::unexpected(ProcessError::message(
        fmt::format("Could not confirm that the server container stopped: {}", runs.error())));
  }
  if (*runs) return std::unexpected(container_still_alive(id));

  {
    std::lock_guard lock(shared.mutex);
    shared.state.container_exit_seen = true;
  }
  shared.changed.notify_all();
  // With the defaults 2 s + 2 * 2 s = 6 s: one watch interval plus room for the output to drain
  // twice.
  const auto watcher_records = timings.container_watch_interval + 2 * timings.output_drain;
  if (wait_stopped(shared, watcher_records)) return {};
  // No watcher is left to record the end: the stop does.
  {
    std::lock_guard lock(shared.mutex);
    shared.state.running = false;
  }
  shared.changed.notify_all();
  manager.console()->players().reset();
  manager.console()->tps().reset();
  return {};
}

}  // namespace

std::expected<void, ProcessError> stop_process(ProcessManager& manager, const ProcessTimings& timings) {
  auto& shared = *manager.state();
  // With the defaults 100 ms * 150 = 15 s for a graceful end, then 100 ms * 50 = 5 s after the
  // kill.
  const auto graceful = timings.stop_poll_interval * timings.stop_poll_count;
  const auto after_kill = timings.stop_poll_interval * timings.kill_poll_count;
  int pid = -1;
  {
    std::unique_lock lock(shared.mutex);
    if (shared.state.starting) {
      // The wait releases the mutex, so the start can see the cancellation and clear `starting`.
      // If it takes too long, the stop goes on with whatever the state says then.
      shared.state.start_cancelled = true;
      shared.changed.wait_until(lock, Clock::now() + timings.stop_waits_for_start,
                                [&] { return !shared.state.starting; });
    }
    if (shared.state.stopping) {
      const auto container_extra =
          manager.driver() ? timings.container_watch_interval + 2 * timings.output_drain : Clock::duration::zero();
      // Outlasts the first stop's own waits: 15 + 5 + 0.1 = 20.1 s by default, and 6 s more for a
      // container.
      shared.changed.wait_until(lock, Clock::now() + graceful + after_kill + timings.stop_poll_interval + container_extra,
                                [&] { return !shared.state.stopping; });
      // Judged by whether the server still runs, not by the first stop's return value, which is
      // not passed on.
      if (shared.state.running) return std::unexpected(still_alive(manager, shared.state.pid));
      return {};
    }
    if (!shared.state.running) return {};
    // Checked and set under one lock, so two stops cannot both claim the run. `stop_requested`
    // makes the supervisor report a stop, not an unexpected exit.
    shared.state.stopping = true;
    shared.state.stop_requested = true;
    pid = shared.state.pid;
  }
  // Made only after the block above has let go of the mutex, which the destructor locks again;
  // inside that block it would deadlock. From here on each return clears `stopping` and wakes
  // waiting stops.
  StopClaim claim(shared);
  if (manager.driver()) return stop_container(manager, timings);

  // The write's result is ignored: if the command does not get through, the graceful wait runs out
  // and the forced kill follows.
  manager.console()->push_line(std::string(kStoppingLine));
  (void)write_to_server(shared, kStopCommand, timings.command_turn_wait, timings.stdin_write_timeout);
  if (wait_stopped(shared, graceful)) return {};

  core::log::logger(kLogTarget)->warn("Server did not stop gracefully, force killing");
  manager.stop_signal()->send(true);
  if (wait_stopped(shared, after_kill)) return {};
  return std::unexpected(still_alive(pid));
}

std::expected<void, ProcessError> send_command(ProcessManager& manager, std::string_view command,
                                               const ProcessTimings& timings) {
  // A line break inside the command would reach the console as a second command, so it is refused
  // before either path is taken.
  if (command.find_first_of("\r\n") != std::string_view::npos) {
    return std::unexpected(ProcessError::message(std::string(kOneCommandPerLine)));
  }
  if (manager.driver()) {
    return write_to_container(*manager.state(), *manager.driver(), manager.settings().instance_id, command,
                              timings.command_turn_wait);
  }
  std::string line(command);
  line += '\n';
  auto written = write_to_server(*manager.state(), line, timings.command_turn_wait, timings.stdin_write_timeout);
  if (!written) return written;
  core::log::logger(kLogTarget)->debug("Sent command: {}", command);
  return {};
}

std::int32_t process_exit_code(const ProcessManager& manager) { return manager.exit_code(); }

}  // namespace dravik::server::process
