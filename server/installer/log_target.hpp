#pragma once

#include <string_view>

namespace dravik::server::installer {

// The installer area logs under one name, so its units share a batch without
// each declaring its own.
inline constexpr std::string_view kLogTarget = "dravik_server::installer";

}  // namespace dravik::server::installer
