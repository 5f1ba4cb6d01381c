#include <mutex>

#include "server/instance/instance_manager.hpp"

namespace dravik::server::instance {

// Kept apart from the registry's other queries: only the instance view and
// the starts that nobody waits for use it.
std::optional<std::string> InstanceManager::start_failure(std::string_view id) const {
  std::lock_guard lock(registry_mutex_);
  if (auto found = state_.start_failures.find(id); found != state_.start_failures.end()) return found->second;
  return std::nullopt;
}

void InstanceManager::record_start_failure(std::string_view id, std::string sentence) {
  std::lock_guard lock(registry_mutex_);
  if (!state_.configs.contains(id)) return;  // deleted meanwhile
  state_.start_failures.insert_or_assign(std::string(id), std::move(sentence));
}

void InstanceManager::clear_start_failure(std::string_view id) {
  std::lock_guard lock(registry_mutex_);
  if (auto found = state_.start_failures.find(id); found != state_.start_failures.end()) {
    state_.start_failures.erase(found);
  }
}

}  // namespace dravik::server::instance
