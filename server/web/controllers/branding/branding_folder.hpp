#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "server/instance/instance_manager.hpp"
#include "server/web/routing/api_error.hpp"

namespace dravik::server::web::controllers::branding {

using namespace dravik::server::web::routing;

// The instance's branding folder, created with its parents when missing; the
// registry's errors as the instance routes answer them, a folder that cannot
// be made 500. Blocking.
std::expected<std::filesystem::path, ApiError> ensure_branding_dir(const instance::InstanceManager& instances,
                                                                   std::string_view id);

}  // namespace dravik::server::web::controllers::branding
