#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "server/process/process_manager.hpp"
#include "server/process/process_state.hpp"
#include "server/process/process_timings.hpp"

namespace dravik::server::process {

inline constexpr std::string_view kStoppingLine = "[wrapper] Stopping Minecraft server...";
inline constexpr std::string_view kContainerStoppingLine = "[wrapper] Stopping Minecraft server container...";
inline constexpr std::string_view kOneCommandPerLine =
    "A console command must be a single line (one command per line).";

// Stops the server: "stop" on its console, up to stop_poll_count checks,
// then a forced kill and up to kill_poll_count more. Succeeds only once the
// child has exited (or when nothing runs); a child that outlives the kill is
// an error naming its pid. A container is stopped by the engine (killed
// after 15 s), killed again while the engine still reports it running, and
// the stop succeeds only once an inspection confirms its end. A stop during a start cancels that start; a stop
// during another stop waits for that one's outcome. Blocking, bounded.
std::expected<void, ProcessError> stop_process(ProcessManager& manager, const ProcessTimings& timings = {});

// Writes one console command and "\n" to the running server (a container's
// through the driver), waiting its turn behind other writers. Commands
// holding CR or LF are refused; NotRunning once the run is over.
std::expected<void, ProcessError> send_command(ProcessManager& manager, std::string_view command,
                                               const ProcessTimings& timings = {});

// -1 before a run ends and after one ended by a signal (or whose container
// vanished); else its exit status (a container's as the engine reports it).
std::int32_t process_exit_code(const ProcessManager& manager);

}  // namespace dravik::server::process
