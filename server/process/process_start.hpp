#pragma once

#include <csignal>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "server/process/process_manager.hpp"
#include "server/process/process_state.hpp"
#include "server/process/process_timings.hpp"
#include "server/process/properties_locks.hpp"
#include "server/process/server_installer.hpp"

namespace dravik::server::process {

inline constexpr std::string_view kStillStopping = "The server is still stopping; try again in a moment.";
inline constexpr std::string_view kStartCancelled = "The start was cancelled because the server is being stopped.";
// The engine's grace period before it kills a container that was asked to stop.
inline constexpr std::uint32_t kContainerStopGraceSeconds = 15;

// What a start needs besides its manager.
struct ProcessServices {
  std::shared_ptr<ServerInstaller> installer;
  ProcessTimings timings;
  // Taken around the forced rewrite of server.properties; shared with the
  // registry's writers of the file (none: the rewrite takes no lock).
  std::shared_ptr<PropertiesLocks> properties_locks;
  // The forced kill of a stop; tests pick one a child can outlive.
  int kill_signal = SIGKILL;
};

// Installs the server software, mirrors the mods, forces the port and bind
// address in server.properties, refuses (naming the port) when another
// program holds the internal port on 127.0.0.1, and launches java in the
// server folder with its output pumped into the console, a supervisor and a
// tick poller; with an execution driver, starts the instance's container
// instead, its output followed into the console, a tick poller and an exit
// watcher.
// One start at a time per manager: a second one gets AlreadyRunning; a
// start that meets a stop waits for it (bounded); a stop during the start
// cancels it. Blocking (installation included): run it off the event loop.
std::expected<void, ProcessError> start_process(ProcessManager& manager, const ProcessServices& services);

}  // namespace dravik::server::process
