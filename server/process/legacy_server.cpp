/*
 * Describes the single legacy server as ordinary launch settings, so that it runs through the same
 * process manager code as other instances, and starts it at boot when configured. The manager is
 * built first and then handed to the boot start.
 */
#include "server/process/legacy_server.hpp"

#include <utility>

#include "core/log/logging.hpp"

namespace dravik::server::process {
namespace {

constexpr const char* kCacheFolder = ".cache";
constexpr const char* kInstallersFolder = "installers";

}  // namespace

std::shared_ptr<ProcessManager> new_legacy_process_manager(const config::ConfigStore& store,
                                                           std::shared_ptr<ServerConsole> console) {
  // Taken once, so the version, loader, Java arguments and ports below all stem from the same
  // state of the configuration.
  const config::ServerConfig config = store.current_server_config();
  LaunchSettings settings;
  settings.instance_id = kLegacyInstanceId;
  settings.server_dir = store.server_dir();
  settings.server_jar = store.server_jar();
  settings.mods_dir = store.mods_dir();
  settings.installers_cache_dir = store.data_dir() / kCacheFolder / kInstallersFolder;
  settings.minecraft_version = config.minecraft_version;
  settings.loader = config.mod_loader;
  settings.java_args = config.java_args;
  // The internal port is the one the game is told to listen on through "--port".
  settings.internal_port = config.mc_port;
  settings.external_port = config.public_port;
  return new_process_manager(std::move(settings), std::move(console), nullptr);
}

// A failed start is only logged and not passed on, so the caller carries on without the server. Of
// the configuration, only the auto-start flag is read here.
void start_legacy_at_boot(ProcessManager& legacy, const config::ServerConfig& config, const ProcessServices& services) {
  if (!config.auto_start_server) return;
  if (auto started = start_process(legacy, services); !started) {
    core::log::logger("dravik_server")->warn("Legacy auto-start failed: {}", process_error_message(started.error()));
  }
}

}  // namespace dravik::server::process
