/*
 * Answers the statistics code's questions by asking the instance registry afresh on each call,
 * reaching a tracker through the instance's console, so that an instance without a console has
 * none.
 */
#include "server/stats/registry_stats_source.hpp"

namespace dravik::server::stats {

bool RegistryStatsSource::is_instance_running(const std::string& id) const {
  return instances_->is_instance_running(id);
}

std::shared_ptr<process::TpsTracker> RegistryStatsSource::instance_tracker(const std::string& id) const {
  auto console = instances_->find_console(id);
  return console ? console->tps_handle() : nullptr;
}

std::optional<std::string> RegistryStatsSource::active_instance_id() const { return instances_->active_instance_id(); }

// The legacy console answers both when no instance is active and when the active one yields no
// tracker. Without a legacy console the result is then null.
std::shared_ptr<process::TpsTracker> RegistryStatsSource::active_tracker() const {
  if (auto active = instances_->active_instance_id()) {
    if (auto tracker = instance_tracker(*active)) return tracker;
  }
  return legacy_console_ ? legacy_console_->tps_handle() : nullptr;
}

std::vector<InstanceProbe> RegistryStatsSource::probe_instances() const {
  std::vector<InstanceProbe> probes;
  for (const auto& config : instances_->list_instances()) {
    InstanceProbe probe;
    probe.id = config.id;
    probe.name = config.name;
    probe.running = instances_->is_instance_running(config.id);
    // An instance without a console is still listed; its player count and snapshot just keep their
    // defaults.
    if (auto console = instances_->find_console(config.id)) {
      probe.player_count = console->players().online_count();
      probe.snapshot = console->tps().snapshot();
    }
    probes.push_back(std::move(probe));
  }
  return probes;
}

}  // namespace dravik::server::stats
