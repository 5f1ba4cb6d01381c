#pragma once

#include "server/app_state.hpp"
#include "server/web/routing/router.hpp"

namespace dravik::server::web::controllers::mods {

// Share code and Markdown export, setup import and snapshots, by instance id
// and for the instance a request's Host points to, and the instance's mod
// list as the manifest sees it (GET /api/instances/:id/bom). All protected.
void register_mod_setup_routes(routing::AdminRouterBuilder& builder, const AppState& state);

}  // namespace dravik::server::web::controllers::mods
