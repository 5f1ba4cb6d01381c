/*
 * Adapts the instance registry and one legacy console to the interface the statistics report
 * reads, sharing ownership of both and keeping no figures of its own.
 */
#pragma once

#include <memory>

#include "server/instance/instance_manager.hpp"
#include "server/process/server_console.hpp"
#include "server/stats/instance_stats_source.hpp"

namespace dravik::server::stats {

// The statistics endpoint's view of the instance registry and of the legacy
// single server's console.
class RegistryStatsSource final : public InstanceStatsSource {
 public:
  // `instances` must not be null, as every method dereferences it. `legacy_console` may be null,
  // which active_tracker() takes as having no fallback.
  RegistryStatsSource(std::shared_ptr<const instance::InstanceManager> instances,
                      std::shared_ptr<process::ServerConsole> legacy_console)
      : instances_(std::move(instances)), legacy_console_(std::move(legacy_console)) {}

  bool is_instance_running(const std::string& id) const override;
  std::shared_ptr<process::TpsTracker> instance_tracker(const std::string& id) const override;
  std::optional<std::string> active_instance_id() const override;
  std::shared_ptr<process::TpsTracker> active_tracker() const override;
  std::vector<InstanceProbe> probe_instances() const override;

 private:
  // Pointer to const: this class can query the registry but not change it.
  std::shared_ptr<const instance::InstanceManager> instances_;
  std::shared_ptr<process::ServerConsole> legacy_console_;
};

}  // namespace dravik::server::stats
