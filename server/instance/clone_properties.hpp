#pragma once

#include <cstdint>
#include <filesystem>

namespace dravik::server::instance {

// Points a cloned server's server.properties at its new internal port: the
// `server-port` and `query.port` entries the file already has are set to
// `internal_port` (through the properties writer, last occurrence wins);
// absent keys are not added. A file that cannot be read or written is left
// as copied, with a warning.
void rewrite_clone_ports(const std::filesystem::path& server_properties, std::int32_t internal_port);

}  // namespace dravik::server::instance
