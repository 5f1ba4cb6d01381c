/*
 * Puts the library, platform and setup routes for mods on one builder, so the caller needs a
 * single call and each group keeps its own paths.
 */
#include "server/web/controllers/mods/mods_routes.hpp"

#include "server/web/controllers/mods/mod_library_routes.hpp"
#include "server/web/controllers/mods/mod_platform_routes.hpp"
#include "server/web/controllers/mods/mod_setup_routes.hpp"

namespace dravik::server::web::controllers::mods {

void register_mods_routes(AdminRouterBuilder& builder, const AppState& state) {
  register_mod_library_routes(builder, state);
  register_mod_platform_routes(builder, state);
  register_mod_setup_routes(builder, state);
}

}  // namespace dravik::server::web::controllers::mods
