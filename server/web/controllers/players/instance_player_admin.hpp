#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "server/instance/instance_manager.hpp"
#include "server/web/routing/api_error.hpp"

namespace dravik::server::web::controllers::players {

using namespace dravik::server::web::routing;

inline constexpr std::string_view kNotRunningForPlayers = "Server is not running — start it before managing players";

// Player administration of one instance. Each looks the instance up first
// (404 "Instance not found: {id}"); all block (files, the server's stdin).

// {"players": [...]} of a list file in the instance's server folder; a
// missing folder or file is an empty list, and nothing is created.
std::expected<nlohmann::json, ApiError> instance_player_list(const instance::InstanceManager& instances,
                                                             const std::string& id, std::string_view file_name);

// Writes one line to the instance's running server: the command result,
// `sent` false with kNotRunningForPlayers when it does not run.
std::expected<nlohmann::json, ApiError> instance_player_command(const instance::InstanceManager& instances,
                                                                const std::string& id, const std::string& command);

// A ban: through the console while the server runs; while it is stopped,
// written into banned-players.json with no start able to begin meanwhile
// ({"offline": true, "ok": true}); when a start, stop or clone holds the
// instance, through the console again.
std::expected<nlohmann::json, ApiError> ban_instance_player(instance::InstanceManager& instances,
                                                            const std::string& id, const std::string& name,
                                                            const std::string& cleaned_reason,
                                                            std::chrono::system_clock::time_point now);

// The same for lifting a ban: offline {"offline": true, "ok": true,
// "removed": <an entry was removed>}.
std::expected<nlohmann::json, ApiError> pardon_instance_player(instance::InstanceManager& instances,
                                                               const std::string& id, const std::string& name);

}  // namespace dravik::server::web::controllers::players
