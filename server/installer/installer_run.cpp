/*
 * Runs one installer command to its end and turns the way it ended into an exit code or a
 * sentence. The calling thread waits for the child while two threads log its output, and an atomic
 * flag tells them when the child is gone. The child is reaped before the flag is set, and both
 * threads are joined before the result is returned.
 */
#include "server/installer/installer_run.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <poll.h>

#include <atomic>
#include <thread>

#include "core/log/logging.hpp"
#include "server/installer/log_target.hpp"
#include "server/process/allowed_environment.hpp"
#include "server/process/child_spawn.hpp"
#include "server/process/output_lines.hpp"
#include "server/process/process_supervisor.hpp"

namespace dravik::server::installer {
namespace {

using Clock = std::chrono::steady_clock;

enum class Ending { exited, timed_out, cancelled };

// Waits for the child's pidfd to turn readable (it ended), the limit or a cancel.
Ending wait_child(const process::SupervisedChild& child, const InstallerRun& run) {
  const auto deadline = Clock::now() + run.limit;
  while (true) {
    // Asked before the limit is checked, so a cancel wins when both hold.
    if (run.cancelled && run.cancelled()) return Ending::cancelled;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Ending::timed_out;
    pollfd watch{child.pidfd.get(), POLLIN, 0};
    // With 20 ms left and a poll of 50 ms this waits 20 ms, so the limit is not overshot. A wait
    // that runs out or is broken by a signal goes round again.
    const int ready = ::poll(&watch, 1, static_cast<int>(std::min(left, run.poll).count()));
    if (ready > 0 || (ready < 0 && errno != EINTR)) return Ending::exited;
  }
}

}  // namespace

std::expected<int, std::string> run_installer_process(const InstallerRun& run) {
  const auto log = core::log::logger(kLogTarget);
  log->info("Executing command: {}", fmt::join(run.command, " "));
  process::SpawnRequest request;
  request.program = run.command.front();
  request.args.assign(run.command.begin() + 1, run.command.end());
  request.working_dir = run.working_dir;
  request.environment = process::copy_allowed_environment(process::current_environment());
  auto spawned = process::spawn_child(request);
  if (!spawned) return std::unexpected(spawned.error().message());
  spawned->stdin_pipe = {};  // the installer reads end of input at once

  // Lives on this stack and is read by both threads, so they must be joined before the function
  // returns.
  std::atomic<bool> ended = false;
  const auto sink = [log](std::string line) { log->info("[Installer Output] {}", line); };
  const auto drain_only = [&ended] { return ended.load(); };
  // Both pipes are read while the wait goes on: an installer that filled an unread pipe would
  // block and run into its limit.
  std::thread out([&] { process::pump_output_lines(spawned->stdout_pipe.get(), sink, drain_only, run.output_drain); });
  std::thread err([&] { process::pump_output_lines(spawned->stderr_pipe.get(), sink, drain_only, run.output_drain); });

  process::SupervisedChild child{spawned->pid, std::move(spawned->pidfd)};
  const Ending ending = wait_child(child, run);
  int code = -1;
  if (ending == Ending::exited) {
    code = process::reap_child(child);
  } else {
    if (ending == Ending::timed_out) {
      log->warn("Installer did not finish within {} — killing it",
                std::chrono::duration_cast<std::chrono::seconds>(run.limit).count());
    }
    process::kill_and_reap(child);
  }
  ended = true;
  out.join();
  err.join();
  // A timeout passes this line and returns the -1 that code started with.
  if (ending == Ending::cancelled) return std::unexpected(std::string(kInstallCancelled));
  return code;
}

}  // namespace dravik::server::installer
