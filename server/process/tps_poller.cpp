/*
 * Runs one polling loop for a server, with the way of writing the query passed in as a function.
 * After a first delay, each pass checks the tracker's demand window, measures the port latency,
 * opens the answer window and sends the query. Both pauses wait on the end of the run, so the loop
 * leaves as soon as the run is over.
 */
#include "server/process/tps_poller.hpp"

#include <functional>

#include "server/process/container_tasks.hpp"
#include "server/process/port_probe.hpp"
#include "server/process/stdin_writer.hpp"
#include "server/process/tps_tracker.hpp"

namespace dravik::server::process {
namespace {

// The poll loop of both kinds of run; `send` writes the query its own way
// and drops every error.
void poll_with(const std::shared_ptr<RunContext>& run, const TpsPollTarget& target, const ProcessTimings& timings,
               const std::function<void(const std::string&)>& send) {
  using Clock = std::chrono::steady_clock;
  if (run->wait_ended_until(Clock::now() + timings.tps_first_delay)) return;
  auto& tps = run->console->tps();
  const std::string command(tps_query_command(target.loader_type, target.minecraft_version));
  for (;;) {
    if (tps.demand_active()) {
      if (auto latency = probe_loopback_port(target.internal_port, timings.probe_timeout)) {
        tps.record_probe_latency(*latency);
      }
      // The window must be open before the query leaves, or a fast answer would be shown in the
      // console and not recorded.
      tps.note_query_sent(command);
      send(command);
    }
    // The pause follows the work, so passes lie tps_interval plus the time of probe and write
    // apart. Without demand the loop keeps turning and merely skips the query.
    if (run->wait_ended_until(Clock::now() + timings.tps_interval)) return;
  }
}

}  // namespace

void poll_tps(const std::shared_ptr<RunContext>& run, const TpsPollTarget& target, const ProcessTimings& timings) {
  // The newline ends the command on the pipe; the container variant below hands over the bare
  // command.
  poll_with(run, target, timings, [&](const std::string& command) {
    (void)write_to_server(*run->shared, command + "\n", std::chrono::milliseconds(0), timings.stdin_write_timeout);
  });
}

void poll_tps_container(const std::shared_ptr<RunContext>& run, const TpsPollTarget& target,
                        const std::shared_ptr<ExecutionDriver>& driver, const std::string& instance_id,
                        const ProcessTimings& timings) {
  poll_with(run, target, timings, [&](const std::string& command) {
    (void)write_to_container(*run->shared, *driver, instance_id, command, std::chrono::milliseconds(0));
  });
}

}  // namespace dravik::server::process
