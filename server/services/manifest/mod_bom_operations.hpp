#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/export/bill_of_materials.hpp"
#include "server/services/manifest/bom_operation_error.hpp"
#include "server/services/manifest/bom_store.hpp"
#include "server/services/mods/mods_context.hpp"

namespace dravik::server::services {

// The origin of a mod uploaded for the server alone; never offered to clients.
inline constexpr std::string_view kServerCustomOrigin = "server_custom";
// Prefix of the id of a row made up for a server-only file.
inline constexpr std::string_view kServerOnlyIdPrefix = "server-";
inline constexpr std::string_view kOriginModrinth = "modrinth";
inline constexpr std::string_view kOriginCurseforge = "curseforge";
inline constexpr std::string_view kOriginDirect = "direct";

inline constexpr std::string_view kModNotFound = "Mod not found: {}";
inline constexpr std::string_view kCustomModsStayOnServer =
    "Custom server-side mods cannot be shared with clients as they are unverified";

// Deletes every row whose filename equals the safe name, then the jar and
// its ".disabled" copy, so no disabled leftover comes back on a later
// enable. Gives true when a file or a row was removed. Errors: the
// sanitiser's (invalid), the save's (io; nothing removed) or a removal's (io).
std::expected<bool, BomOperationError> delete_mod(const ModsContext& context, std::string_view filename);

struct ModDeletion {
  std::vector<std::string> deleted;  // safe names, in request order (with or without a file)
  std::vector<std::string> failed;   // safe names whose jar or copy could not be removed
};

// delete_mod for many names: every name is checked first (an empty one fails,
// invalid, before anything changes), then the manifest without their rows
// is saved (a failure is io and removes nothing), then the jars and their
// ".disabled" copies go. A name whose file stays is in `failed`.
std::expected<ModDeletion, BomOperationError> delete_mods(const ModsContext& context,
                                                          const std::vector<std::string>& filenames);

// Sets the side of the first row with the safe name and saves; gives a copy
// of the row. A "server_custom" row only takes the server side. Without such
// a row: a file that exists and is asked to be server-only gives a made-up
// server-only row (nothing is written); asked for clients it fails (invalid)
// with kCustomModsStayOnServer; no file fails (not_found) with "Mod not
// found: {}" naming the name as given.
std::expected<core::export_::ModEntry, BomOperationError> set_mod_side(const ModsContext& context,
                                                                       std::string_view filename,
                                                                       core::export_::ModSide side);

// Replaces every row of the same file, or of the same id and origin, by
// `entry` at the end of the list, de-duplicates and saves.
std::expected<void, BomOperationError> upsert_mod_entries(BomStore& store, const core::export_::ModEntry& entry);

// Removes every row whose filename is exactly `filename` and saves when any
// went. Gives whether any went.
std::expected<bool, BomOperationError> remove_mod_entry(BomStore& store, std::string_view filename);

// "modrinth" or "curseforge" (Unicode lower-casing first), anything else and
// no origin "direct".
std::string normalize_mod_origin(std::optional<std::string_view> origin);

// "Both", "Client" or "Server", as log lines name a side.
std::string_view mod_side_label(core::export_::ModSide side);

}  // namespace dravik::server::services
