/*
 * Watches one child process through its pidfd, passes a stop request on as a signal, and records
 * the end in the shared state. The order at the end matters: reap, announce `child_ended`, let the
 * output pumps finish, write the closing line, and only then clear `running`, which stops wait
 * for.
 */
#include "server/process/process_supervisor.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>

#include "core/log/logging.hpp"
#include "server/process/log_target.hpp"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace dravik::server::process {
namespace {

// Signalling through the pidfd cannot hit another process that was given the same pid. The result
// is ignored, as a child that has already exited needs no signal.
void send_kill(const SupervisedChild& child, int signal = SIGKILL) {
  ::syscall(SYS_pidfd_send_signal, child.pidfd.get(), signal, nullptr, 0);
}

}  // namespace

int reap_child(const SupervisedChild& child) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child.pidfd.get()), &info, WEXITED) == 0) break;
    if (errno == EINTR) continue;
    // Kernels without waitid on a pidfd: the pid is still ours alone.
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0) {
      if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // An exit with status 3 gives 3; a death by SIGKILL gives -1, not the signal number.
  return info.si_code == CLD_EXITED ? info.si_status : -1;
}

namespace {

bool stop_fired(const StopSignal& signal, std::uint64_t seen_version) {
  const auto now = signal.observe();
  return now.closed || now.version > seen_version;
}

}  // namespace

int kill_and_reap(const SupervisedChild& child) {
  send_kill(child);
  return reap_child(child);
}

void supervise_process(const std::shared_ptr<RunContext>& run, SupervisedChild child,
                       const std::shared_ptr<StopSignal>& signal, std::uint64_t seen_version,
                       const ProcessTimings& timings, int kill_signal) {
  bool killed = false;
  for (;;) {
    pollfd watch{child.pidfd.get(), POLLIN, 0};
    // A pidfd turns readable when its process exits. A timeout or an interrupted call falls
    // through to the stop check; another error leaves the loop, and the reaping below does the
    // waiting.
    const int ready = ::poll(&watch, 1, static_cast<int>(timings.supervisor_poll.count()));
    if (ready > 0 || (ready < 0 && errno != EINTR)) break;
    // The signal is sent once; later rounds only wait for the child to end.
    if (!killed && stop_fired(*signal, seen_version)) {
      send_kill(child, kill_signal);
      killed = true;
    }
  }
  const int code = reap_child(child);

  auto& shared = *run->shared;
  {
    // The wait releases the mutex, so pumps can lower `open_pumps`; one that stays open delays the
    // end by `output_drain` at most.
    std::unique_lock lock(shared.mutex);
    run->child_ended = true;
    shared.changed.notify_all();
    // The server's last words come before the closing line.
    shared.changed.wait_for(lock, timings.output_drain, [&] { return run->open_pumps == 0; });
  }
  bool stop_requested = false;
  {
    std::lock_guard lock(shared.mutex);
    stop_requested = shared.state.stop_requested;
  }
  run->console->players().reset();
  run->console->tps().reset();
  if (stop_requested) {
    run->console->push_line(fmt::format(fmt::runtime(kStoppedLine), code));
  } else {
    run->console->push_line(fmt::format(fmt::runtime(kExitedLine), code));
    core::log::logger(kLogTarget)->warn("Minecraft server exited with code {}", code);
  }
  {
    // Code and flag change under one lock, so whoever sees `running` false also finds this run's
    // exit code.
    std::lock_guard lock(shared.mutex);
    shared.state.exit_code = code;
    shared.state.running = false;
    shared.state.stdin_pipe.reset();
  }
  shared.changed.notify_all();
}

}  // namespace dravik::server::process
