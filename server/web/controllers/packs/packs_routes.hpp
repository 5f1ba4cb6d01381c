#pragma once

#include "server/app_state.hpp"
#include "server/web/routing/router.hpp"

namespace dravik::server::web::controllers::packs {

using namespace dravik::server::web::routing;

// Registers the protected shader and resource pack routes of an instance,
// each for both kinds below /api/instances/:id/{shaderpacks,resourcepacks}:
// GET (list), POST /upload (multipart "file"), POST /install (JSON),
// DELETE /:filename; and for resource packs GET and POST /server-pack (the
// packs the server enforces on its players).
void register_packs_routes(AdminRouterBuilder& builder, const AppState& state);

}  // namespace dravik::server::web::controllers::packs
