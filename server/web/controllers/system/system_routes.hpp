#pragma once

#include <memory>

#include "core/api/versions/version_catalog.hpp"
#include "server/web/controllers/system/stats_controller.hpp"
#include "server/web/controllers/system/system_controller.hpp"
#include "server/web/routing/router.hpp"

namespace dravik::server::web::controllers::system {

using namespace dravik::server::web::routing;

// Registers, in the protected group: GET /api/stats, GET and POST
// /api/system/autostart, GET /api/system/update/check, POST
// /api/system/update/apply, and GET /api/versions/minecraft and
// /api/versions/loaders. Statistics and version lists are answered on the
// update's workers (a version list may wait on the network for up to the
// catalogue's timeout).
void register_system_routes(AdminRouterBuilder& builder, StatsEndpoint stats, UpdateEndpoint update,
                            std::shared_ptr<core::api::versions::VersionCatalog> versions);

}  // namespace dravik::server::web::controllers::system
