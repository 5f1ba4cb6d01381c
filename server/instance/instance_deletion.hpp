#pragma once

#include <expected>
#include <string>

#include "core/model/instance_error.hpp"
#include "server/instance/instance_manager.hpp"

namespace dravik::server::instance {

// Removes an instance. It stays registered and listed, held by a deletion
// mark (other changes to it are refused as busy), until its server has
// stopped: NotFound "Instance not found"; Conflict while another operation
// holds it, or when a mount point lies at or inside its folder; Io when the
// folder could not be renamed aside (immutable or append-only, or its parent
// is, or not writable), all found before the server is asked to stop. The
// server then stops through the process stopper while its folder keeps its
// name (a game writes there by absolute path until it exits); one that
// outlives its kill leaves the instance registered, running and whole, and
// is the stopper's error. Once it has stopped, the folder is renamed aside in
// one step, the record leaves the registry, the port is closed, a new
// active instance is picked when it was the active one, the removal hook
// runs, and the folder set aside is removed (links inside removed, not
// followed, no other mount entered). What the removal cannot remove stays
// under the set-aside name, told in the log, for remove_deleted_folders
// after the next start. Blocking.
std::expected<void, core::model::InstanceError> delete_instance(InstanceManager& manager, const std::string& id);

}  // namespace dravik::server::instance
