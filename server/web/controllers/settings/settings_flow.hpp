#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/concurrency/worker_pool.hpp"
#include "server/config/config_store.hpp"
#include "server/config/environment.hpp"
#include "server/instance/instance_manager.hpp"
#include "server/process/properties_locks.hpp"
#include "server/process/server_console.hpp"
#include "server/services/manifest/bom_store.hpp"
#include "server/web/controllers/settings/config_update.hpp"
#include "server/web/routing/api_error.hpp"

namespace dravik::server::web::controllers::settings {

using namespace dravik::server::web::routing;

// What the settings and status endpoints work on; handles shared with the
// rest of the process.
struct SettingsContext {
  std::shared_ptr<config::ConfigStore> config;
  std::shared_ptr<instance::InstanceManager> instances;
  // The legacy single server's console and manifest.
  std::shared_ptr<process::ServerConsole> console;
  std::shared_ptr<services::BomStore> bom;
  std::shared_ptr<core::concurrency::WorkerPool> workers;
  // Shared with the legacy server's start, which rewrites the same file.
  std::shared_ptr<process::PropertiesLocks> properties_locks;
  // Where the CurseForge key variables are looked up.
  config::EnvLookup env = config::read_process_env;
};

// The legacy server's process as far as the status needs it.
struct LegacyProcessState {
  bool running = false;
  std::int32_t exit_code = -1;  // -1: none known
};

// The settings object (members in byte order). server.properties is read,
// or created when it does not exist; a failure shows as an empty
// serverProperties. Blocking: run on the workers.
nlohmann::json read_settings(const SettingsContext& context);

// Applies a checked update (check_config_update): config.json is written
// before the new configuration is published, then the legacy manifest
// mirrors title, version and loader when any was sent, then the
// server.properties pairs are written. Internal with the failure's text
// when a step fails; the steps before it stay done. Blocking.
std::expected<void, ApiError> apply_config_update(const SettingsContext& context, const ConfigUpdate& update);

// The active instance's view, or the legacy server's status object when no
// instance is active. Reads memory only.
nlohmann::json render_status(const SettingsContext& context, const LegacyProcessState& legacy);

}  // namespace dravik::server::web::controllers::settings
