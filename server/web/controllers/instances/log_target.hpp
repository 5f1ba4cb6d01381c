#pragma once

#include <string_view>

namespace dravik::server::web::controllers::instances {

// The instance controllers logs under one name, so its units share a batch without each
// declaring its own.
inline constexpr std::string_view kLogTarget = "dravik_server::web::instances";

}  // namespace dravik::server::web::controllers::instances
