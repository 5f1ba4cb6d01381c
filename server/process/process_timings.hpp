#pragma once

#include <chrono>

namespace dravik::server::process {

// Every wait of the process supervision, as parameters so tests run fast.
// The defaults are the panel's.
struct ProcessTimings {
  // The graceful stop: checks this far apart, this many times, then a forced
  // kill and up to kill_poll_count further checks.
  std::chrono::milliseconds stop_poll_interval{100};
  int stop_poll_count = 150;
  int kill_poll_count = 50;
  // The tick poller: first look after tps_first_delay, then every tps_interval.
  std::chrono::milliseconds tps_first_delay{8000};
  std::chrono::milliseconds tps_interval{5000};
  std::chrono::milliseconds probe_timeout{1500};
  // A command waits this long for another writer to finish, and its own
  // write may take this long before it is given up.
  std::chrono::milliseconds command_turn_wait{5000};
  std::chrono::milliseconds stdin_write_timeout{5000};
  // A start that meets a stop in progress waits this long for it.
  std::chrono::milliseconds start_waits_for_stop{25000};
  // A stop that meets a start in progress cancels it and waits this long.
  std::chrono::milliseconds stop_waits_for_start{30000};
  // How often the supervisor looks at the stop signal while the child runs.
  std::chrono::milliseconds supervisor_poll{50};
  // After the child ended, how long its output may still drain.
  std::chrono::milliseconds output_drain{2000};
  // A container run: the exit watcher inspects the container this often,
  // and gives up on an engine that failed every inspection for this long.
  std::chrono::milliseconds container_watch_interval{2000};
  std::chrono::milliseconds inspect_retry_limit{30000};
  // A server installer (Forge, NeoForge, Quilt) running longer is killed.
  std::chrono::milliseconds installer_limit{900'000};
  // Between the stop and the start of a restart.
  std::chrono::milliseconds restart_delay{1500};
};

}  // namespace dravik::server::process
