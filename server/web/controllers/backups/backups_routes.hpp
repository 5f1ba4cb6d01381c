#pragma once

#include "core/model/instance_error.hpp"
#include "server/app_state.hpp"
#include "server/services/backups/backup_error.hpp"
#include "server/web/routing/router.hpp"

namespace dravik::server::web::controllers::backups {

using namespace dravik::server::web::routing;

// Registers the backup routes of the protected group below
// /api/instances/:id/backups: list, take one, retention, restore.
void register_backups_routes(AdminRouterBuilder& builder, const AppState& state);

// A run's or a restore's error as the routes answer it: NotFound 404,
// Conflict 409, Invalid 400, Io 500, the message unchanged.
ApiError api_error_from_backup_error(const services::BackupError& error);

// The registry's refusal to store a retention: NotFound 404, a conflict or
// an invalid request 400, anything else 500, each with the registry's text.
ApiError api_error_from_retention_error(const core::model::InstanceError& error);

}  // namespace dravik::server::web::controllers::backups
