#pragma once

// Asking the platforms about a jar: the strict CurseForge check of a jar that
// claims to be a CurseForge file, and the enrichments that fill a row's title,
// icon and links. Each blocks on up to three platform requests in sequence and
// holds no lock; run them on a worker.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/curseforge/records.hpp"
#include "core/export/bill_of_materials.hpp"
#include "server/services/mods/mod_service_error.hpp"
#include "server/services/mods/mods_context.hpp"
#include "server/services/mods/mods_log.hpp"

namespace dravik::server::services {

// The platforms' public web sites, for project links.
inline constexpr std::string_view kCurseForgeWebsite = "https://www.curseforge.com";
inline constexpr std::string_view kModrinthWebsite = "https://modrinth.com";
// A download address holding this comes from Modrinth (its CDN is below it).
inline constexpr std::string_view kModrinthHost = "modrinth.com";

inline constexpr std::string_view kCurseForgeKeyMissing = "CurseForge API key not configured on server";
inline constexpr std::string_view kFingerprintFailed =
    "Uploaded file fingerprint calculation failed (empty file or invalid format)";
inline constexpr std::string_view kCurseForgeSearchFailed = "CurseForge fingerprint verification failed: {}";
inline constexpr std::string_view kNotAnOfficialFile =
    "File verification failed: CurseForge does not recognize '{}' as an official mod file.";
// A jar whose own fingerprint is not that of the file CurseForge matched it to.
inline constexpr std::string_view kFingerprintMismatch =
    "File verification failed: '{}' is not CurseForge file {}: its fingerprint is {}, CurseForge lists {}.";
inline constexpr std::string_view kDownloadFingerprintMismatch =
    "Download failed: {} does not match CurseForge's fingerprint of file {}";
inline constexpr std::string_view kModMismatch =
    "Mod mismatch: Uploaded file is for mod ID {}, but you are installing mod ID {}. Please upload the correct file.";

// True when the context's key, trimmed of white space, is not empty: only
// then does anything run against CurseForge.
bool has_curseforge_key(const ModsContext& mods);

// The strict check of a jar claimed as a CurseForge file (by the expected mod
// and file ids when given, else by its fingerprint). Without a key the jar is
// accepted and the entry left alone. The file matched must have the jar's own
// fingerprint. On success the entry keeps the jar's own hashes and, when the
// mod is known, carries its id, title, icon and links. Errors: BadRequest
// (fingerprint 0, unknown file, another mod's file, a jar that is not the file
// matched), Upstream (the fingerprint search failed).
std::expected<void, ModServiceError> verify_curseforge_upload(const ModsContext& mods, core::export_::ModEntry& entry,
                                                              std::optional<std::string_view> project_id,
                                                              std::optional<std::string_view> file_id);

// The same check for a file this server downloaded itself: there a file must
// be the one CurseForge lists, so a fingerprint or SHA-1 other than
// CurseForge's refuses (Upstream) and a matching length alone identifies nothing.
std::expected<void, ModServiceError> verify_curseforge_download(const ModsContext& mods,
                                                                core::export_::ModEntry& entry,
                                                                std::optional<std::string_view> project_id,
                                                                std::optional<std::string_view> file_id);

// Identifies a jar of undetermined origin by its CurseForge fingerprint and
// fills the entry from its mod; the entry's own SHA-1, when it has one, is
// kept. Gives whether it did; never fails.
bool enrich_mod_from_curseforge(const ModsContext& mods, core::export_::ModEntry& entry);

// Fills a Modrinth row (id and origin "modrinth") from its project; a failed
// request is logged and leaves the entry as it was.
void enrich_mod_from_modrinth(const ModsContext& mods, core::export_::ModEntry& entry);

// What the mod and pack checks share. True when CurseForge lists a SHA-1 for
// `file` and it is `sha1` (ASCII case and surrounding white space aside).
bool lists_curseforge_sha1(const core::api::curseforge::File& file, const std::optional<std::string>& sha1);

// The file of a fingerprint search's answer (not empty) the caller meant: the
// file asked for, else one of the project asked for, else the one listing
// `sha1`, else the first.
const core::api::curseforge::File& pick_curseforge_match(const std::vector<core::api::curseforge::File>& files,
                                                         const std::optional<std::string>& sha1,
                                                         std::optional<std::int64_t> project_id,
                                                         std::optional<std::int64_t> file_id);

// Fills a mod's or pack's row from its CurseForge project: title, description,
// icon, authors (blank names left out) and page (the project's web site, else
// its page in `section` of the site, e.g. "mc-mods"), each when CurseForge
// gives one; the origin becomes "curseforge". Defined for ModEntry and PackEntry.
template <class Row>
void apply_curseforge_project(Row& row, const core::api::curseforge::Mod& project, std::string_view section);

// Finds the project of a Modrinth row without a usable id by its file's SHA-1.
// Gives whether the entry was filled; never fails.
bool lookup_modrinth_by_sha1(const ModsContext& mods, core::export_::ModEntry& entry);

}  // namespace dravik::server::services
