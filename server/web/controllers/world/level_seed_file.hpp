#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "server/process/properties_locks.hpp"

namespace dravik::server::web::controllers::world {

// A properties file is a few kilobytes; a planted giant is refused, not read.
inline constexpr std::size_t kMaxPropertiesFileBytes = 4 * 1024 * 1024;

// Changes of `level-seed` in the server.properties at `rel` beneath the
// instance folder, under the server folder's properties lock; no link is
// followed. `seed` is trimmed and checked already. Errors are sentences.

// Sets the last occurrence (the one the game reads) and keeps every other
// byte; a missing file is created holding that line.
std::expected<void, std::string> set_level_seed(process::PropertiesLocks& locks,
                                                const std::filesystem::path& instance_dir,
                                                const std::filesystem::path& rel, std::string_view seed);

// Rewrites every line whose key is `level-seed` (adding one at the end when
// none is), with line-feed line ends and a final one; a missing file stays
// missing.
std::expected<void, std::string> replace_level_seed_lines(process::PropertiesLocks& locks,
                                                          const std::filesystem::path& instance_dir,
                                                          const std::filesystem::path& rel, std::string_view seed);

}  // namespace dravik::server::web::controllers::world
