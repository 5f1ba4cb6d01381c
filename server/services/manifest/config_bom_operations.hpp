#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/export/bill_of_materials.hpp"
#include "server/services/manifest/bom_operation_error.hpp"
#include "server/services/manifest/bom_store.hpp"

namespace dravik::server::services {

// What toggling a config file's sync did.
struct ConfigSyncToggle {
  enum class Outcome {
    added,       // the file is synced now; `entry` is its new row
    removed,     // the file's row was removed
    unreadable,  // no row and the file could not be read: nothing changed; `read_error` says why
  };

  Outcome outcome = Outcome::unreadable;
  std::optional<core::export_::ConfigFileEntry> entry;
  std::string read_error;
};

// Flips one file between synced and not: removes the first row whose path is
// `row_path`, or, when there is none, adds a row with the SHA-1 and size of
// the file at `file` (read before the store is locked). Saves on a change.
std::expected<ConfigSyncToggle, BomOperationError> toggle_config_sync(BomStore& store, std::string_view row_path,
                                                                      const std::filesystem::path& file);

// The SHA-1 and size of a file, taken by a caller that reads it confined.
struct ConfigFileDigest {
  std::string sha1;
  std::uint64_t size = 0;
};

// The same with the file's digest (or why it could not be taken) given by
// the caller.
std::expected<ConfigSyncToggle, BomOperationError> toggle_config_sync(BomStore& store, std::string_view row_path,
                                                                      const std::expected<ConfigFileDigest, std::string>& digest);

// The same with the file's bytes (or why they could not be read) given by
// the caller, which reads them confined to the folder they lie in.
std::expected<ConfigSyncToggle, BomOperationError> toggle_config_sync(BomStore& store, std::string_view row_path,
                                                                      const std::expected<std::string, std::string>& bytes);

// null, or {"path", "sha1", "fileSize"[, "downloadUrl"]} in that order.
nlohmann::ordered_json config_entry_to_json(const std::optional<core::export_::ConfigFileEntry>& entry);

// Rows a folder change concerns, decided by the caller from where each row's
// file lies: whether a row's file was inside a removed folder, and the new
// row path of a file inside a moved one (none: not inside).
using ConfigRowFilter = std::function<bool(std::string_view row_path)>;
using ConfigRowRelocation = std::function<std::optional<std::string>(std::string_view row_path)>;

// The row found is the first whose path equals either candidate (callers pass
// a path with and without a leading folder). Each saves when it changed a row
// and gives whether it did. With `relocate`, every other row it names takes
// its new path too.
std::expected<bool, BomOperationError> move_config_entry(BomStore& store, std::string_view old_path,
                                                         std::string_view old_path_alt, std::string_view new_path,
                                                         const ConfigRowRelocation& relocate = {});
// Removes every row under either candidate path, and every row `inside` names.
std::expected<bool, BomOperationError> remove_config_entry(BomStore& store, std::string_view path,
                                                           std::string_view path_alt,
                                                           const ConfigRowFilter& inside = {});
// `sha1` and `file_size` are computed by the caller, outside the store's lock.
std::expected<bool, BomOperationError> update_config_entry_hash(BomStore& store, std::string_view path,
                                                                std::string_view path_alt, std::string_view sha1,
                                                                std::uint64_t file_size);

}  // namespace dravik::server::services
