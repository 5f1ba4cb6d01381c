#pragma once

#include <expected>
#include <filesystem>

#include "core/fs/confined_path.hpp"

namespace dravik::server::web::controllers::files {

// Copies the regular file `from` to `to`, both beneath `root`, through a
// ".tmp." file renamed over `to` (CreateNew: renamed only where nothing is,
// else EEXIST); the copy keeps the source's read, write and execute bits,
// never set-user-ID, set-group-ID or sticky. Blocking.
std::expected<void, core::fs::ConfineError> copy_one_file(
    const std::filesystem::path& root, const std::filesystem::path& from, const std::filesystem::path& to,
    core::fs::WriteDisposition disposition = core::fs::WriteDisposition::Replace);

// Copies the folder `from` into `to` (Replace: made when missing; files of
// the same name there are replaced, others stay. CreateNew: `to` is made
// here, anything already there is EEXIST). Real sub-folders are copied by
// the same rule; links are read through when they stay beneath `root` and
// skipped when they lead out or nowhere; FIFOs, sockets and devices are
// skipped. The first failure stops the copy. Blocking.
std::expected<void, core::fs::ConfineError> copy_folder_tree(
    const std::filesystem::path& root, const std::filesystem::path& from, const std::filesystem::path& to,
    core::fs::WriteDisposition disposition = core::fs::WriteDisposition::Replace);

}  // namespace dravik::server::web::controllers::files
