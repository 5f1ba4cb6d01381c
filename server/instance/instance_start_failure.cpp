/*
 * Keeps one start-failure sentence per instance id and takes back the registration of a process
 * that was not launched. Each method holds the registry lock throughout, so its lookup and the
 * change that follows form one step.
 */
#include <mutex>

#include "server/instance/instance_manager.hpp"

namespace dravik::server::instance {

// Kept apart from the registry's other queries: only the instance view, the
// starts that nobody waits for and a start that failed use these.
std::optional<std::string> InstanceManager::start_failure(std::string_view id) const {
  std::lock_guard lock(registry_mutex_);
  if (auto found = state_.start_failures.find(id); found != state_.start_failures.end()) return found->second;
  return std::nullopt;
}

void InstanceManager::record_start_failure(std::string_view id, std::string sentence) {
  std::lock_guard lock(registry_mutex_);
  if (!state_.configs.contains(id)) return;  // deleted meanwhile
  // A newer failure replaces the older sentence, so an id has at most one.
  state_.start_failures.insert_or_assign(std::string(id), std::move(sentence));
}

void InstanceManager::withdraw_unlaunched_process(std::string_view id,
                                                  const std::shared_ptr<process::ProcessManager>& unlaunched,
                                                  std::shared_ptr<process::ProcessManager> previous) {
  std::lock_guard lock(registry_mutex_);
  const auto found = state_.processes.find(id);
  // The pointers are compared because another start may have registered its own process under this
  // id meanwhile; that one must stay.
  if (found == state_.processes.end() || found->second != unlaunched) return;
  // With an earlier process to put back, the player tracker is not erased here; without one,
  // process entry and tracker both go.
  if (previous) {
    register_process_locked(id, std::move(previous));
    return;
  }
  state_.processes.erase(found);
  if (auto tracker = state_.player_trackers.find(id); tracker != state_.player_trackers.end()) {
    state_.player_trackers.erase(tracker);
  }
}

void InstanceManager::clear_start_failure(std::string_view id) {
  std::lock_guard lock(registry_mutex_);
  if (auto found = state_.start_failures.find(id); found != state_.start_failures.end()) {
    state_.start_failures.erase(found);
  }
}

}  // namespace dravik::server::instance
