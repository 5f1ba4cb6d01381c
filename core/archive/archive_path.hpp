#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/archive/archive_error.hpp"

namespace dravik::core::archive {

// Turns an entry name into a relative path that cannot leave the folder it is
// joined to: components split at "/" (a backslash is an ordinary character),
// empty and "." components dropped. None for an absolute name, any ".."
// component, or a name with no ordinary component at all.
std::optional<std::filesystem::path> normalize_archive_path(std::string_view entry_name);

bool is_safe_archive_path(std::string_view entry_name);

// The folder's canonical absolute path, creating it and its missing parents
// (0777 before umask) when it cannot be canonicalised yet.
std::expected<std::filesystem::path, IoError> canonicalize_or_create_dir(const std::filesystem::path& folder);

// The I/O error a restore reports when an entry would land outside its target.
IoError zip_slip_error(const std::filesystem::path& path);

}  // namespace dravik::core::archive
