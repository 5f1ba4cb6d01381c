#pragma once

#include <cstddef>
#include <filesystem>

#include "core/fs/temp_name.hpp"

namespace dravik::core::fs {

// Removes every regular file with a temporary name (is_temporary_name: the
// panel's own, and nothing a game or a user names by chance) beneath `root`, walking
// by descriptors without following links (a link is never followed out, nor
// a folder swapped for one mid-walk), at most `max_depth` folders deep.
// Returns how many were removed; folders that cannot be read are skipped.
std::size_t remove_temporaries_beneath(const std::filesystem::path& root, int max_depth = 32);

}  // namespace dravik::core::fs
