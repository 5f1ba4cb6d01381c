/*
 * Keeps the newest restart ticket of each instance id behind one mutex, so a delayed start can
 * tell whether it still counts.
 */
#include "server/web/controllers/settings/pending_restarts.hpp"

namespace dravik::server::web::controllers::settings {

std::uint64_t PendingRestarts::begin(std::string_view id) {
  std::lock_guard lock(mutex_);
  // One counter serves all ids, so a ticket voided by cancel does not match one issued later.
  const std::uint64_t ticket = next_ticket_++;
  tickets_.insert_or_assign(std::string(id), ticket);
  return ticket;
}

bool PendingRestarts::is_current(std::string_view id, std::uint64_t ticket) const {
  std::lock_guard lock(mutex_);
  const auto found = tickets_.find(id);
  return found != tickets_.end() && found->second == ticket;
}

bool PendingRestarts::take(std::string_view id, std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  const auto found = tickets_.find(id);
  // Compare and erase share one lock, so two takers of the same ticket cannot both win.
  if (found == tickets_.end() || found->second != ticket) return false;
  tickets_.erase(found);
  return true;
}

void PendingRestarts::cancel(std::string_view id) {
  std::lock_guard lock(mutex_);
  if (const auto found = tickets_.find(id); found != tickets_.end()) tickets_.erase(found);
}

}  // namespace dravik::server::web::controllers::settings
