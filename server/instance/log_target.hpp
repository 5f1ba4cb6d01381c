#pragma once

#include <string_view>

namespace dravik::server::instance {

// The instance area logs under one name, so its units share a batch without each
// declaring its own.
inline constexpr std::string_view kLogTarget = "dravik_server::instance";

}  // namespace dravik::server::instance
