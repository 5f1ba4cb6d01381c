/*
 * Sends lines to the legacy server's process and reads the online names from its console tracker.
 * A failed write becomes a result with `sent` false, so callers handle one JSON shape and no error
 * branch.
 */
#include "server/web/controllers/players/legacy_player_admin.hpp"

#include "server/process/process_stop.hpp"
#include "server/web/controllers/players/player_rules.hpp"

namespace dravik::server::web::controllers::players {

nlohmann::json send_legacy_console_command(process::ProcessManager& legacy, const std::string& command) {
  if (auto sent = process::send_command(legacy, command); !sent) {
    return command_result_json(command, false, process::process_error_message(sent.error()));
  }
  return command_result_json(command, true);
}

nlohmann::json legacy_online_players(const process::ServerConsole& console) {
  return nlohmann::json{{"players", console.players().online_names()}};
}

}  // namespace dravik::server::web::controllers::players
