#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string_view>

#include "server/app_state.hpp"
#include "server/web/controllers/world/map_session_bodies.hpp"
#include "server/web/routing/api_error.hpp"

namespace dravik::server::web::controllers::world {

// Wipes the instance's world for a new seed. Under the instance's operation
// mark: ends its map engines, stops a running server (409 "Server did not
// stop; world not wiped" when it outlives the stop, nothing removed), removes
// the worlds (server folder's and instance folder's "world", and the one
// `level-name` names when that is a single folder name holding a world's
// level.dat, region folder or session.lock) and the tile and
// seed-world caches (500 naming the first path that could not go: no seed
// written, no restart), then sets `level-seed` in an existing
// server.properties. When asked, or when the server ran, it is started again
// state.live_map_timings.reset_restart_delay after the reply. Replies
// {"message", "ok", "rebooting", "seed"}. Blocking: run it off the event loop.
std::expected<nlohmann::ordered_json, routing::ApiError> reset_world_seed(const AppState& state, std::string_view id,
                                                                          const ResetWorldSeedRequest& request);

}  // namespace dravik::server::web::controllers::world
