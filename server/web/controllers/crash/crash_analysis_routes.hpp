#pragma once

#include "server/app_state.hpp"
#include "server/web/routing/router.hpp"

namespace dravik::server::web::controllers::crash {

using namespace dravik::server::web::routing;

// Registers in the protected group:
//   GET /api/instances/:id/crash-analysis   why the stopped server crashed
// The logs are read and matched on state.workers; overlapping requests for
// one instance share one analysis.
void register_crash_analysis_routes(AdminRouterBuilder& builder, const AppState& state);

}  // namespace dravik::server::web::controllers::crash
