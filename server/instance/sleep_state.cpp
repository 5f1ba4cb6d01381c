/*
 * Answers from the phase first, then the execution driver, and reads the record only when neither
 * settles it.
 */
#include "server/instance/sleep_state.hpp"

namespace dravik::server::instance {

bool is_instance_sleeping(const InstanceManager& registry, std::string_view id) {
  if (registry.phase(id) != InstancePhase::stopped) return false;
  if (registry.execution_driver()) return true;
  auto config = registry.get_instance(id);
  // Without a record the answer is false.
  return config && config->last_shutdown_reason == kIdleStopReason;
}

}  // namespace dravik::server::instance
