#pragma once

#include "server/app_state.hpp"
#include "server/web/routing/router.hpp"

namespace dravik::server::web::controllers::branding {

using namespace dravik::server::web::routing;

// Registers the branding endpoints:
//   protected:      GET /api/instances/:id/branding (the query),
//                   POST, DELETE /api/instances/:id/branding/{icon,banner}
//                   (uploads without a body limit)
//   client-facing:  GET /files/branding/{icon,banner} (instance by Host),
//                   GET /:port/files/branding/{icon,banner},
//                   GET /api/instances/:id/branding/{icon,banner}
//                   (instance by segment)
void register_branding_routes(AdminRouterBuilder& builder, const AppState& state);

}  // namespace dravik::server::web::controllers::branding
