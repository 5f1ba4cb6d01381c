#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "core/model/instance_error.hpp"
#include "server/app_state.hpp"
#include "server/web/routing/api_error.hpp"

namespace dravik::server::web::controllers::instances {

using namespace dravik::server::web::routing;

// Where an instance keeps the game server's own files, inside its folder.
inline constexpr const char* kServerFolder = "server";

// The registry's error as every instance endpoint answers it: NotFound 404,
// Conflict 409, Invalid 400, TooLarge 413 with the registry's sentence, Io
// 500 with the system's text.
ApiError api_error_from_registry_error(const core::model::InstanceError& error);

// The instance's server folder (`server` in its folder), created with its
// parents when missing. An unknown id is 404 "Instance not found: {id}"; a
// folder that cannot be created is 500 with the system's text (map_io_error).
// The path is not canonicalised. Blocking.
std::expected<std::filesystem::path, ApiError> resolve_instance_server_dir(const AppState& state,
                                                                           std::string_view id);
std::expected<std::filesystem::path, ApiError> resolve_instance_server_dir(const instance::InstanceManager& instances,
                                                                           std::string_view id);

}  // namespace dravik::server::web::controllers::instances
