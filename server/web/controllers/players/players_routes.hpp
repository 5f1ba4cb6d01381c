#pragma once

#include "server/app_state.hpp"
#include "server/web/routing/router.hpp"

namespace dravik::server::web::controllers::players {

using namespace dravik::server::web::routing;

// Registers the player routes in the protected group: the whitelist,
// operator and ban routes of each instance under /api/instances/:id/players/,
// and under /api/players/ the legacy single server's online list, its three
// list files, and the whitelist, operator, ban, kick and free-command lines
// sent to its console. Their file and console work runs on the workers.
void register_players_routes(AdminRouterBuilder& builder, const AppState& state);

}  // namespace dravik::server::web::controllers::players
