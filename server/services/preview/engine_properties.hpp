#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "server/process/properties_locks.hpp"

namespace dravik::server::services::preview {

// The engine's server.properties text made from `text` (see below), or the
// sentence why it cannot be: text that is not UTF-8, a file the game could
// not load, a seed that is no property value, or a result in which the game
// would not read exactly the port, 127.0.0.1 and the seed.
std::expected<std::string, std::string> compose_engine_properties(std::string_view text, std::string_view seed,
                                                                  std::uint16_t port);

// Rewrites the server.properties at `path` with the engine's settings: port
// and address forced, the others set at their last occurrence, `level-seed`
// only when the trimmed seed is not empty. A file that is not UTF-8 is
// refused, never emptied. Takes the folder's properties lock. The error is a
// sentence.
std::expected<void, std::string> write_engine_properties(process::PropertiesLocks& locks,
                                                         const std::filesystem::path& path, std::string_view seed,
                                                         std::uint16_t port);

// Sets `server-port` back in an existing file and keeps every other line;
// a missing file is left missing.
std::expected<void, std::string> restore_server_port(process::PropertiesLocks& locks,
                                                     const std::filesystem::path& path, std::uint16_t port);

// `bytes` with only `level-seed` set: the line of its last occurrence becomes
// "level-seed=<seed>" (its line end kept), or the line is added at the end;
// every other byte stays as it was.
std::string with_level_seed(std::string_view bytes, std::string_view seed);

// Before an engine runs in an instance's own server folder its
// server.properties is kept (bytes, or "was missing") in a record under the
// instance's ".cache"; afterwards, on a kill, and at start-up after a panel
// death it is put back, with only `level-seed` set when a seed was asked.
std::expected<void, std::string> stash_live_properties(process::PropertiesLocks& locks,
                                                       const std::filesystem::path& instance_dir,
                                                       const std::filesystem::path& server_root,
                                                       std::string_view asked_seed);
// Puts a stashed file back and removes the record; nothing to do without one.
std::expected<void, std::string> restore_live_properties(process::PropertiesLocks& locks,
                                                         const std::filesystem::path& instance_dir);
// Start-up: restores every instance folder's stash left by a dead panel.
void restore_stashed_properties(process::PropertiesLocks& locks, const std::filesystem::path& instances_dir);

}  // namespace dravik::server::services::preview
