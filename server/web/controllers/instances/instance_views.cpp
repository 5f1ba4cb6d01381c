/*
 * Builds the JSON views of instances by gathering the registry's live state for an id and handing
 * it to the renderer together with the stored record. The list view runs the same steps for each
 * instance.
 */
#include "server/web/controllers/instances/instance_views.hpp"

#include "server/process/process_manager.hpp"
#include "server/web/views/instance_view.hpp"

namespace dravik::server::web::controllers::instances {

nlohmann::json build_instance_view(const instance::InstanceManager& instances,
                                   const core::model::InstanceConfig& config) {
  views::InstanceLiveState live;
  live.running = instances.is_instance_running(config.id);
  live.booted = instances.is_instance_ready(config.id);
  live.stopping_reason = instances.status_detail(config.id);
  // Derived from the reason, so the two cannot disagree: an instance is stopping exactly when a
  // reason is present.
  live.stopping = live.stopping_reason.has_value();
  live.online_players = instances.online_players(config.id);
  live.player_count = live.online_players.size();
  live.idle_remaining_seconds = instances.idle_remaining_seconds(config.id);
  live.starting = instances.phase(config.id) == instance::InstancePhase::starting;
  // The process is asked about installing only during the start phase. There may be no process
  // yet, which counts as not installing.
  if (live.starting) {
    const auto process = instances.get_process(config.id);
    live.installing = process && process->is_installing();
  }
  live.port_error = instances.port_error(config.id);
  const auto run = instances.run_info(config.id);
  // An instance without run information counts as not crashed.
  live.crashed = run && run->crashed();
  if (const auto kind = instances.operation(config.id)) live.operation = std::string(instance::operation_name(*kind));
  live.start_error = instances.start_failure(config.id);
  return views::render_instance(config, std::move(live));
}

nlohmann::json build_instance_list(const instance::InstanceManager& instances) {
  // An explicit array makes an empty registry answer [] instead of null.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& config : instances.list_instances()) list.push_back(build_instance_view(instances, config));
  return nlohmann::json{{"instances", std::move(list)}};
}

}  // namespace dravik::server::web::controllers::instances
