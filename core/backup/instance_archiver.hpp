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

// Packs every regular file and symbolic link below `instance_dir` into a tar
// stream inside one LZ4 frame at `archive_path`. Links go in as links, their
// text byte for byte, and are never followed; pipes, sockets, devices and
// mount points (looked up in the mount table, never asked anything) are left
// out. The folders installs run in at its top
// (is_instance_install_staging_name) are left out and not counted: they are
// never part of the instance, only what a killed install left. Blocking.
// Holds the log's lock throughout and, on success only, appends what
// ArchiveNotes says of links leading outside the folder and of what was left
// out, then its one summary line (its count of files leaves links out).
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
