#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "server/process/process_manager.hpp"
#include "server/process/server_console.hpp"

namespace dravik::server::web::controllers::players {

// Player administration of the legacy single server, which lives in the data
// directory beside the instances; never an instance, never the active one.

// Writes one line to the legacy server at once, without asking first whether
// it runs: the command result, `sent` false with the process error's text
// ("Server is not running" when nothing runs). Blocking.
nlohmann::json send_legacy_console_command(process::ProcessManager& legacy, const std::string& command);

// {"players": [...]}: the names the legacy console's tracker has online, in
// its order; the process state is not consulted.
nlohmann::json legacy_online_players(const process::ServerConsole& console);

}  // namespace dravik::server::web::controllers::players
