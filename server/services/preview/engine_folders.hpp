#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "server/process/properties_locks.hpp"
#include "server/services/preview/preview_request.hpp"

namespace dravik::server::services::preview {

// Copies a folder tree; links are skipped, FIFOs and devices refused, targets
// created beneath the target folder without following links.
std::expected<void, std::string> copy_dir_recursive(const std::filesystem::path& source,
                                                    const std::filesystem::path& target);

// Makes seed_dir (instance_dir/.cache/world-seeds/<folder>) a runnable engine
// folder: launch files, libraries, the selected terrain mods, datapacks,
// eula.txt and the engine's server.properties. Never overwrites what is there.
std::expected<void, std::string> prepare_seed_cache_dir(process::PropertiesLocks& locks,
                                                        const std::filesystem::path& instance_dir,
                                                        const std::filesystem::path& server_root,
                                                        const std::filesystem::path& seed_dir,
                                                        const WorldPreviewRequest& request, std::uint16_t port);

// Copies the selected terrain mods from instance_dir/mods into an empty
// server_root/mods. Every failure is ignored.
void copy_terrain_mods(const std::filesystem::path& instance_dir, const std::filesystem::path& server_root,
                       const WorldPreviewRequest& request);

}  // namespace dravik::server::services::preview
