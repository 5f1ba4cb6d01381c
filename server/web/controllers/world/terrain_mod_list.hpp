#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string_view>

#include "server/app_state.hpp"
#include "server/web/routing/api_error.hpp"

namespace dravik::server::web::controllers::world {

// {"candidates": [...]}: the instance's installed mods (else the jars of its
// mods folder), each judged by its file name, likely terrain mods first,
// then by name in byte order. Errors: those of the instance's mod context
// (404 for an unknown instance) and of its mod listing. Blocking.
std::expected<nlohmann::ordered_json, routing::ApiError> terrain_mod_candidates(const AppState& state,
                                                                                std::string_view id);

}  // namespace dravik::server::web::controllers::world
