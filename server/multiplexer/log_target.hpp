#pragma once

#include <string_view>

namespace dravik::server::multiplexer {

// The multiplexer logs under one name, so its units share a batch without each
// declaring its own.
inline constexpr std::string_view kLogTarget = "dravik_server::multiplexer::tcp";

}  // namespace dravik::server::multiplexer
