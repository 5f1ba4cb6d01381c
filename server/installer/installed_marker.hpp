#pragma once

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <optional>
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
// is a regular file, not a link (server.jar, quilt-server-launch.jar, or a
// Forge argument file for the loader version), no install is in progress,
// and the marker, when it is readable at all, agrees (blank versions match
// anything). A launch file without a marker (imported, hand-made) counts as
// installed.
bool is_server_installed(const std::filesystem::path& server_dir, const std::filesystem::path& server_jar,
                         std::string_view minecraft_version, const core::model::ModLoaderInfo& loader);

// One entry moved aside into .replaced/ by an install.
struct ReplacedFile {
  std::filesystem::path moved_to;
  // Written by an earlier install of the panel (the marker's or an
  // interrupted install's); anything else may be the operator's own.
  bool panel_written = false;
};

// What an earlier install of the panel left in a server folder, read before
// the cleaning moves its marker away.
struct EarlierInstall {
  std::optional<struct timespec> marker_written;  // the marker, written last
  bool interrupted = false;                       // its sentinel is still there

  // Whether the entry `entry` (its own metadata, never a link's target) was
  // written by that install: no newer than its marker, or anything but a
  // link of an install that never finished. The panel writes no links.
  bool wrote(const struct stat& entry) const;
};
EarlierInstall read_earlier_install(const std::filesystem::path& server_dir);

// Moves the launch files, argument files, marker and libraries/ of an
// earlier installation into .replaced/ (a name taken there gets a number),
// links at those names included, never followed; worlds, configs, mods and
// the EULA stay. Nothing is deleted; an entry that cannot be moved ends the
// cleaning with the sentence why (what was moved before it stays in
// .replaced/).
std::expected<std::vector<ReplacedFile>, std::string> clean_server_files(const std::filesystem::path& server_dir,
                                                                         const EarlierInstall& earlier);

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
