/*
 * Turns samples and telemetry into JSON and raw percentages into load figures. Both JSON functions
 * go through the same small helpers, so an absent reading becomes null and keeps its member in the
 * object. Floating-point values get an extra finiteness check, since JSON has no way to write NaN
 * or infinity.
 */
#include "server/stats/stats_sample.hpp"

#include <algorithm>
#include <cmath>

namespace dravik::server::stats {
namespace {

constexpr double kPercentScale = 100.0;
constexpr double kDecimal = 10.0;

nlohmann::json optional_float(const std::optional<double>& value) {
  if (!value || !std::isfinite(*value)) return nullptr;
  return *value;
}

// For integers, which need no finiteness check; floating-point values go through optional_float().
template <class T>
nlohmann::json optional_value(const std::optional<T>& value) {
  if (!value) return nullptr;
  return *value;
}

nlohmann::json finite_or_null(double value) { return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(); }

}  // namespace

double load_percent(double reader_percent) {
  const double ratio = reader_percent / kPercentScale;
  // This test must come before the cap: std::min would let NaN through and would turn infinity
  // into a full load instead of 0.
  if (!std::isfinite(ratio) || ratio < 0.0) return 0.0;
  // Scaling by 10 around the rounding keeps one decimal: 12.34 becomes 123.4, rounds to 123 and
  // returns 12.3.
  return std::round(std::min(ratio, 1.0) * kPercentScale * kDecimal) / kDecimal;
}

nlohmann::json sample_json(const StatsSample& sample) {
  // A list of pairs that each start with a string becomes a JSON object, not an array.
  return nlohmann::json{
      {"freeDiskBytes", sample.free_disk_bytes},
      {"maxMemoryBytes", sample.max_memory_bytes},
      {"mspt", optional_float(sample.mspt)},
      {"pingLatencyMs", optional_value(sample.ping_latency_ms)},
      {"processCpuLoad", finite_or_null(sample.process_cpu_load)},
      {"systemCpuLoad", finite_or_null(sample.system_cpu_load)},
      {"timestamp", sample.timestamp},
      {"totalDiskBytes", sample.total_disk_bytes},
      {"tps", optional_float(sample.tps)},
      {"usedMemoryBytes", sample.used_memory_bytes},
  };
}

nlohmann::json telemetry_json(const InstanceTelemetry& telemetry) {
  return nlohmann::json{
      {"id", telemetry.id},
      {"mspt", optional_float(telemetry.mspt)},
      {"name", telemetry.name},
      {"pingLatencyMs", optional_value(telemetry.ping_latency_ms)},
      {"playerCount", telemetry.player_count},
      {"running", telemetry.running},
      {"tps", optional_float(telemetry.tps)},
  };
}

}  // namespace dravik::server::stats
