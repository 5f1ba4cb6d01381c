#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/export/bill_of_materials.hpp"
#include "server/services/bom_operation_error.hpp"
#include "server/services/bom_store.hpp"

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

// null, or {"path", "sha1", "fileSize"[, "downloadUrl"]} in that order.
nlohmann::ordered_json config_entry_to_json(const std::optional<core::export_::ConfigFileEntry>& entry);

// The row found is the first whose path equals either candidate (callers pass
// a path with and without a leading folder). Each saves when it changed a row
// and gives whether it did.
std::expected<bool, BomOperationError> move_config_entry(BomStore& store, std::string_view old_path,
                                                         std::string_view old_path_alt, std::string_view new_path);
// Removes every row under either candidate path.
std::expected<bool, BomOperationError> remove_config_entry(BomStore& store, std::string_view path,
                                                           std::string_view path_alt);
// `sha1` and `file_size` are computed by the caller, outside the store's lock.
std::expected<bool, BomOperationError> update_config_entry_hash(BomStore& store, std::string_view path,
                                                                std::string_view path_alt, std::string_view sha1,
                                                                std::uint64_t file_size);

}  // namespace dravik::server::services
