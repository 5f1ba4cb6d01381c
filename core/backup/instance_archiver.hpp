#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "core/backup/archive_ceilings.hpp"
#include "core/backup/lz4_frame_writer.hpp"
#include "core/fs/confined_path.hpp"
#include "core/backup/progress_log.hpp"

namespace dravik::core::backup {

// Packs every regular file below `instance_dir` (links, pipes, sockets and
// devices skipped; links never followed) into a tar stream inside one LZ4
// frame at `archive_path`. The folders installs run in at its top
// (is_instance_install_staging_name) are left out and not counted: they are
// never part of the instance, only what a killed install left. Blocking. Holds the log's lock throughout and
// appends its one summary line on success only.
// The archive is written beside `archive_path` under a temporary name
// (core::fs::is_temporary_name, which the start-up sweep removes) and renamed into
// place, replacing an existing file, only once it is whole: on any failure
// nothing is left under either name.
// A folder holding more files or bytes than a restore accepts
// (ArchiveCeilings::of_restore, read at each call) fails with a sentence
// giving both totals, e.g. "the instance holds 50,003 files; a restore
// accepts 50,000", and the code past_ceilings_code(); once past a ceiling
// the walk only counts.
std::expected<void, IoError> archive_instance_dir(const std::filesystem::path& instance_dir,
                                                  const std::filesystem::path& archive_path, ProgressLog& log);

// The same, with the compression threads chosen by the caller.
std::expected<void, IoError> archive_instance_dir(const std::filesystem::path& instance_dir,
                                                  const std::filesystem::path& archive_path, ProgressLog& log,
                                                  const Lz4WriterOptions& options);

}  // namespace dravik::core::backup
