#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/fs/confined_path.hpp"

namespace dravik::server::services::preview {

// File work of the engine's folders, beneath a root and never through a
// link: a hostile server can plant links in its own folder and in ".cache".
// Errors are sentences.

// The bytes of the regular file `rel` beneath root, none when it is missing;
// a link, another kind of entry or more than `limit` bytes is refused.
std::expected<std::optional<std::string>, std::string> read_file_beneath(const std::filesystem::path& root,
                                                                         const std::filesystem::path& rel,
                                                                         std::size_t limit);

// The same for a plain path whose last component is never followed.
std::expected<std::optional<std::string>, std::string> read_file_no_follow(const std::filesystem::path& path,
                                                                           std::size_t limit);

// Replaces `rel` beneath root whole (a flushed temporary renamed over it,
// then the folder flushed); its missing folders are created.
std::expected<void, std::string> write_file_beneath_atomic(const std::filesystem::path& root,
                                                           const std::filesystem::path& rel,
                                                           std::string_view content, mode_t mode);

// Copies the regular file `source` (a link there is refused) to `rel`
// beneath root through a temporary renamed into place, so a target is never
// left half written. The copy keeps the source's read, write and execute
// bits, never set-user-ID, set-group-ID or sticky. CreateNew leaves an
// existing target alone (EEXIST).
std::expected<void, std::string> copy_file_beneath(const std::filesystem::path& source,
                                                   const std::filesystem::path& root,
                                                   const std::filesystem::path& rel,
                                                   core::fs::WriteDisposition disposition);

// Creates `rel` below root folder by folder; each must end up a real folder,
// not a link.
std::expected<void, std::string> create_real_directories(const std::filesystem::path& root,
                                                         const std::filesystem::path& rel);

// A real folder (not a link) whose listing yields at least one entry.
bool is_filled_real_directory(const std::filesystem::path& path);

}  // namespace dravik::server::services::preview
