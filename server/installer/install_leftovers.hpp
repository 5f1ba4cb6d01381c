#pragma once

#include <filesystem>

namespace dravik::server::installer {

// Removes what installs into `server_dir` killed midway (a panel killed
// with them) left: their folders beside it, and the ones an earlier panel
// made inside a server folder on a mount of its own
// (core::model::is_legacy_install_staging_name). Only real folders of the
// panel's own user go, each removed beneath its parent without following a
// link; a link, a file or a folder of another owner under such a name stays.
// Nothing of it may run beside an install into the same folder: the caller
// holds that folder's install lock. Failures are logged only.
void remove_install_leftovers(const std::filesystem::path& server_dir);

}  // namespace dravik::server::installer
