#pragma once

#include <string_view>

namespace dravik::server::process {

// The process area logs under one name, so its units share a batch without each
// declaring its own.
inline constexpr std::string_view kLogTarget = "dravik_server::process";

}  // namespace dravik::server::process
