/*
 * Deletes files together with their manifest rows. The rows go first, through BomStore::update,
 * and files are removed only once that call succeeded, so a failed save leaves the files in place.
 * The result is true when a row or a file went.
 */
#include "server/services/manifest/file_row_deletion.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "core/fs/confined_path.hpp"

namespace dravik::server::services {

std::expected<bool, BomOperationError> remove_regular_file(const std::filesystem::path& file) {
  // Confined beneath the folder's parent: a folder that is itself a link
  // leading out (a mods folder pointed elsewhere) holds nothing to remove.
  const std::filesystem::path root = file.parent_path().parent_path();
  // For /srv/one/mods/a.jar the root is /srv/one and this is mods/a.jar, so the folder `mods` is
  // itself part of the confined path.
  const std::filesystem::path rel = file.parent_path().filename() / file.filename();
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) return false;
  auto entry = core::fs::lstat_beneath(root, rel);
  // is_regular_file above follows links and lstat does not, so a link to a regular file gets this
  // far and is accepted as a link.
  if (!entry || !(S_ISREG(entry->st_mode) || S_ISLNK(entry->st_mode))) return false;
  if (auto removed = core::fs::remove_beneath(root, rel); !removed) {
    // The file went away between the check and the removal, which counts as nothing to remove.
    if (removed.error().errno_value == ENOENT) return false;
    return std::unexpected(
        BomOperationError::io(fmt::format("Could not delete {}: {}", file.string(), removed.error().message)));
  }
  return true;
}

std::expected<bool, BomOperationError> delete_files_and_rows(BomStore& store,
                                                             const std::vector<std::filesystem::path>& files,
                                                             const std::function<std::size_t(BillOfMaterials&)>& remove_rows) {
  bool rows_removed = false;
  auto saved = store.update([&](BillOfMaterials& bom) {
    rows_removed = remove_rows(bom) > 0;
    return rows_removed;
  });
  if (!saved) return std::unexpected(BomOperationError::io(std::move(saved.error())));

  bool files_removed = false;
  std::optional<BomOperationError> failure;
  for (const auto& file : files) {
    auto removed = remove_regular_file(file);
    // The first failure is kept and the loop goes on, so one stubborn file does not spare the
    // rest. The rows are already saved by now, so an error from here does not mean that nothing
    // changed.
    if (!removed && !failure) failure = std::move(removed.error());
    if (removed && *removed) files_removed = true;
  }
  if (failure) return std::unexpected(std::move(*failure));
  return files_removed || rows_removed;
}

std::expected<bool, BomOperationError> delete_file_and_rows(BomStore& store, const std::filesystem::path& file,
                                                            const std::function<std::size_t(BillOfMaterials&)>& remove_rows) {
  return delete_files_and_rows(store, {file}, remove_rows);
}

}  // namespace dravik::server::services
