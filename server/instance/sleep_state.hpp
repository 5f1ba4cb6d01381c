#pragma once

#include <string_view>

#include "server/instance/instance_manager.hpp"

namespace dravik::server::instance {

inline constexpr std::string_view kIdleStopReason = "idle";

// An instance sleeps when its server was stopped for idleness and nothing
// runs, starts or stops now; a player's login may then wake it.
bool is_instance_sleeping(const InstanceManager& registry, std::string_view id);

}  // namespace dravik::server::instance
