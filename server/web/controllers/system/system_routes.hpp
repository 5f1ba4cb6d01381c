#pragma once

#include "server/web/controllers/system/stats_controller.hpp"
#include "server/web/controllers/system/system_controller.hpp"
#include "server/web/routing/router.hpp"

namespace dravik::server::web::controllers::system {

using namespace dravik::server::web::routing;

// Registers, in the protected group: GET /api/stats, GET and POST
// /api/system/autostart, GET /api/system/update/check and POST
// /api/system/update/apply.
void register_system_routes(AdminRouterBuilder& builder, StatsEndpoint stats, UpdateEndpoint update);

}  // namespace dravik::server::web::controllers::system
