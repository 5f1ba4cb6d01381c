#include "server/process/tps_poller.hpp"

#include "server/process/port_probe.hpp"
#include "server/process/stdin_writer.hpp"
#include "server/process/tps_tracker.hpp"

namespace dravik::server::process {

void poll_tps(const std::shared_ptr<RunContext>& run, const TpsPollTarget& target, const ProcessTimings& timings) {
  using Clock = std::chrono::steady_clock;
  if (run->wait_ended_until(Clock::now() + timings.tps_first_delay)) return;
  auto& tps = run->console->tps();
  const std::string command(tps_query_command(target.loader_type, target.minecraft_version));
  for (;;) {
    if (tps.demand_active()) {
      if (auto latency = probe_loopback_port(target.internal_port, timings.probe_timeout)) {
        tps.record_probe_latency(*latency);
      }
      tps.note_query_sent(command);
      (void)write_to_server(*run->shared, command + "\n", std::chrono::milliseconds(0), timings.stdin_write_timeout);
    }
    if (run->wait_ended_until(Clock::now() + timings.tps_interval)) return;
  }
}

}  // namespace dravik::server::process
