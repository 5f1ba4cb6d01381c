#pragma once

// The mod setup of one manifest store: share code and Markdown export,
// setup import and snapshots. Every function blocks (manifest and snapshot
// files) and belongs on the worker pool; each change of the manifest is one
// BomStore::update, so a concurrent change never slips in between.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/export/bill_of_materials.hpp"
#include "server/services/manifest/bom_store.hpp"
#include "server/web/controllers/mods/setup_requests.hpp"
#include "server/web/routing/api_error.hpp"

namespace dravik::server::web::controllers::mods {

using routing::ApiError;
using JsonReply = std::expected<nlohmann::json, ApiError>;

inline constexpr std::string_view kNoActiveInstanceDir = "No active instance directory found";
inline constexpr std::string_view kSnapshotNotFound = "Snapshot not found";
inline constexpr std::string_view kCodeOrBomRequired = "Either 'code' or 'bom' must be provided";

// {"code", "minecraftVersion", "modCount", "modLoader"} of the current manifest.
JsonReply share_code_reply(services::BomStore& store);
// {"markdown", "modCount"} of the current manifest.
JsonReply markdown_reply(services::BomStore& store);

// The manifest an import brings: the decoded code (400 with the share-code
// error), else the body's manifest, else 400 kCodeOrBomRequired. Its names
// are checked as check_imported_setup does.
std::expected<core::export_::BillOfMaterials, ApiError> incoming_setup(const ImportSetupPayload& payload);

// 400 naming the first entry whose name could lead a launcher or this
// server out of its folder: a mod or pack file name that differs from its
// safe form, a config path that is not a safe relative path of a config type.
std::expected<void, ApiError> check_imported_setup(const core::export_::BillOfMaterials& bom);

// Merges or replaces the store's manifest with `incoming`, after keeping
// the manifest as it was as an "Auto-Backup Pre-Import" snapshot of
// `instance_dir` (when there is one and the manifest lists a mod; a failed
// backup is logged and the import goes on). A replace drops the incoming
// signature, key and branding; download addresses that are not HTTPS on a
// trusted host are dropped from the rows written and their names listed in
// `clearedDownloadUrls`. Reply {"clearedDownloadUrls", "minecraftVersion",
// "success", "totalMods"} with totalMods the rows written; 500 when the
// manifest could not be saved.
JsonReply import_setup(services::BomStore& store, const std::optional<std::filesystem::path>& instance_dir,
                       core::export_::BillOfMaterials incoming, bool replace);

// {"snapshots": [...]}, newest first; none (no folder) lists nothing.
JsonReply list_snapshots_reply(const std::optional<std::filesystem::path>& instance_dir);
// The SnapshotInfo of a new snapshot of the current manifest.
JsonReply create_snapshot_reply(services::BomStore& store, const std::filesystem::path& instance_dir,
                                std::string_view label);
// Nothing when removed; 404 kSnapshotNotFound when no such snapshot.
std::expected<void, ApiError> delete_snapshot_reply(const std::filesystem::path& instance_dir,
                                                    std::string_view filename);
// Makes the snapshot the manifest, after an "Auto-Backup Pre-Restore"
// snapshot of a manifest that lists a mod. Reply {"diff", "success",
// "totalMods"}; 404 for a missing or invalid snapshot, 500 for one that
// could not be read or a manifest that could not be saved.
JsonReply restore_snapshot(services::BomStore& store, const std::filesystem::path& instance_dir,
                           std::string_view filename);

}  // namespace dravik::server::web::controllers::mods
