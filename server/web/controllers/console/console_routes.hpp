#pragma once

#include "server/app_state.hpp"
#include "server/web/controllers/console/console_session.hpp"
#include "server/web/routing/router.hpp"

namespace dravik::server::web::controllers::console {

using namespace dravik::server::web::routing;

// GET /api/console and GET /api/instances/:id/console in the console group:
// the WebSocket upgrade, refused with 401 "Cross-Origin WebSocket request
// denied" (and an audit line) for a foreign Origin; the socket then
// authenticates itself with its first frame.
void register_console_routes(AdminRouterBuilder& builder, const AppState& state, ConsoleSettings settings = {});

}  // namespace dravik::server::web::controllers::console
