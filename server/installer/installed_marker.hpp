#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/model/mod_loader_info.hpp"
#include "server/installer/installed_state.hpp"

namespace dravik::server::installer {

// The record of what a server folder holds, written after an installation.
inline constexpr std::string_view kMarkerFile = ".dravik_installed.json";
// Present from before the old binaries are cleaned until the marker is
// written: an install that died in between is redone, never trusted.
inline constexpr std::string_view kInstallingFile = ".dravik_installing";

// Whether `server_dir` already holds this version and loader: its launch file
// exists (server.jar, quilt-server-launch.jar, or a Forge argument file for
// the loader version), no install is in progress, and the marker, when it is
// readable at all, agrees (blank versions match anything). A launch file
// without a marker (imported, hand-made) counts as installed.
bool is_server_installed(const std::filesystem::path& server_dir, const std::filesystem::path& server_jar,
                         std::string_view minecraft_version, const core::model::ModLoaderInfo& loader);

// Removes the launch files, argument files, marker and libraries/ of an
// earlier installation; worlds, configs, mods and the EULA stay. Errors
// are ignored.
void clean_server_files(const std::filesystem::path& server_dir);

// Writes the marker atomically with the values as configured.
std::expected<void, std::error_code> write_installed_state(const std::filesystem::path& server_dir,
                                                           std::string_view minecraft_version,
                                                           const core::model::ModLoaderInfo& loader);

}  // namespace dravik::server::installer
