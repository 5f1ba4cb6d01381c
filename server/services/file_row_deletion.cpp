/*
 * Removes a file's rows from the manifest and then the file itself, so that a store that cannot be
 * saved leaves the file untouched.
 */
#include "server/services/file_row_deletion.hpp"

#include <fmt/format.h>

#include <system_error>

namespace dravik::server::services {

std::expected<bool, BomOperationError> delete_file_and_rows(BomStore& store, const std::filesystem::path& file,
                                                            const std::function<std::size_t(BillOfMaterials&)>& remove_rows) {
  bool rows_removed = false;
  auto saved = store.update([&](BillOfMaterials& bom) {
    rows_removed = remove_rows(bom) > 0;
    return rows_removed;
  });
  if (!saved) return std::unexpected(BomOperationError::io(std::move(saved.error())));

  std::error_code error;
  // Anything but a regular file, a missing one included, is left alone, and only the rows decide
  // the answer.
  if (!std::filesystem::is_regular_file(file, error)) return rows_removed;
  const bool file_removed = std::filesystem::remove(file, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    return std::unexpected(
        BomOperationError::io(fmt::format("Could not delete {}: {}", file.string(), error.message())));
  }
  // False means that neither a row nor a file was there.
  return file_removed || rows_removed;
}

}  // namespace dravik::server::services
