#pragma once

#include <string_view>

#include "server/config/environment.hpp"

namespace dravik::server::net {

inline constexpr std::string_view kCloudEnabledVariable = "DRAVIK_CLOUD_ENABLED";

// Whether the panel runs as a headless cloud node. DRAVIK_CLOUD_ENABLED,
// read at each call, decides when set: "true" in any letter case or "1" is
// on, any other UTF-8 value off. Unset or not UTF-8, `configured` (the
// `enabled` flag of the `cloud` block) decides. The router asks once, when
// it is built, and keeps the answer.
bool cloud_mode_enabled(bool configured, const config::EnvLookup& env = config::read_process_env);

}  // namespace dravik::server::net
