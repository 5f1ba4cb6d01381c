#pragma once

#include <expected>
#include <string>

#include "server/app_state.hpp"
#include "server/services/preview/preview_generation.hpp"
#include "server/web/routing/api_error.hpp"

namespace dravik::server::web::controllers::world {

// The instance the path names, or its 404 (a hostile id included); other
// registry errors by their kind.
std::expected<void, routing::ApiError> known_instance(const AppState& state, const std::string& id);

// 409 for a conflict, 503 when no engine may start, else 500.
routing::ApiError generation_error(services::preview::GenerationError error);

}  // namespace dravik::server::web::controllers::world
