#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "core/api/modrinth/records.hpp"
#include "core/export/bill_of_materials.hpp"
#include "server/services/mods/mod_service_error.hpp"
#include "server/services/mods/mods_context.hpp"

namespace dravik::server::services {

inline constexpr std::string_view kCurseforgeFileNotFound = "File {} not found for mod {}";
inline constexpr std::string_view kCurseforgeNoDownloadUrl = "CurseForge file has no direct download URL";
inline constexpr std::string_view kCurseforgeNothingToCheck = "CurseForge lists no fingerprint or SHA-1 for file {}";
inline constexpr std::string_view kModrinthNoVersion = "No installable Modrinth version found for project {}";
inline constexpr std::string_view kModrinthNothingToCheck = "Modrinth lists no sha512 or sha1 hash for {}";

// Installs one file of a CurseForge mod: looked up in the mod's file list,
// downloaded, checked against the listed fingerprint and SHA-1, recorded, and
// titled with the file's display name. An earlier install of the mod (its row
// holding the mod's id or this file's) is replaced as add_mod_to_bom replaces
// one: its jar in either form goes once the new one is in place, and a
// disabled one leaves the new file disabled. Blocking: run it on the worker pool.
std::expected<core::export_::ModEntry, ModServiceError> install_curseforge_mod(const ModsContext& mods,
                                                                              std::uint64_t mod_id,
                                                                              std::uint64_t file_id);

// Installs one version of a Modrinth project (the given version, else the
// first listed for the game version and loader) the same way, its primary
// file checked against the version's sha512 (else sha1) and recorded with the
// version's number. Blocking.
std::expected<core::export_::ModEntry, ModServiceError> install_modrinth_mod(
    const ModsContext& mods, std::string_view project_id, std::optional<std::string_view> version_id,
    std::optional<std::string_view> game_version = std::nullopt, std::optional<std::string_view> loader = std::nullopt);

// The version asked for (by exact id), else the first listed; none when absent.
const core::api::modrinth::Version* pick_modrinth_version(const std::vector<core::api::modrinth::Version>& versions,
                                                          std::optional<std::string_view> version_id);
// The version's primary file, else its first; none when it has no files.
const core::api::modrinth::VersionFile* primary_file(const core::api::modrinth::Version& version);

}  // namespace dravik::server::services
