#pragma once

#include <memory>

#include "core/api/versions/version_catalog.hpp"
#include "core/concurrency/worker_pool.hpp"
#include "server/web/routing/router.hpp"

namespace dravik::server::web::controllers::system {

using namespace dravik::server::web::routing;

// Registers, in the protected group: GET /api/versions/minecraft and GET
// /api/versions/loaders, each answered on the workers (they may wait on the
// network for up to the catalogue's timeout).
void register_version_routes(AdminRouterBuilder& builder, std::shared_ptr<core::api::versions::VersionCatalog> catalog,
                             std::shared_ptr<core::concurrency::WorkerPool> workers);

}  // namespace dravik::server::web::controllers::system
