#include "server/services/backups/idle_shutdown_watcher.hpp"

#include <string>

#include <fmt/format.h>

#include "core/log/logging.hpp"
#include "server/instance/instance_lifecycle.hpp"
#include "server/instance/sleep_state.hpp"
#include "server/services/backups/idle_shutdown_rule.hpp"

namespace dravik::server::services {
namespace {

using Instant = std::chrono::steady_clock::time_point;

// The facts are asked one by one (each under its own short registry lock),
// so they are no snapshot; the caller asks for a join intent once more.
bool idle_past_threshold(const instance::InstanceManager& registry, const core::model::InstanceConfig& instance,
                         Instant now) {
  const auto threshold = idle_threshold_seconds(instance.idle_shutdown_minutes);
  const bool running = registry.is_instance_running(instance.id);
  const bool ready = registry.is_instance_ready(instance.id);
  const bool empty = registry.online_players(instance.id).empty();
  const auto activity = registry.last_activity(instance.id);
  const bool intent = registry.has_pending_join_intent(instance.id);
  if (!activity || !empty || intent || !ready || !running) return false;
  const auto idle = *activity < now ? std::chrono::floor<std::chrono::seconds>(now - *activity) : std::chrono::seconds(0);
  return idle >= threshold;
}

}  // namespace

void idle_shutdown_pass(instance::InstanceLifecycle& lifecycle) {
  const auto& registry = lifecycle.registry();
  const auto instances = registry->list_instances();
  const Instant now = registry->now();
  for (const auto& instance : instances) {
    if (!instance.idle_shutdown_enabled) continue;
    // A backup, restore or clone owns the instance until it lets go.
    if (registry->operation(instance.id)) continue;
    if (!idle_past_threshold(*registry, instance, now)) continue;
    // A player announced meanwhile keeps the server up.
    if (registry->has_pending_join_intent(instance.id)) continue;

    // The lines show the stored minutes, not the clamped period.
    core::log::logger(kIdleShutdownLogTarget)
        ->info("Instance '{}' had no players for {} minutes — shutting down (idle)", instance.name,
               instance.idle_shutdown_minutes);
    if (auto console = registry->find_console(instance.id)) {
      console->push_line(
          fmt::format("[wrapper] No players for {} minutes — shutting down (idle)", instance.idle_shutdown_minutes));
    }
    // A failed stop is the lifecycle's to report; the next pass looks again.
    (void)lifecycle.stop_instance(instance.id, std::string(instance::kIdleStopReason));
  }
}

}  // namespace dravik::server::services
