#pragma once

#include <expected>
#include <functional>
#include <memory>

#include "server/services/mods/mod_service_error.hpp"

namespace dravik::server::services {

// Keeps the owner of a mods or pack folder (an instance) registered, and its
// folder where it is, while held: dropping it lets a delete go on. It is
// dropped on the thread that took it, within the one step it guards.
using OwnerHold = std::shared_ptr<void>;

// Holds the owner, or refuses (NotFound) once it was deleted. Blocking: it
// may wait for another change of the owner.
using HoldOwner = std::function<std::expected<OwnerHold, ModServiceError>()>;

// Runs `hold`; an empty one (the legacy server, whose folders always stay)
// holds nothing and never refuses.
inline std::expected<OwnerHold, ModServiceError> hold_owner(const HoldOwner& hold) {
  if (!hold) return OwnerHold();
  return hold();
}

// Whether the owner is still there: held and let go at once.
inline std::expected<void, ModServiceError> owner_still_there(const HoldOwner& hold) {
  auto held = hold_owner(hold);
  if (!held) return std::unexpected(std::move(held.error()));
  return {};
}

}  // namespace dravik::server::services
