#pragma once

#include <chrono>

#include "server/app_state.hpp"
#include "server/web/routing/router.hpp"

namespace dravik::server::web::controllers::crash {

using namespace dravik::server::web::routing;

struct CrashFixRouteOptions {
  // How long after a fix's stop the server is started again.
  std::chrono::milliseconds restart_delay{1500};
};

// Registers in the protected group:
//   POST /api/instances/:id/crash-fix   applies one remediation action
// The fix runs on state.workers under the instance's operation mark (409
// while a backup, restore, clone, map engine or another fix holds it); with
// autoRestart the server is stopped before the answer and started again on
// the workers restart_delay later.
void register_crash_fix_routes(AdminRouterBuilder& builder, const AppState& state,
                               CrashFixRouteOptions options = {});

}  // namespace dravik::server::web::controllers::crash
