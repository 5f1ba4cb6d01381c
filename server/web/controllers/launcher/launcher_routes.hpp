#pragma once

#include "server/app_state.hpp"
#include "server/web/routing/router.hpp"

namespace dravik::server::web::controllers::launcher {

using namespace dravik::server::web::routing;

// Registers what the companion launcher calls, each plain (instance by Host)
// and under a leading /:port segment:
//   client-facing:  GET /status, GET /bom (the signed manifest to sync),
//                   GET /files/configs/*path (the config files it lists),
//                   GET /files/mods/:filename, /files/shaderpacks/:filename,
//                   /files/resourcepacks/:filename (what the manifest offers)
//   public:         POST /api/wakeup and POST /api/join-intent (limited per
//                   client address together), and the join intent also as
//                   POST /api/instances/:id/join-intent
void register_launcher_routes(AdminRouterBuilder& builder, const AppState& state);

}  // namespace dravik::server::web::controllers::launcher
