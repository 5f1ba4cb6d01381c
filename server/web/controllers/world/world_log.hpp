#pragma once

#include <string_view>

namespace dravik::server::web::controllers::world {

// The world routes log under the instance controller's name.
inline constexpr std::string_view kWorldLogTarget = "dravik_server::web::controllers::instance_controller";

}  // namespace dravik::server::web::controllers::world
