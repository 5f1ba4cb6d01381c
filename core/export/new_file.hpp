#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace dravik::core::export_ {

// Writes `content` to a hidden temporary file in `folder`, flushes it, then
// gives it the first name `name_for(0)`, `name_for(1)`, ... that is free,
// never replacing an entry (rename without replace, or a hard link where the
// file system lacks that). Readers see the whole file or nothing. Returns the
// name used; errc::file_exists when all `attempts` names were taken.
std::expected<std::string, std::error_code> publish_under_free_name(
    const std::filesystem::path& folder, std::string_view content,
    const std::function<std::string(std::size_t attempt)>& name_for, std::size_t attempts, mode_t mode = 0644);

}  // namespace dravik::core::export_
