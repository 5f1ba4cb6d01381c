#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "server/process/container_log_queue.hpp"
#include "server/process/execution_driver.hpp"
#include "server/process/process_state.hpp"
#include "server/process/process_timings.hpp"
#include "server/process/run_tasks.hpp"

namespace dravik::server::process {

inline constexpr std::string_view kContainerStoppedLine = "[wrapper] Minecraft server stopped";
inline constexpr std::string_view kContainerExitedLine = "[wrapper] Minecraft server container exited";

// The sink handed to the driver's log reader: each line goes into `queue`
// (waiting while it is full); the sender closes when the last copy of the
// sink is dropped.
ContainerLogSink container_log_sink(std::shared_ptr<ContainerLogQueue> queue);

// Hands every queued line to the console until the reader is done. Once the
// run has ended, lines still on their way get `timings.output_drain`; then
// the queue is closed so the reader stops too. Counted in run->open_pumps.
void forward_container_log_lines(const std::shared_ptr<RunContext>& run,
                                 const std::shared_ptr<ContainerLogQueue>& queue, const ProcessTimings& timings);

// Inspects the container every container_watch_interval (at once after a
// stop saw it end) until it is no longer running, is gone, or the engine
// failed every inspection for inspect_retry_limit; then records the end:
// the container's exit code (-1 when unknown), running cleared, trackers
// reset, and the closing line after the output has drained.
void watch_container_exit(const std::shared_ptr<RunContext>& run, const std::shared_ptr<ExecutionDriver>& driver,
                          const std::string& instance_id, const ProcessTimings& timings);

// Writes one command line to the container's console, one writer at a time
// (waiting up to `turn_wait`). NotRunning once the run is over or the
// container no longer runs: the engine would keep the bytes for its next run.
std::expected<void, ProcessError> write_to_container(SharedProcessState& shared, ExecutionDriver& driver,
                                                     const std::string& instance_id, std::string_view command,
                                                     std::chrono::milliseconds turn_wait);

}  // namespace dravik::server::process
