#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <vector>

#include "server/services/manifest/bom_operation_error.hpp"
#include "server/services/manifest/bom_store.hpp"

namespace dravik::server::services {

// Removes a file and the manifest rows that describe it, rows first: the file
// goes only after the manifest without those rows is saved, so a failed save
// leaves both in place and launchers are never sent a row for a missing file.
// `remove_rows` takes the rows out and gives how many it took. Gives true when
// a file or a row was removed. Errors (io): the save's, or the removal's (the
// rows are then already gone and the file stays as a server-only file).
std::expected<bool, BomOperationError> delete_file_and_rows(BomStore& store, const std::filesystem::path& file,
                                                            const std::function<std::size_t(BillOfMaterials&)>& remove_rows);

// The same for a row that stands for several files (a mod's jar and its
// ".disabled" copy): every one of them is tried; the first failure is the error.
std::expected<bool, BomOperationError> delete_files_and_rows(BomStore& store,
                                                             const std::vector<std::filesystem::path>& files,
                                                             const std::function<std::size_t(BillOfMaterials&)>& remove_rows);

// Removes `file` when it is a regular file (a link to one goes, never its
// target), never through a folder of its own that leads out of the folder's
// parent. Gives whether it went; a failure other than "gone already" is an
// io error naming the file.
std::expected<bool, BomOperationError> remove_regular_file(const std::filesystem::path& file);

}  // namespace dravik::server::services
