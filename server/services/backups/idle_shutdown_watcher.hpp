#pragma once

#include <chrono>
#include <string_view>

namespace dravik::server::instance {
class InstanceLifecycle;
}

namespace dravik::server::services {

inline constexpr std::string_view kIdleShutdownLogTarget = "dravik_server::services::idle_shutdown";
// The pause before each pass, counted from the end of the previous one.
inline constexpr std::chrono::seconds kIdleShutdownPeriod{2};

// One look at every instance with idle shutdown on: a running, ready server
// that has had no player and no pending join intent for its idle period is
// stopped with the reason "idle" (so a player's login wakes it again), one
// after another. An instance held by a backup, restore or clone is left
// alone. Time comes from the registry's monotonic clock. Blocking: it waits
// for each stop.
void idle_shutdown_pass(instance::InstanceLifecycle& lifecycle);

}  // namespace dravik::server::services
