#pragma once

#include <string_view>

#include "server/instance/instance_manager.hpp"

namespace dravik::server::instance {

inline constexpr std::string_view kIdleStopReason = "idle";

// An instance sleeps when nothing runs, starts or stops for it and either it
// was stopped for idleness or servers run through an execution driver (a
// container is cheap to start again); a player's login may then wake it.
bool is_instance_sleeping(const InstanceManager& registry, std::string_view id);

}  // namespace dravik::server::instance
