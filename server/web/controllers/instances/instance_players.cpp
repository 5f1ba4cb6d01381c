/*
 * Builds the JSON replies for the players online now and for those who have joined before. Both
 * look the instance up in the registry first and answer its error if that fails. The online list
 * then comes from the manager, the history from a file in the instance's folder.
 */
#include "server/web/controllers/instances/instance_players.hpp"

#include "core/model/instance_id.hpp"
#include "server/process/player_tracker.hpp"
#include "server/web/controllers/instances/instance_paths.hpp"

namespace dravik::server::web::controllers::instances {

using namespace dravik::server::web::routing;

namespace {

// Sits directly in the instance folder, beside the server folder and not inside it.
constexpr const char* kPlayerHistoryFile = "players.json";

}  // namespace

std::expected<nlohmann::json, ApiError> online_players_reply(const instance::InstanceManager& instances,
                                                             const std::string& id) {
  // The config itself is not used; the lookup is there so that an unknown id is answered with an
  // error and not with a player list.
  if (auto config = instances.get_instance(id); !config) {
    return std::unexpected(api_error_from_registry_error(config.error()));
  }
  return nlohmann::json{{"players", instances.online_players(id)}};
}

std::expected<nlohmann::json, ApiError> player_history_reply(const instance::InstanceManager& instances,
                                                             const std::string& id) {
  auto config = instances.get_instance(id);
  if (!config) return std::unexpected(api_error_from_registry_error(config.error()));
  const auto folder = core::model::instance_folder(instances.instances_dir(), config->id);
  if (!folder) return std::unexpected(ApiError::not_found("Instance not found: " + id));
  // Starts as an array because a default json value is null: with no entries the reply must hold
  // [] and not null.
  nlohmann::json players = nlohmann::json::array();
  for (const auto& entry : process::read_player_history(*folder / kPlayerHistoryFile)) {
    players.push_back(nlohmann::json{{"firstJoined", entry.first_joined},
                                     {"joinCount", entry.join_count},
                                     {"lastJoined", entry.last_joined},
                                     {"name", entry.name}});
  }
  return nlohmann::json{{"players", std::move(players)}};
}

}  // namespace dravik::server::web::controllers::instances
