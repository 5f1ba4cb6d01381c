#pragma once

#include <csignal>
#include <cstdint>
#include <memory>

#include "core/fs/confined_path.hpp"
#include "server/process/process_timings.hpp"
#include "server/process/run_tasks.hpp"
#include "server/process/stop_signal.hpp"

namespace dravik::server::process {

inline constexpr std::string_view kStoppedLine = "[wrapper] Minecraft server stopped (exit code {})";
inline constexpr std::string_view kExitedLine = "[wrapper] Minecraft server exited unexpectedly with code {}";

struct SupervisedChild {
  int pid = -1;
  core::fs::OwnedFd pidfd;
};

// Waits for the child to end, killing it (with `kill_signal`) when the stop
// signal moves past `seen_version` or closes (the manager went away); then
// records the end:
// exit code (-1 after a signal), running cleared, trackers reset, and the
// closing console line once the output has drained.
void supervise_process(const std::shared_ptr<RunContext>& run, SupervisedChild child,
                       const std::shared_ptr<StopSignal>& signal, std::uint64_t seen_version,
                       const ProcessTimings& timings, int kill_signal = SIGKILL);

// Blocks until the child is reaped (only this child: through its pidfd);
// its exit code, or -1 after a signal.
int reap_child(const SupervisedChild& child);

// SIGKILL through the pidfd, then reaps; for a child nobody supervises yet.
int kill_and_reap(const SupervisedChild& child);

}  // namespace dravik::server::process
