#pragma once

#include <memory>

#include "server/config/config_store.hpp"
#include "server/config/server_config.hpp"
#include "server/process/process_manager.hpp"
#include "server/process/process_start.hpp"
#include "server/process/server_console.hpp"

namespace dravik::server::process {

inline constexpr const char* kLegacyInstanceId = "legacy";

// The legacy single server's manager, from one copy of config.json: the
// data directory's server folder, jar and mods, minecraftVersion, modLoader,
// javaArgs, mcPort and publicPort. Always native. Built once at start-up;
// later configuration changes reach it at the next program start.
std::shared_ptr<ProcessManager> new_legacy_process_manager(const config::ConfigStore& store,
                                                           std::shared_ptr<ServerConsole> console);

// The boot start when autoStartServer is set: waits for the start and logs
// "Legacy auto-start failed: {}" when it fails. Blocking.
void start_legacy_at_boot(ProcessManager& legacy, const config::ServerConfig& config, const ProcessServices& services);

}  // namespace dravik::server::process
