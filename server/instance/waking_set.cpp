/*
 * Guards a set of ids with one mutex, held for a single call, so insert() is the way to test and
 * claim at once.
 */
#include "server/instance/waking_set.hpp"

namespace dravik::server::instance {

bool WakingSet::insert(std::string_view id) {
  std::lock_guard lock(mutex_);
  return ids_.emplace(id).second;
}

bool WakingSet::contains(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return ids_.contains(id);
}

void WakingSet::erase(std::string_view id) {
  std::lock_guard lock(mutex_);
  // An absent id is ignored.
  if (auto found = ids_.find(id); found != ids_.end()) ids_.erase(found);
}

}  // namespace dravik::server::instance
