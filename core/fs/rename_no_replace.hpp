#pragma once

#include <filesystem>
#include <system_error>

namespace dravik::core::fs {

// Renames `from` to `to` in one step, failing with errc::file_exists instead
// of replacing an entry that has the new name already.
std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace dravik::core::fs
