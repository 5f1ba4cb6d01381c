/*
 * Builds the JSON object for one instance by merging its stored configuration with a snapshot of
 * live state that the caller passes in. Booting, wakeable and crashed are worked out here from
 * other members, while the rest is copied or, when absent, written as null. Nothing is kept
 * between calls, so the reply is only as fresh as the snapshot.
 */
#include "server/web/views/instance_view.hpp"
#include "server/web/views/json_or_null.hpp"

#include <string_view>
#include <utility>

namespace dravik::server::web::views {
namespace {

constexpr std::string_view kVanillaLoader = "vanilla";
// Only a stop for idleness can be undone by a player joining.
constexpr std::string_view kIdleShutdownReason = "idle";

// The vanilla fallback keeps both keys, so a reader can take type and version without a null test.
nlohmann::json loader_object(const std::optional<core::model::ModLoaderInfo>& loader) {
  if (!loader) return nlohmann::json{{"type", kVanillaLoader}, {"version", ""}};
  return nlohmann::json{{"type", loader->type}, {"version", loader->version}};
}

}  // namespace

nlohmann::json render_instance(const core::model::InstanceConfig& config, InstanceLiveState live) {
  // A process that is told to stop before it was ready counts as stopping, not booting.
  const bool booting = live.running && !live.booted && !live.stopping;
  // The stored reason is optional, and an absent one compares unequal, so an instance without a
  // recorded stop is not wakeable.
  const bool wakeable = !live.running && !live.stopping && config.last_shutdown_reason == kIdleShutdownReason;
  // The snapshot came by value, which lets its name list be moved out here.
  return nlohmann::json{
      {"autoStart", config.auto_start},
      {"backupFrequency", config.backup_frequency},
      {"backupRetention", config.backup_retention},
      {"backupTime", config.backup_time},
      {"booted", live.booted},
      {"booting", booting},
      {"crashed", live.crashed && !live.running && !live.starting && !live.start_error},
      {"externalMcPort", config.external_mc_port},
      {"id", config.id},
      {"idleRemainingSeconds", or_null(live.idle_remaining_seconds)},
      {"idleShutdownEnabled", config.idle_shutdown_enabled},
      {"idleShutdownMinutes", config.idle_shutdown_minutes},
      {"installing", live.installing},
      {"internalMcPort", config.internal_mc_port},
      {"javaArgs", config.java_args},
      {"lastShutdownReason", or_null(config.last_shutdown_reason)},
      {"minecraftVersion", config.minecraft_version},
      {"modLoader", loader_object(config.mod_loader)},
      {"name", config.name},
      {"onlinePlayers", std::move(live.online_players)},
      {"operation", or_null(live.operation)},
      {"playerCount", live.player_count},
      {"portError", or_null(live.port_error)},
      {"running", live.running},
      {"startError", or_null(live.start_error)},
      {"starting", live.starting},
      {"stopping", live.stopping},
      {"stoppingReason", or_null(live.stopping_reason)},
      {"wakeable", wakeable},
  };
}

}  // namespace dravik::server::web::views
