#pragma once

#include <chrono>
#include <cstdint>

namespace dravik::server::instance {

// What the registry knows of an instance's last run: the crash analysis
// picks its log by this run's start and tells a requested stop from a crash.
struct RunInfo {
  std::chrono::system_clock::time_point started_at;
  std::int32_t exit_code = -1;  // -1: none; 0 while the server runs
  bool stop_requested = false;

  // The server ended by itself with an error: no stop was asked for and the
  // exit code is not 0 (a server stopped from its own console exits with 0).
  bool crashed() const { return !stop_requested && exit_code != 0; }

  friend bool operator==(const RunInfo&, const RunInfo&) = default;
};

}  // namespace dravik::server::instance
