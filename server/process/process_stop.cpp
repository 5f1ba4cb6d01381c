#include "server/process/process_stop.hpp"

#include <fmt/format.h>

#include <mutex>
#include <string>

#include "core/log/logging.hpp"
#include "server/process/log_target.hpp"
#include "server/process/stdin_writer.hpp"

namespace dravik::server::process {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kStopCommand = "stop\n";

// Holds the manager's `stopping` flag for the length of one stop.
class StopClaim {
 public:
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

bool wait_stopped(SharedProcessState& shared, Clock::duration within) {
  std::unique_lock lock(shared.mutex);
  return shared.changed.wait_for(lock, within, [&] { return !shared.state.running; });
}

ProcessError still_alive(int pid) {
  return ProcessError::message(fmt::format("The server process {} is still running after a forced kill.", pid));
}

}  // namespace

std::expected<void, ProcessError> stop_process(ProcessManager& manager, const ProcessTimings& timings) {
  auto& shared = *manager.state();
  const auto graceful = timings.stop_poll_interval * timings.stop_poll_count;
  const auto after_kill = timings.stop_poll_interval * timings.kill_poll_count;
  int pid = -1;
  {
    std::unique_lock lock(shared.mutex);
    if (shared.state.starting) {
      shared.state.start_cancelled = true;
      shared.changed.wait_until(lock, Clock::now() + timings.stop_waits_for_start,
                                [&] { return !shared.state.starting; });
    }
    if (shared.state.stopping) {
      shared.changed.wait_until(lock, Clock::now() + graceful + after_kill + timings.stop_poll_interval,
                                [&] { return !shared.state.stopping; });
      if (shared.state.running) return std::unexpected(still_alive(shared.state.pid));
      return {};
    }
    if (!shared.state.running) return {};
    shared.state.stopping = true;
    shared.state.stop_requested = true;
    pid = shared.state.pid;
  }
  StopClaim claim(shared);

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
  if (command.find_first_of("\r\n") != std::string_view::npos) {
    return std::unexpected(ProcessError::message(std::string(kOneCommandPerLine)));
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
