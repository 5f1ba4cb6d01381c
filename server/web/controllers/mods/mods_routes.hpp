#pragma once

#include "server/app_state.hpp"
#include "server/web/routing/router.hpp"

namespace dravik::server::web::controllers::mods {

using namespace dravik::server::web::routing;

// Registers every mod route of the protected group, by instance id below
// /api/instances/:id/ and for the request's instance below /api/mods.
void register_mods_routes(AdminRouterBuilder& builder, const AppState& state);

}  // namespace dravik::server::web::controllers::mods
