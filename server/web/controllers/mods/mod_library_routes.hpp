#pragma once

#include "server/app_state.hpp"
#include "server/web/routing/router.hpp"

namespace dravik::server::web::controllers::mods {

using namespace dravik::server::web::routing;

// The mods folder's own routes, protected, each by id (below
// /api/instances/:id) and for the request's instance (below /api/mods):
//   GET  mods                            list (both forms)
//   POST mods/upload, mods/upload-server the multipart "file" (both forms), 201
//   DELETE mods/:filename                204 (both forms)
//   POST mods/bulk-delete, mods/enable, mods/disable (by id only)
//   PATCH mods/:filename/side            (both forms)
void register_mod_library_routes(AdminRouterBuilder& builder, const AppState& state);

}  // namespace dravik::server::web::controllers::mods
