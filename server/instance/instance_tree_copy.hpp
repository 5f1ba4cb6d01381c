#pragma once

#include <expected>
#include <filesystem>

#include "core/backup/archive_ceilings.hpp"
#include "core/model/instance_error.hpp"

namespace dravik::server::instance {

// Folders nested deeper than this below the instance folder fail a copy: no
// real server folder comes near, and each level holds two descriptors open.
inline constexpr int kMaxTreeCopyDepth = 64;

struct TreeCopyOptions {
  bool copy_world = true;  // false: leave out world, saves and world_* entries at every depth
  bool copy_mods = true;   // false: leave out the top-level mods folder
  // The most files and bytes the copy may hold, each file at its full
  // length (a sparse one too): a clone takes what a restore would take.
  core::backup::ArchiveCeilings ceilings;
};

// Copies an instance folder into `target` (created when missing). The
// top-level instance.json is never copied, nor the folders installs run in
// (is_instance_install_staging_name), which are not counted either. Every entry is reached from its
// folder's descriptor, never by a path: a link is skipped with a warning and
// never followed, so is anything else that is neither a file nor a folder (a
// pipe, socket or device, which is never opened), and nothing is written
// through a link. Files keep their permission bits (read, write and execute
// only) and their holes.
// A tree past `options.ceilings` is refused as too large with a sentence
// giving its totals (from the first file past them on, the walk only
// counts); one nested deeper than kMaxTreeCopyDepth is refused as a
// conflict. Other failures are I/O errors. Sentences name entries by their path
// relative to `source`, never by a host path. The first failure ends the
// copy; what was copied stays for the caller to remove.
std::expected<void, core::model::InstanceError> copy_instance_tree(const std::filesystem::path& source,
                                                                   const std::filesystem::path& target,
                                                                   const TreeCopyOptions& options);

}  // namespace dravik::server::instance
