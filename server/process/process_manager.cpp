/*
 * Builds the manager that stands for one server run. An instance's stored configuration and its
 * folders are turned into a fixed LaunchSettings, which the manager keeps beside the console, the
 * optional driver, and a run state and stop signal it creates itself. Since those parts are held
 * by shared pointers, a run's tasks can copy them and go on using them without the manager. The
 * small getters read the state under its mutex.
 */
#include "server/process/process_manager.hpp"

#include <utility>

namespace dravik::server::process {
namespace {

constexpr const char* kServerJarName = "server.jar";
constexpr const char* kModsFolderName = "mods";
constexpr const char* kVanillaLoader = "vanilla";

// With server_dir "/data/a/server" the result is "/data/a/mods". A bare relative "server" has no
// parent, so the folder falls inside it as "server/mods".
std::filesystem::path mods_dir_beside(const std::filesystem::path& server_dir) {
  const std::filesystem::path parent = server_dir.parent_path();
  return parent.empty() ? server_dir / kModsFolderName : parent / kModsFolderName;
}

}  // namespace

LaunchSettings launch_settings_for_instance(const core::model::InstanceConfig& config,
                                            const std::filesystem::path& server_dir,
                                            const std::filesystem::path& installers_cache_dir) {
  LaunchSettings settings;
  settings.instance_id = config.id;
  settings.name = config.name;
  settings.server_dir = server_dir;
  settings.server_jar = server_dir / kServerJarName;
  settings.mods_dir = mods_dir_beside(server_dir);
  settings.installers_cache_dir = installers_cache_dir;
  settings.minecraft_version = config.minecraft_version;
  // An instance without a loader still gets a usable type, so later code can parse or lower-case
  // it without testing for absence.
  settings.loader = config.mod_loader.value_or(core::model::ModLoaderInfo{kVanillaLoader, "", std::nullopt});
  settings.java_args = config.java_args;
  settings.internal_port = config.internal_mc_port;
  settings.external_port = config.external_mc_port;
  return settings;
}

ProcessManager::ProcessManager(LaunchSettings settings, std::shared_ptr<ServerConsole> console,
                               std::shared_ptr<ExecutionDriver> driver)
    : settings_(std::move(settings)),
      console_(std::move(console)),
      state_(std::make_shared<SharedProcessState>()),
      stop_signal_(std::make_shared<StopSignal>()),
      driver_(std::move(driver)) {}

// The supervisor holds its own pointer to the signal, so closing it here still reaches a task that
// outlives the manager.
ProcessManager::~ProcessManager() { stop_signal_->close(); }

// The answer may be outdated as soon as the lock is released. Code that must act on it has to
// check and update under one lock, as the start does.
bool ProcessManager::is_running() const {
  std::lock_guard lock(state_->mutex);
  return state_->state.running;
}

bool ProcessManager::is_installing() const {
  std::lock_guard lock(state_->mutex);
  return state_->state.installing;
}

std::optional<std::chrono::system_clock::time_point> ProcessManager::started_at() const {
  std::lock_guard lock(state_->mutex);
  return state_->state.started_at;
}

std::int32_t ProcessManager::exit_code() const {
  std::lock_guard lock(state_->mutex);
  return state_->state.exit_code;
}

std::shared_ptr<ProcessManager> new_process_manager(LaunchSettings settings, std::shared_ptr<ServerConsole> console,
                                                    std::shared_ptr<ExecutionDriver> driver) {
  return std::make_shared<ProcessManager>(std::move(settings), std::move(console), std::move(driver));
}

std::shared_ptr<ProcessManager> process_manager_for_instance(const core::model::InstanceConfig& config,
                                                             const std::filesystem::path& server_dir,
                                                             const std::filesystem::path& installers_cache_dir,
                                                             std::shared_ptr<ServerConsole> console,
                                                             std::shared_ptr<ExecutionDriver> driver) {
  // State and stop signal are new with each call, so nothing of an earlier start's flags or exit
  // code carries over.
  return new_process_manager(launch_settings_for_instance(config, server_dir, installers_cache_dir),
                             std::move(console), std::move(driver));
}

}  // namespace dravik::server::process
