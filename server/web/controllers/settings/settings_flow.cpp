/*
 * Reads, changes and reports the state of the legacy single server, and reports the active
 * instance in its place when there is one. Reading merges the stored configuration with
 * server.properties into one JSON object. An update travels the other way, through the
 * configuration, the manifest and then server.properties, and stops at the first failure. Nothing
 * is kept here between calls: all state is reached through the handles in SettingsContext.
 */
#include "server/web/controllers/settings/settings_flow.hpp"

#include <utility>

#include "core/log/logging.hpp"
#include "core/model/server_properties.hpp"
#include "core/text/whitespace.hpp"
#include "server/config/overrides.hpp"
#include "server/web/controllers/settings/curseforge_key_mask.hpp"
#include "server/web/controllers/settings/legacy_server_properties.hpp"
#include "server/web/views/instance_view.hpp"

namespace dravik::server::web::controllers::settings {

using namespace dravik::server::web::routing;
namespace {

namespace model = core::model;

constexpr std::string_view kSettingsLogTarget = "dravik_server::web::settings";

nlohmann::json loader_object(const model::ModLoaderInfo& loader) {
  nlohmann::json object{{"type", loader.type}, {"version", loader.version}};
  // Without a URL the member is left out, not sent as null.
  if (loader.loader_jar_url) object["loaderJarUrl"] = *loader.loader_jar_url;
  return object;
}

// One member per key; a key on several lines shows its last value, the one
// the game reads.
nlohmann::json properties_object(const std::expected<model::ServerProperties, std::error_code>& properties) {
  // Starts as an explicit object because a default-constructed json value is null: an unreadable
  // or empty file must still show as {}.
  nlohmann::json object = nlohmann::json::object();
  if (!properties) return object;
  for (const auto& [key, value] : properties->last_values()) object[std::string(key)] = std::string(value);
  return object;
}

// Copies only the members that were sent; the others keep their stored values. It runs as the
// callback of update_server_config, on the configuration that call passes in.
void apply_to_config(const ConfigUpdate& update, config::ServerConfig& config) {
  if (update.server_title) config.server_title = *update.server_title;
  if (update.minecraft_version) config.minecraft_version = *update.minecraft_version;
  if (update.mod_loader) config.mod_loader = *update.mod_loader;
  if (update.java_args) config.java_args = *update.java_args;
  if (update.curseforge_api_key) {
    // Trimming comes first because is_masked_key expects trimmed text. " **** " therefore leaves
    // the stored key alone, whereas a blank text is not the mask and clears the key.
    std::string key = core::text::trim(*update.curseforge_api_key);
    // The mask coming back means the user left the key as it was.
    if (!is_masked_key(key)) config.curseforge_api_key = std::move(key);
  }
  if (update.auto_start_server) config.auto_start_server = *update.auto_start_server;
}

std::expected<void, ApiError> mirror_into_manifest(services::BomStore& bom, const ConfigUpdate& update) {
  auto saved = bom.update([&update](services::BillOfMaterials& manifest) {
    if (update.server_title) manifest.server_title = *update.server_title;
    if (update.minecraft_version) manifest.minecraft_version = *update.minecraft_version;
    if (update.mod_loader) manifest.mod_loader = *update.mod_loader;
    return true;
  });
  if (!saved) return std::unexpected(ApiError::internal(std::move(saved.error())));
  return {};
}

std::expected<void, ApiError> write_properties(const config::ConfigStore& store, process::PropertiesLocks& locks,
                                               const std::map<std::string, std::string>& pairs) {
  // Held until the function returns, so reading, changing and writing the file are one step for
  // everyone who locks the same directory. The lock is keyed by the parent directory, not by the
  // file itself. If it is not granted, the update ends as a conflict before the file is read or
  // created.
  const auto lock = locks.lock(store.server_properties().parent_path());
  if (!lock) return std::unexpected(ApiError::conflict(std::string(process::kPropertiesBusyMessage)));
  auto properties = load_or_create_server_properties(store);
  if (!properties) return std::unexpected(map_io_error(properties.error()));
  // Checked before anything changed; a refusal here would be a bug.
  if (auto set = model::set_server_properties(*properties, pairs); !set) {
    return std::unexpected(ApiError::bad_request(std::move(set.error())));
  }
  if (auto written = model::write_server_properties(*properties, store.server_properties()); !written) {
    return std::unexpected(map_io_error(written.error()));
  }
  return {};
}

views::InstanceLiveState live_state(const instance::InstanceManager& instances, const std::string& id) {
  views::InstanceLiveState live;
  live.running = instances.is_instance_running(id);
  live.booted = instances.is_instance_ready(id);
  live.online_players = instances.online_players(id);
  // Counted from the list just fetched, not asked for separately, so the number and the names
  // agree.
  live.player_count = live.online_players.size();
  live.stopping_reason = instances.status_detail(id);
  // There is no separate query for stopping: the presence of a status detail is what marks the
  // instance as stopping.
  live.stopping = live.stopping_reason.has_value();
  live.idle_remaining_seconds = instances.idle_remaining_seconds(id);
  const auto run = instances.run_info(id);
  // An instance without run information does not count as crashed.
  live.crashed = run && run->crashed();
  live.start_error = instances.start_failure(id);
  return live;
}

}  // namespace

nlohmann::json read_settings(const SettingsContext& context) {
  // A local copy, so the members below come from one state of the configuration even if an update
  // lands meanwhile.
  const config::ServerConfig config = context.config->current_server_config();
  const auto properties = load_or_create_server_properties(*context.config);
  // The read still answers; the log keeps the reason the file shows empty.
  if (!properties) {
    core::log::logger(kSettingsLogTarget)
        ->warn("Could not read {}: {}", context.config->server_properties().string(), properties.error().message());
  }
  // Decided on the resolved key, for which the environment is consulted too, so this can be true
  // while curseforgeApiKey below is empty.
  const bool curseforge_active = !config::resolve_curseforge_api_key(config.curseforge_api_key, context.env).empty();
  return nlohmann::json{
      {"autoStartServer", config.auto_start_server},
      {"curseforgeActive", curseforge_active},
      {"curseforgeApiKey", mask_curseforge_key(config.curseforge_api_key)},
      {"javaArgs", config.java_args},
      {"mcPort", config.mc_port},
      {"minecraftVersion", config.minecraft_version},
      {"modLoader", loader_object(config.mod_loader)},
      {"publicPort", config.public_port},
      {"serverProperties", properties_object(properties)},
      {"serverTitle", config.server_title},
  };
}

std::expected<void, ApiError> apply_config_update(const SettingsContext& context, const ConfigUpdate& update) {
  auto saved = context.config->update_server_config(
      [&update](config::ServerConfig& config) { apply_to_config(update, config); });
  if (!saved) return std::unexpected(ApiError::internal(std::move(saved.error())));

  // Without a manifest store the mirroring is skipped and the update still succeeds.
  if (update.touches_manifest() && context.bom) {
    if (auto mirrored = mirror_into_manifest(*context.bom, update); !mirrored) return mirrored;
  }
  // An empty serverProperties object counts as nothing to write: no lock is taken and the file is
  // not touched.
  if (update.has_properties()) {
    return write_properties(*context.config, *context.properties_locks, *update.server_properties);
  }
  return {};
}

nlohmann::json render_status(const SettingsContext& context, const LegacyProcessState& legacy) {
  if (context.instances) {
    if (auto active = context.instances->active_instance()) {
      return views::render_instance(*active, live_state(*context.instances, active->id));
    }
  }
  const config::ServerConfig config = context.config->current_server_config();
  // Without a console the list is an empty vector, so onlinePlayers stays an array and does not
  // turn into null.
  const auto players = context.console ? context.console->players().online_names() : std::vector<std::string>{};
  return nlohmann::json{
      {"exitCode", legacy.exit_code},
      {"mcPort", config.mc_port},
      {"onlinePlayers", players},
      {"publicPort", config.public_port},
      {"running", legacy.running},
      {"webPort", config.web_port},
  };
}

}  // namespace dravik::server::web::controllers::settings
