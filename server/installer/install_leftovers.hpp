#pragma once

#include <filesystem>
#include <stop_token>

namespace dravik::server::installer {

// What installs into `server_dir` killed midway (a panel killed with them)
// left are their folders beside it (core::model::is_install_staging_name).
// Each real folder of the panel's own user is renamed in one step to its
// set-aside name (core::model::is_install_leftover_name), where no install
// can hold it; a link, a file or a folder of another owner under such a
// name stays. Nothing inside the server folder is touched: the game and the
// file manager write there, so no name in it is the panel's. The caller
// holds the folder's install lock, so no running install's folder is taken.
// Answers whether any folder set aside (now or earlier) waits there for
// remove_set_aside_leftovers. Failures are logged only.
bool set_aside_install_leftovers(const std::filesystem::path& server_dir);

// Removes the folders set aside beside `server_dir`, each beneath its parent
// without following a link. Takes as long as the trees are large, so it runs
// off every start, stop and shutdown (on the installer's JobThread); once `stop` is
// requested it ends before its next entry and leaves the rest for a later
// pass. Needs no lock: no install uses a set-aside name. Failures are logged.
void remove_set_aside_leftovers(const std::filesystem::path& server_dir, std::stop_token stop = {});

}  // namespace dravik::server::installer
