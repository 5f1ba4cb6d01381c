#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>

#include "core/fs/temp_name.hpp"

namespace dravik::core::fs {

// Whether the sweep passes over a folder, by its path relative to the root.
using SweepPassOver = std::function<bool(const std::filesystem::path& rel)>;
// Whether a folder, by its path relative to the root, is one the panel keeps
// its own files in (its backups, say): swept wherever it is mounted.
using SweepOwnFolder = std::function<bool(const std::filesystem::path& rel)>;

// Removes every regular file with a temporary name (is_temporary_name: the
// panel's own, and nothing a game or a user names by chance) beneath `root`, walking
// by descriptors without following links (a link is never followed out, nor
// a folder swapped for one mid-walk), at most `max_depth` folders deep.
// It never enters a mount point (the mount table is read first: one whose
// file system never answers would hold the walk) but the panel's own folders
// `own` names (an operator puts its backups on a disk of their own), nor a
// folder `pass_over` names. Returns how many were removed; folders that
// cannot be read are skipped.
std::size_t remove_temporaries_beneath(const std::filesystem::path& root, int max_depth = 32,
                                       const SweepPassOver& pass_over = {}, const SweepOwnFolder& own = {});

}  // namespace dravik::core::fs
