#pragma once

#include <expected>
#include <string>
#include <sys/resource.h>

namespace dravik::server::startup {

// Raises the soft limit on open files to the hard limit: every game
// connection and every relayed socket costs descriptors. Returns the limit
// now in force.
std::expected<rlim_t, std::string> raise_open_files_limit();

}  // namespace dravik::server::startup
