#pragma once

#include <expected>
#include <string>

#include "core/model/instance_error.hpp"
#include "server/instance/instance_manager.hpp"

namespace dravik::server::instance {

// Removes an instance: takes it out of the registry under its guard (NotFound
// "Instance not found"; Conflict while it is being cloned), stops its server
// through the process stopper, closes its port, picks a new active instance
// when it was the active one, runs the removal hook, and removes its folder (links inside removed,
// not followed). Its ports stay reserved until the server has stopped. The
// folder is first renamed aside in one step: one that cannot be is Io, the
// instance back in the registry as it was; once it is, the delete has
// happened, and what its removal cannot remove stays under the set-aside
// name, told in the log.
// Blocking.
std::expected<void, core::model::InstanceError> delete_instance(InstanceManager& manager, const std::string& id);

}  // namespace dravik::server::instance
