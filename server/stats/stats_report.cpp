/*
 * Builds the statistics reply as one JSON object. A tracker is chosen from the query and read
 * first, because its snapshot is an input to the host sample taken later. The walk over all
 * instances is separate and does not depend on that choice. The history is copied out last, once
 * the new sample has joined it.
 */
#include "server/stats/stats_report.hpp"

#include <cmath>
#include <memory>
#include <vector>

namespace dravik::server::stats {
namespace {

struct SelectedFigures {
  std::optional<process::TpsSnapshot> snapshot;
  std::vector<double> tps_history;
  std::vector<double> mspt_history;
};

// A named instance that is not running gives null, so its figures come out empty instead of
// showing another server's. With no name, or no tracker for a running instance, the active one is
// used, provided there is an active instance id.
std::shared_ptr<process::TpsTracker> select_tracker(const StatsQuery& query, const InstanceStatsSource& instances) {
  if (query.instance_id) {
    if (!instances.is_instance_running(*query.instance_id)) return nullptr;
    if (auto tracker = instances.instance_tracker(*query.instance_id)) return tracker;
    // A running instance without a console: fall through to the active one.
  }
  if (!instances.active_instance_id()) return nullptr;
  return instances.active_tracker();
}

SelectedFigures read_selected(const std::shared_ptr<process::TpsTracker>& tracker) {
  if (!tracker) return {};
  // Demand is marked only on the selected tracker; the telemetry walk reads the others without
  // marking them.
  tracker->mark_demand();
  SelectedFigures figures;
  figures.snapshot = tracker->snapshot();
  figures.tps_history = tracker->tps_history();
  figures.mspt_history = tracker->mspt_history();
  return figures;
}

nlohmann::json telemetry_object(const InstanceStatsSource& instances) {
  // Starts as an explicit object so that having no instances gives {} and not null.
  nlohmann::json object = nlohmann::json::object();
  for (InstanceProbe& probe : instances.probe_instances()) {
    // The name can be moved out, but the id is copied because it is needed again as the key below.
    InstanceTelemetry telemetry{probe.id, std::move(probe.name), probe.running, {}, {}, {}, probe.player_count};
    // A stopped server's tracker may still hold its last readings.
    if (probe.running && probe.snapshot) {
      telemetry.tps = probe.snapshot->current_tps;
      telemetry.mspt = probe.snapshot->current_mspt;
      telemetry.ping_latency_ms = probe.snapshot->probe_latency_ms;
    }
    object[probe.id] = telemetry_json(telemetry);
  }
  return object;
}

template <class T>
nlohmann::json or_null(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json();
}

}  // namespace

nlohmann::json build_stats_report(const StatsQuery& query, const InstanceStatsSource& instances,
                                  StatsSampler& sampler, const std::filesystem::path& data_dir) {
  const SelectedFigures selected = read_selected(select_tracker(query, instances));
  // A requested id is echoed back whether or not that instance runs; the registry is asked only
  // when the query names none.
  const std::optional<std::string> active_id = query.instance_id ? query.instance_id : instances.active_instance_id();
  nlohmann::json telemetry = telemetry_object(instances);
  const StatsSample current = sampler.take_sample(selected.snapshot, data_dir);

  nlohmann::json history = nlohmann::json::array();
  // take_sample() has already appended, so a first request gets a history of one entry. Starting
  // from array() keeps the member an array in any case.
  for (const StatsSample& sample : sampler.history()) history.push_back(sample_json(sample));

  // Without a snapshot a default one stands in, so the members below need no separate branch.
  const process::TpsSnapshot figures = selected.snapshot.value_or(process::TpsSnapshot{});
  const auto finite = [](const std::optional<double>& value) -> nlohmann::json {
    return value && std::isfinite(*value) ? nlohmann::json(*value) : nlohmann::json();
  };
  return nlohmann::json{
      {"activeInstanceId", or_null(active_id)},
      {"allInstancesTelemetry", std::move(telemetry)},
      {"current", sample_json(current)},
      {"history", std::move(history)},
      {"mspt", finite(figures.current_mspt)},
      {"msptHistory", selected.mspt_history},
      {"pingLatencyMs", or_null(figures.probe_latency_ms)},
      {"tps", finite(figures.current_tps)},
      {"tpsHistory", selected.tps_history},
  };
}

}  // namespace dravik::server::stats
