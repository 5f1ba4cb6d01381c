#pragma once

#include <expected>
#include <filesystem>

#include "core/model/instance_error.hpp"

namespace dravik::server::instance {

struct TreeCopyOptions {
  bool copy_world = true;  // false: leave out world, saves and world_* entries at every depth
  bool copy_mods = true;   // false: leave out the top-level mods folder
};

// Copies an instance folder into `target` (created when missing). The
// top-level instance.json is never copied. Symbolic links are skipped with a
// warning and never followed; files keep their permission bits; an entry that
// is neither a file nor a folder (pipe, socket, device) fails the copy. The
// first failure ends the copy; what was copied stays.
std::expected<void, core::model::InstanceError> copy_instance_tree(const std::filesystem::path& source,
                                                                   const std::filesystem::path& target,
                                                                   const TreeCopyOptions& options,
                                                                   bool top_level = true);

}  // namespace dravik::server::instance
