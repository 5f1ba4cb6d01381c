#pragma once

#include "server/app_state.hpp"
#include "server/web/routing/router.hpp"

namespace dravik::server::web::controllers::players {

using namespace dravik::server::web::routing;

// The player routes under /api/players/ in the protected group: the legacy
// single server's online list, its three list files, and the whitelist,
// operator, ban, kick and free-command lines sent to its console.
void register_legacy_player_routes(AdminRouterBuilder& builder, const AppState& state);

}  // namespace dravik::server::web::controllers::players
