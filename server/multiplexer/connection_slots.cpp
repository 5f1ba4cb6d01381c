/*
 * Counts open connections in total and per address under one mutex. try_take() raises both counts
 * and returns a slot that lowers them again when it is destroyed or overwritten.
 */
#include "server/multiplexer/connection_slots.hpp"

namespace dravik::server::multiplexer {

// The moved-from slot is left without an owner, so its destructor gives nothing back.
ConnectionSlot::ConnectionSlot(ConnectionSlot&& other) noexcept
    : owner_(std::move(other.owner_)), address_(std::move(other.address_)) {}

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
  if (this != &other) {
    // The share held so far is returned before the new one replaces it.
    if (owner_) owner_->release(address_);
    owner_ = std::move(other.owner_);
    address_ = std::move(other.address_);
  }
  return *this;
}

ConnectionSlot::~ConnectionSlot() {
  if (owner_) owner_->release(address_);
}

std::expected<ConnectionSlot, SlotRefusal> ConnectionSlots::try_take(const std::string& address) {
  std::lock_guard lock(mutex_);
  // Looked up without inserting, so a refusal adds no entry.
  auto found = per_address_.find(address);
  if (found != per_address_.end() && found->second >= max_per_address_) {
    return std::unexpected(SlotRefusal::address_full);
  }
  if (total_ >= max_total_) return std::unexpected(SlotRefusal::process_full);
  ++total_;
  ++per_address_[address];
  // Needs this object to be owned by a shared_ptr; the slot then keeps it alive.
  return ConnectionSlot(shared_from_this(), address);
}

std::size_t ConnectionSlots::open_count() const {
  std::lock_guard lock(mutex_);
  return total_;
}

std::size_t ConnectionSlots::count_for(const std::string& address) const {
  std::lock_guard lock(mutex_);
  auto found = per_address_.find(address);
  return found == per_address_.end() ? 0 : found->second;
}

void ConnectionSlots::release(const std::string& address) {
  std::lock_guard lock(mutex_);
  if (total_ > 0) --total_;
  auto found = per_address_.find(address);
  if (found == per_address_.end()) return;
  if (--found->second == 0) per_address_.erase(found);
}

}  // namespace dravik::server::multiplexer
