#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "core/concurrency/job_thread.hpp"

#include "server/app_state.hpp"

namespace dravik::server::startup {

// Every folder an install may have run into: the panel's own server's, and
// each instance's server folder and the instance folder itself (a world
// preview installs there when the server folder is missing).
std::vector<std::filesystem::path> install_target_folders(const AppState& state);

// A panel killed during an install left the folder it ran in, which nothing
// else removes until that server installs again. One job on the worker pool
// has the installer set those of every folder above aside (one rename each)
// and remove them in the background, which a shutdown stops; a server whose
// install begins meanwhile sees to its own first (see
// ServerInstaller::clear_leftovers). Called before any server can start.
void sweep_install_leftovers(const AppState& state);

// What deletes of instances set aside and did not remove (a removal that
// failed, a panel killed mid-delete) goes on the thread returned, which
// holds up no start; stopping it leaves the rest for the next start.
std::shared_ptr<core::concurrency::JobThread> sweep_deleted_instances(const AppState& state);

}  // namespace dravik::server::startup
