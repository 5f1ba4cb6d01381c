/*
 * Limits how many slots an address holds at once. take counts up and hands out a Slot; destroying
 * or overwriting that Slot counts down through release, on the same Counts and under its mutex.
 */
#include "server/auth/address_budget.hpp"

#include <algorithm>

namespace dravik::server::auth {

AddressBudget::AddressBudget(std::size_t per_address)
    : per_address_(std::max<std::size_t>(1, per_address)), counts_(std::make_shared<Counts>()) {}

std::optional<AddressBudget::Slot> AddressBudget::take(std::string_view address) {
  std::lock_guard lock(counts_->mutex);
  std::size_t& taken = counts_->taken[std::string(address)];
  // The limit is at least 1, so a refusal only meets an entry that already existed and leaves no
  // zero count behind.
  if (taken >= per_address_) return std::nullopt;
  ++taken;
  return Slot(counts_, std::string(address));
}

std::size_t AddressBudget::in_use(std::string_view address) const {
  std::lock_guard lock(counts_->mutex);
  const auto it = counts_->taken.find(std::string(address));
  return it == counts_->taken.end() ? 0 : it->second;
}

AddressBudget::Slot& AddressBudget::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release();
    counts_ = std::move(other.counts_);
    address_ = std::move(other.address_);
  }
  return *this;
}

void AddressBudget::Slot::release() {
  // A moved-from slot has no counts_, so its place is given back only once.
  if (!counts_) return;
  std::lock_guard lock(counts_->mutex);
  const auto it = counts_->taken.find(address_);
  // Addresses with nothing in flight are dropped, so the map stays small.
  if (it != counts_->taken.end() && --it->second == 0) counts_->taken.erase(it);
  counts_.reset();
}

}  // namespace dravik::server::auth
