#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/process/tps_tracker.hpp"

namespace dravik::server::stats {

// One registered instance as the telemetry walk sees it, read under the
// registry's lock.
struct InstanceProbe {
  std::string id;
  std::string name;
  bool running = false;            // its process manager's flag; false without one
  std::uint64_t player_count = 0;  // its player tracker's online count; 0 without one
  std::optional<process::TpsSnapshot> snapshot;  // its console's tracker; none without a console
};

// What the statistics endpoint asks of the instance registry. Each call
// takes the registry's lock once and never waits while holding it.
class InstanceStatsSource {
 public:
  virtual ~InstanceStatsSource() = default;

  virtual bool is_instance_running(const std::string& id) const = 0;
  // The tracker of the instance's console; null without a console or instance.
  virtual std::shared_ptr<process::TpsTracker> instance_tracker(const std::string& id) const = 0;
  virtual std::optional<std::string> active_instance_id() const = 0;
  // The active instance's console tracker, or the legacy server's console
  // tracker when the active instance has no console (or has just gone).
  virtual std::shared_ptr<process::TpsTracker> active_tracker() const = 0;
  // Every registered instance, in the registry's order.
  virtual std::vector<InstanceProbe> probe_instances() const = 0;
};

}  // namespace dravik::server::stats
