#pragma once

#include "server/app_state.hpp"
#include "server/web/routing/router.hpp"

namespace dravik::server::web::controllers::world {

using namespace dravik::server::web::routing;

// Registers the world map endpoints in the protected group:
//   GET  /api/instances/:id/world-map/tile   one region tile (PNG or 204)
//   GET  /api/instances/:id/terrain-mods     the mods that may shape terrain
//   POST /api/instances/:id/preview-seed     a one-shot seed preview, awaited
//   POST /api/instances/:id/pregenerate      the same generation, detached
//   POST /api/instances/:id/world-map/generate-area     forceloads on the running server
//   POST /api/instances/:id/world-map/boot-and-explore  seed, EULA and a start for exploring
//   POST /api/instances/:id/world-map/reset-world-seed  wipe the world for a new seed
//   POST /api/instances/:id/world-map/session/{ensure,stream-viewport,stop}
//                                            the instance's warm engine, or
//                                            its own server while it runs
// Tiles render on state.tile_workers, so a map cannot starve the other
// requests (on state.workers when the state has no such pool); generations run on state.engine_workers after
// claiming the instance's place in state.engines; the live map's calls
// block on state.workers.
void register_world_routes(AdminRouterBuilder& builder, const AppState& state);

}  // namespace dravik::server::web::controllers::world
