#pragma once

#include <cstdint>
#include <filesystem>

#include "server/process/properties_locks.hpp"

namespace dravik::server::instance {

// Points a cloned server's server.properties at its new internal port: the
// `server-port` and `query.port` entries the file already has are set to
// `internal_port` (through the properties writer, last occurrence wins);
// absent keys are not added. A file that cannot be read or written is left
// as copied, with a warning. Runs under the server folder's properties lock.
void rewrite_clone_ports(process::PropertiesLocks& locks, const std::filesystem::path& server_dir,
                         std::int32_t internal_port);

}  // namespace dravik::server::instance
