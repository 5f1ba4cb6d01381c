#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <string>

#include "server/instance/instance_manager.hpp"
#include "server/web/routing/api_error.hpp"

namespace dravik::server::web::controllers::instances {

using namespace dravik::server::web::routing;

// Both look the instance up first (404 "Instance not found: {id}").

// GET players/online: {"players":[names in byte order]}; empty when stopped.
std::expected<nlohmann::json, ApiError> online_players_reply(const instance::InstanceManager& instances,
                                                             const std::string& id);
// GET players/history: {"players":[{firstJoined, joinCount, lastJoined,
// name}, ...]} as players.json holds them; anything unreadable is empty.
std::expected<nlohmann::json, ApiError> player_history_reply(const instance::InstanceManager& instances,
                                                             const std::string& id);

}  // namespace dravik::server::web::controllers::instances
