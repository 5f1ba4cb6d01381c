#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/export/bill_of_materials.hpp"
#include "server/services/bom_operation_error.hpp"
#include "server/services/bom_store.hpp"
#include "server/services/mods_context.hpp"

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

// Deletes the jar (plain name only) and every row whose filename equals the
// safe name. Gives true when a file or a row was removed. Errors: the
// sanitiser's (invalid), the save's or the removal's (io).
std::expected<bool, BomOperationError> delete_mod(const ModsContext& context, std::string_view filename);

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
