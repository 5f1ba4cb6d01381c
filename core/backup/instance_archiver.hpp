#pragma once

#include <expected>
#include <filesystem>
#include <optional>

#include "core/backup/lz4_frame_writer.hpp"
#include "core/fs/confined_path.hpp"
#include "core/backup/progress_log.hpp"

namespace dravik::core::backup {

// Packs every regular file below `instance_dir` (links, pipes, sockets and
// devices skipped; links never followed) into a tar stream inside one LZ4
// frame at `archive_path`, truncating an existing file. Blocking. Holds the
// log's lock throughout and appends its one summary line on success only. On
// failure the archive holds what was written so far; removing it is the
// caller's task.
std::expected<void, IoError> archive_instance_dir(const std::filesystem::path& instance_dir,
                                                  const std::filesystem::path& archive_path, ProgressLog& log);

// The same, with the compression threads chosen by the caller.
std::expected<void, IoError> archive_instance_dir(const std::filesystem::path& instance_dir,
                                                  const std::filesystem::path& archive_path, ProgressLog& log,
                                                  const Lz4WriterOptions& options);

// Opens for reading what a listing of the folder `folder_fd` called the
// regular file `name`, never following a link nor blocking on a pipe: none
// when it is no longer a regular file (a link, pipe or socket put in its
// place). The error is the system's error number.
std::expected<std::optional<fs::OwnedFd>, int> open_listed_file(int folder_fd, const char* name);

}  // namespace dravik::core::backup
