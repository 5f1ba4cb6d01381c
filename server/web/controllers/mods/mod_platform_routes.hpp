#pragma once

#include "server/app_state.hpp"
#include "server/web/routing/router.hpp"

namespace dravik::server::web::controllers::mods {

// Platform search and listings, mod installs (by instance id and for the
// request's instance) and modpack installs (by instance id), in the
// protected group.
void register_mod_platform_routes(routing::AdminRouterBuilder& builder, const AppState& state);

}  // namespace dravik::server::web::controllers::mods
