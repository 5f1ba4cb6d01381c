#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace dravik::server::stats {

// One host reading as the statistics tab charts it.
struct StatsSample {
  std::int64_t timestamp = 0;  // Unix milliseconds; 0 before the epoch
  double system_cpu_load = 0.0;
  double process_cpu_load = 0.0;
  std::uint64_t used_memory_bytes = 0;
  std::uint64_t max_memory_bytes = 0;
  std::uint64_t total_disk_bytes = 0;
  std::uint64_t free_disk_bytes = 0;
  // Of the game server the request that took the sample had selected.
  std::optional<double> tps;
  std::optional<double> mspt;
  std::optional<std::uint64_t> ping_latency_ms;

  friend bool operator==(const StatsSample&, const StatsSample&) = default;
};

// What the dashboard shows of one instance.
struct InstanceTelemetry {
  std::string id;
  std::string name;
  bool running = false;
  std::optional<double> tps;
  std::optional<double> mspt;
  std::optional<std::uint64_t> ping_latency_ms;
  std::uint64_t player_count = 0;

  friend bool operator==(const InstanceTelemetry&, const InstanceTelemetry&) = default;
};

// A reader's percentage as a load figure: the ratio to 100 capped at 1,
// back in percent with one decimal (half away from zero); NaN, infinite and
// negative values give 0. 45.67 gives 45.7, 173 gives 100.0.
double load_percent(double reader_percent);

// camelCase members in byte order; absent values and non-finite floats null.
nlohmann::json sample_json(const StatsSample& sample);
nlohmann::json telemetry_json(const InstanceTelemetry& telemetry);

}  // namespace dravik::server::stats
