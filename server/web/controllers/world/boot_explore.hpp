#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string_view>

#include "server/app_state.hpp"
#include "server/web/controllers/world/map_session_bodies.hpp"
#include "server/web/routing/api_error.hpp"

namespace dravik::server::web::controllers::world {

// Readies the instance's own server for live exploration: ends its map
// engines, accepts the EULA, sets `level-seed` when a seed is given (no
// other setting of the file changes) and, unless the server runs or starts
// already, starts it on state.workers. Replies {"message", "ok", "status"}
// with "running" or "starting". 400 for a seed that cannot be written, 404
// for an unknown id. Blocking: run it off the event loop.
std::expected<nlohmann::ordered_json, routing::ApiError> boot_and_explore(const AppState& state, std::string_view id,
                                                                          const BootAndExploreRequest& request);

}  // namespace dravik::server::web::controllers::world
