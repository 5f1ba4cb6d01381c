#pragma once

#include <expected>
#include <string>

#include "core/model/instance_error.hpp"
#include "server/instance/instance_manager.hpp"

namespace dravik::server::instance {

// Removes an instance: takes it out of the registry under its guard (NotFound
// "Instance not found"; Conflict while it is being cloned, or while a mount
// point lies at or inside its folder), renames its folder aside in one step,
// stops its server through the process stopper, closes its port, picks a new
// active instance when it was the active one, runs the removal hook, and
// removes the folder set aside (links inside removed, not followed). Its
// ports stay reserved until the server has stopped. A folder that cannot be
// renamed aside is Io, and a server that outlives its kill the stopper's
// error: either way the instance is back in the registry as it was, its
// server running. What the removal cannot remove stays under the set-aside
// name, told in the log, for remove_deleted_folders after the next start.
// Blocking.
std::expected<void, core::model::InstanceError> delete_instance(InstanceManager& manager, const std::string& id);

}  // namespace dravik::server::instance
