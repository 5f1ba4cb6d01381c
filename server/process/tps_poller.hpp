#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "server/process/execution_driver.hpp"
#include "server/process/process_timings.hpp"
#include "server/process/run_tasks.hpp"

namespace dravik::server::process {

struct TpsPollTarget {
  std::string loader_type;  // lower case; "vanilla" without a loader
  std::string minecraft_version;
  std::uint16_t internal_port = 0;
};

// While the run lasts and somebody asked for statistics recently: probes
// the game port and writes the tick query to the server's standard input.
// The answer comes back as console output, parsed by the console. Skips a
// pass while another writer holds the console; every error is dropped.
void poll_tps(const std::shared_ptr<RunContext>& run, const TpsPollTarget& target, const ProcessTimings& timings);

// The same for a container run: the query goes through the driver's attach,
// only while the container still runs.
void poll_tps_container(const std::shared_ptr<RunContext>& run, const TpsPollTarget& target,
                        const std::shared_ptr<ExecutionDriver>& driver, const std::string& instance_id,
                        const ProcessTimings& timings);

}  // namespace dravik::server::process
