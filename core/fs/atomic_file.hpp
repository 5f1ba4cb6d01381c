#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace dravik::core::fs {

// Writes a record whole: a temporary file in the target's folder, created
// with the final mode, is written, flushed to disk and renamed over the
// target; then the folder itself is flushed so the rename survives a crash.
// Readers see either the old content or the new one, never a mix.
std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                       std::string_view content,
                                                       mode_t mode = 0644);

// Creates `target` with `content` only when no entry of that name exists yet
// (errc::file_exists otherwise, a dangling link included); used for key files
// that must never be replaced. The content is written and flushed under no
// name, then linked into place, so a reader, or a start after a kill at any
// moment, finds the whole content or no file.
std::expected<void, std::error_code> write_file_exclusive(const std::filesystem::path& target,
                                                          std::string_view content,
                                                          mode_t mode = 0600);

}  // namespace dravik::core::fs
