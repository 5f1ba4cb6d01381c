#pragma once

#include <memory>

#include "server/app_state.hpp"
#include "server/web/controllers/instances/instance_lifecycle.hpp"
#include "server/web/routing/router.hpp"

namespace dravik::server::web::controllers::instances {

using namespace dravik::server::web::routing;

// Registers the instance endpoints in the protected group:
//   GET  /api/instances                      list
//   POST /api/instances                      create (201)
//   GET  /api/instances/:id[/settings]       read
//   PATCH, PUT, POST /api/instances/:id[/settings]   update
//   DELETE /api/instances/:id                delete (204)
//   POST /api/instances/:id/clone            clone (201)
//   POST /api/instances/:id/{start,stop,restart}
//   GET, POST /api/instances/:id/eula
//   GET, POST, PUT /api/instances/:id/server-properties
//   GET  /api/instances/:id/players/{online,history}
// File work and blocking registry operations run on state.workers.
void register_instances_routes(AdminRouterBuilder& builder, const AppState& state, InstanceLifecycle lifecycle,
                               LifecycleTimings timings = {});

}  // namespace dravik::server::web::controllers::instances
