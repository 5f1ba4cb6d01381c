#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "server/process/process_state.hpp"
#include "server/process/server_console.hpp"

namespace dravik::server::process {

// What the tasks of one run share. Fields below are guarded by
// shared->mutex; changes are announced on shared->changed.
struct RunContext {
  std::shared_ptr<SharedProcessState> shared;
  std::shared_ptr<ServerConsole> console;
  bool child_ended = false;  // set by the supervisor (or exit watcher) once the server ended
  int open_pumps = 0;        // output pumps (or the container log forwarder) still reading

  // Waits until the server has ended or `deadline` passed; true when ended.
  bool wait_ended_until(std::chrono::steady_clock::time_point deadline);
  bool ended();
};

// Runs `body` on a thread of its own, counted in the state's live_tasks
// until it returns. The tasks of a run end by themselves; nothing joins them.
// False (logged) when no thread could be made.
bool spawn_run_task(const std::shared_ptr<SharedProcessState>& shared, const char* name, std::function<void()> body);

// Waits until no task of any run of this state is left, or `deadline`.
bool wait_for_run_tasks(SharedProcessState& shared, std::chrono::steady_clock::time_point deadline);

}  // namespace dravik::server::process
