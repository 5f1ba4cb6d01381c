/*
 * Counts open connections per port under one mutex, so a port added twice stays known until it is
 * removed twice.
 */
#include "server/net/relay_port_registry.hpp"

namespace dravik::server::net {

void RelayPortRegistry::add(std::uint16_t port) {
  std::lock_guard lock(mutex_);
  ++ports_[port];
}

void RelayPortRegistry::remove(std::uint16_t port) {
  std::lock_guard lock(mutex_);
  auto found = ports_.find(port);
  if (found == ports_.end()) return;
  if (--found->second == 0) ports_.erase(found);
}

bool RelayPortRegistry::contains(std::uint16_t port) const {
  std::lock_guard lock(mutex_);
  return ports_.contains(port);
}

std::size_t RelayPortRegistry::size() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  // Adds up the counts, not the keys: a port held twice counts as two.
  for (const auto& [port, open] : ports_) count += open;
  return count;
}

}  // namespace dravik::server::net
