#pragma once

#include <string_view>

#include "server/app_state.hpp"
#include "server/services/import/import_error.hpp"
#include "server/web/routing/api_error.hpp"
#include "server/web/routing/router.hpp"

namespace dravik::server::web::controllers::import_ {

using namespace dravik::server::web::routing;

inline constexpr std::string_view kImportSessionNotFound = "Import session not found: {}";

// Registers the server import routes of the protected group below
// /api/instances/import: analyse an uploaded ZIP, commit, discard.
void register_import_routes(AdminRouterBuilder& builder, const AppState& state);

// An analysis's error: always the client's upload, 400 with the message.
ApiError api_error_from_analysis_error(const services::ImportError& error);

// A commit's error: NotFound 404, Conflict 409, every other kind 400, the
// message unchanged.
ApiError api_error_from_commit_error(const services::ImportError& error);

// A discard's error: Conflict 409 (the import is being committed), any other 500.
ApiError api_error_from_discard_error(const services::ImportError& error);

}  // namespace dravik::server::web::controllers::import_
