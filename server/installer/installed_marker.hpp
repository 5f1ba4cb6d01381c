#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/model/mod_loader_info.hpp"
#include "server/installer/installed_state.hpp"

namespace dravik::server::installer {

// The record of what a server folder holds, written after an installation.
inline constexpr std::string_view kMarkerFile = ".dravik_installed.json";
// Present from an install's first write into the folder until its marker is
// written: a launch file seen beside it may be half-written, so the install
// is redone. An install that fails before writing leaves none.
inline constexpr std::string_view kInstallingFile = ".dravik_installing";
// Where an install puts the binaries it replaces instead of deleting them.
inline constexpr std::string_view kReplacedFolder = ".replaced";

// Whether `server_dir` already holds this version and loader: its launch file
// exists (server.jar, quilt-server-launch.jar, or a Forge argument file for
// the loader version), no install is in progress, and the marker, when it is
// readable at all, agrees (blank versions match anything). A launch file
// without a marker (imported, hand-made) counts as installed.
bool is_server_installed(const std::filesystem::path& server_dir, const std::filesystem::path& server_jar,
                         std::string_view minecraft_version, const core::model::ModLoaderInfo& loader);

// One binary moved aside by clean_server_files.
struct ReplacedFile {
  std::filesystem::path moved_to;
  // Written by an earlier install of the panel (the marker's or an
  // interrupted install's); anything else may be the operator's own.
  bool panel_written = false;
};

// Moves the launch files, argument files, marker and libraries/ of an
// earlier installation into .replaced/ (a name taken there gets a number);
// worlds, configs, mods and the EULA stay. Nothing is deleted; an entry that
// cannot be moved ends the cleaning with the sentence why (what was moved
// before it stays in .replaced/).
std::expected<std::vector<ReplacedFile>, std::string> clean_server_files(const std::filesystem::path& server_dir);

// After a successful install: deletes what the panel itself had written;
// the rest stays in .replaced/. Errors are ignored.
void discard_panel_replaced(const std::filesystem::path& server_dir, const std::vector<ReplacedFile>& replaced);

// Whether the loader's launch file is in the folder (server.jar, the Quilt
// launcher, or a Forge argument file for the loader version).
bool launch_file_present(const std::filesystem::path& server_dir, const std::filesystem::path& server_jar,
                         const core::model::ModLoaderInfo& loader);

// Writes the marker atomically with the values as configured.
std::expected<void, std::error_code> write_installed_state(const std::filesystem::path& server_dir,
                                                           std::string_view minecraft_version,
                                                           const core::model::ModLoaderInfo& loader);

}  // namespace dravik::server::installer
