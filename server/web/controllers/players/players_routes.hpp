#pragma once

#include "server/app_state.hpp"
#include "server/web/routing/router.hpp"

namespace dravik::server::web::controllers::players {

using namespace dravik::server::web::routing;

// The whitelist, operator and ban routes under /api/instances/:id/players/
// in the protected group; their file and console work runs on the workers.
void register_instance_player_routes(AdminRouterBuilder& builder, const AppState& state);

}  // namespace dravik::server::web::controllers::players
