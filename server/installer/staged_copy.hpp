#pragma once

#include <expected>
#include <string>

namespace dravik::server::installer {

// Copies the regular file `name` of the open folder `from_fd` into the open
// folder `to_fd` under the same name: an installer's output that a rename
// cannot carry into the server folder (another mount). The copy is written
// under a fresh ".tmp." name, which no file listing shows and no user may
// take, opened without following anything; it takes the file's permission
// bits and then its name, only while nothing has that name, so a copy cut
// short never passes for the installed file. The error is the system's
// error number; no temporary file is left then.
std::expected<void, int> copy_staged_file(int from_fd, int to_fd, const std::string& name);

}  // namespace dravik::server::installer
