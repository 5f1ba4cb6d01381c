#include <mutex>

#include "server/instance/instance_manager.hpp"

namespace dravik::server::instance {

namespace {

RunInfo run_of(const process::ProcessManager& manager) {
  const auto& shared = *manager.state();
  std::lock_guard lock(shared.mutex);
  const auto& state = shared.state;
  return RunInfo{
      .started_at = state.started_at.value_or(std::chrono::system_clock::now()),
      .exit_code = state.running ? 0 : state.exit_code,
      .stop_requested = state.stop_requested,
  };
}

}  // namespace

// Kept apart from the registry's other queries: only the crash analysis
// reads it. The process-state lock is taken under the registry lock, as the
// lock order allows.
std::optional<RunInfo> InstanceManager::run_info(std::string_view id) const {
  std::lock_guard lock(registry_mutex_);
  if (auto process = state_.processes.find(id); process != state_.processes.end() && process->second) {
    return run_of(*process->second);
  }
  auto stop = state_.last_stops.find(id);
  if (stop == state_.last_stops.end()) return std::nullopt;
  return RunInfo{
      .started_at = stop->second.started_at.value_or(std::chrono::system_clock::now()),
      .exit_code = stop->second.exit_code,
      .stop_requested = stop->second.stop_requested,
  };
}

}  // namespace dravik::server::instance
