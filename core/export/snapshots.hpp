#pragma once

// Snapshots: copies of an instance's manifest kept as
// <instance>/snapshots/<millis>_<label>.json (pretty JSON, like bom.json).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/export/bill_of_materials.hpp"
#include "core/export/export_error.hpp"

namespace dravik::core::export_ {

inline constexpr std::string_view kSnapshotFolder = "snapshots";
inline constexpr std::string_view kPreImportLabel = "Auto-Backup Pre-Import";
inline constexpr std::string_view kPreRestoreLabel = "Auto-Backup Pre-Restore";

struct SnapshotInfo {
  std::string filename;
  std::string label;
  std::int64_t created_at = 0;  // Unix milliseconds
  std::uint64_t mod_count = 0;
  std::string minecraft_version;
  std::string mod_loader;  // "Vanilla" or "<type> <version>"
  friend bool operator==(const SnapshotInfo&, const SnapshotInfo&) = default;
};

// Unix milliseconds; injectable so tests can save twice in one millisecond.
using MillisClock = std::function<std::int64_t()>;

// Never replaces a file: when the name is taken, the next millisecond is
// tried. The label is returned as given. Errors: I/O (folder or file), JSON.
std::expected<SnapshotInfo, ExportError> save_snapshot(const std::filesystem::path& instance_dir,
                                                       std::string_view label, const BillOfMaterials& bom,
                                                       const MillisClock& now = {});
// Newest first; unreadable or unparsable files are left out. A missing
// folder gives an empty list.
std::expected<std::vector<SnapshotInfo>, ExportError> list_snapshots(const std::filesystem::path& instance_dir);
// A name that is not one plain "*.json" component, or no regular file of
// that name, gives invalid format "Snapshot file not found: {name}".
std::expected<BillOfMaterials, ExportError> load_snapshot(const std::filesystem::path& instance_dir,
                                                          std::string_view filename);
// false for a name that load_snapshot would not find.
std::expected<bool, ExportError> delete_snapshot(const std::filesystem::path& instance_dir,
                                                 std::string_view filename);

// {"createdAt", "filename", "label", "minecraftVersion", "modCount", "modLoader"}
nlohmann::json snapshot_info_to_json(const SnapshotInfo& info);

}  // namespace dravik::core::export_
