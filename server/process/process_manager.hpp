#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/model/instance_config.hpp"
#include "core/model/mod_loader_info.hpp"
#include "server/process/execution_driver.hpp"
#include "server/process/process_state.hpp"
#include "server/process/server_console.hpp"
#include "server/process/stop_signal.hpp"

namespace dravik::server::process {

// What one run of a server is launched with; fixed when the manager is built.
struct LaunchSettings {
  std::string instance_id;
  std::string name;  // the instance's name, as sentences show it; empty for the legacy server
  std::filesystem::path server_dir;
  std::filesystem::path server_jar;  // server_dir/server.jar
  std::filesystem::path mods_dir;    // beside server_dir (server_dir/mods without a parent)
  std::filesystem::path installers_cache_dir;
  std::string minecraft_version;
  core::model::ModLoaderInfo loader;  // "vanilla" with no version when the instance has none
  std::string java_args;              // as stored
  std::int32_t internal_port = 0;
  std::int32_t external_port = 0;
};

LaunchSettings launch_settings_for_instance(const core::model::InstanceConfig& config,
                                            const std::filesystem::path& server_dir,
                                            const std::filesystem::path& installers_cache_dir);

// Drives one server: its settings, console, shared run state, stop signal
// and, for container execution, the driver. For instances a new manager is
// built at every start. Shared by the registry, request handlers and the
// run's tasks; dropping the last handle closes the stop signal.
class ProcessManager {
 public:
  ProcessManager(LaunchSettings settings, std::shared_ptr<ServerConsole> console,
                 std::shared_ptr<ExecutionDriver> driver);
  ~ProcessManager();
  ProcessManager(const ProcessManager&) = delete;
  ProcessManager& operator=(const ProcessManager&) = delete;

  const LaunchSettings& settings() const { return settings_; }
  const std::shared_ptr<ServerConsole>& console() const { return console_; }
  const std::shared_ptr<SharedProcessState>& state() const { return state_; }
  const std::shared_ptr<StopSignal>& stop_signal() const { return stop_signal_; }
  // None: the server runs as a local child process.
  const std::shared_ptr<ExecutionDriver>& driver() const { return driver_; }

  // Each locks the state for one copy.
  bool is_running() const;
  bool is_installing() const;
  std::optional<std::chrono::system_clock::time_point> started_at() const;
  std::int32_t exit_code() const;

 private:
  const LaunchSettings settings_;
  const std::shared_ptr<ServerConsole> console_;
  const std::shared_ptr<SharedProcessState> state_;
  const std::shared_ptr<StopSignal> stop_signal_;
  const std::shared_ptr<ExecutionDriver> driver_;
};

// A stopped manager: running false, exit code -1, no start time, the stop
// signal holding false.
std::shared_ptr<ProcessManager> new_process_manager(LaunchSettings settings, std::shared_ptr<ServerConsole> console,
                                                    std::shared_ptr<ExecutionDriver> driver);

// The manager of one start of an instance.
std::shared_ptr<ProcessManager> process_manager_for_instance(const core::model::InstanceConfig& config,
                                                             const std::filesystem::path& server_dir,
                                                             const std::filesystem::path& installers_cache_dir,
                                                             std::shared_ptr<ServerConsole> console,
                                                             std::shared_ptr<ExecutionDriver> driver);

}  // namespace dravik::server::process
