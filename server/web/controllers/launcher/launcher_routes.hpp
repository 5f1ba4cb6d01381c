#pragma once

#include "server/app_state.hpp"
#include "server/web/routing/router.hpp"

namespace dravik::server::web::controllers::launcher {

using namespace dravik::server::web::routing;

// Registers what the companion launcher calls, each plain (instance by Host)
// and under a leading /:port segment:
//   client-facing:  GET /status, GET /bom (the signed manifest to sync),
//                   GET /files/configs/*path (the config files it lists)
//   public:         POST /api/wakeup (limited per client address together
//                   with the join intent)
void register_launcher_routes(AdminRouterBuilder& builder, const AppState& state);

}  // namespace dravik::server::web::controllers::launcher
