#pragma once

#include "server/app_state.hpp"
#include "server/web/routing/router.hpp"

namespace dravik::server::web::controllers::files {

using namespace dravik::server::web::routing;

// The file manager of each instance's server folder, under
// /api/instances/:id/files, in the protected group. File work runs on the
// state's workers; uploads stream to disk and carry no body limit.
void register_files_routes(AdminRouterBuilder& builder, const AppState& state);

}  // namespace dravik::server::web::controllers::files
