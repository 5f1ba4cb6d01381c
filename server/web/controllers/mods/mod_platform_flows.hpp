#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "server/services/mods/mods_context.hpp"
#include "server/web/controllers/mods/install_request.hpp"
#include "server/web/routing/api_error.hpp"

namespace dravik::server::web::controllers::mods {

using routing::ApiError;

// What a CurseForge search answers when the context has no key: the instance
// routes say it briefly, the request form also says where to add one.
inline constexpr std::string_view kSearchNoKeyNotice = "CurseForge API key not configured on the server.";
inline constexpr std::string_view kHostSearchNoKeyNotice =
    "CurseForge API key not configured on the server. Add one in the Settings tab (or set "
    "TOVRIN_CURSEFORGE_API_KEY) to search CurseForge.";
inline constexpr std::string_view kFilesNoKey = "CurseForge API key not configured on the server";
inline constexpr std::string_view kCurseForgeSearchFailed = "CurseForge search failed: {}";
inline constexpr std::string_view kCurseForgeSearchLog =
    "CurseForge search query='{}', mc_version={}, loader={}, type={} -> returned {} hit(s)";
inline constexpr std::string_view kCurseForgeSearchFailedLog = "CurseForge search failed for query '{}': {}";
inline constexpr std::string_view kProjectIdRequired = "projectId is required";
inline constexpr std::string_view kModIdRequired = "modId is required";
inline constexpr std::string_view kModIdNotNumber = "modId must be a number";
inline constexpr std::string_view kOriginRequired = "origin is required";
inline constexpr std::string_view kOriginUnknown = "origin must be 'modrinth' or 'curseforge'";
inline constexpr std::string_view kModrinthIdsRequired = "projectId and versionId are required for modrinth";
inline constexpr std::string_view kCurseForgeIdsNotNumeric = "modId and fileId must be numeric";
inline constexpr std::string_view kCurseForgeInstallNeeds =
    "CurseForge install requires (projectId, versionId) or (downloadUrl, filename)";

// The query of the search routes; every member optional, passed on unchanged.
struct ModSearchQuery {
  std::optional<std::string> query;
  std::optional<std::string> mc_version;  // "mcVersion"
  std::optional<std::string> loader;
  std::optional<std::string> origin;
  std::optional<std::string> type;
};

struct ModrinthVersionsQuery {
  std::optional<std::string> project_id;  // "projectId"
  std::optional<std::string> mc_version;
  std::optional<std::string> loader;
};

// Asks one platform (CurseForge when `origin` is "curseforge" in any case,
// else Modrinth) and answers {hits, origin}; a CurseForge search without a
// key answers {hits: [], notice, origin} without asking. Blocking.
std::expected<nlohmann::json, ApiError> search_mods(const services::ModsContext& mods, const ModSearchQuery& query,
                                                    std::string_view no_key_notice);

// Checks made before the instance is looked up: 400 "projectId is required".
std::expected<void, ApiError> check_versions_query(const ModrinthVersionsQuery& query);
// {versions}: every version Modrinth lists for the project. Blocking.
std::expected<nlohmann::json, ApiError> list_modrinth_versions(const services::ModsContext& mods,
                                                               const ModrinthVersionsQuery& query);

// The mod id of the files query, checked before the instance is looked up:
// an optional sign and digits within 64 bits.
std::expected<std::int64_t, ApiError> curseforge_files_mod_id(const std::optional<std::string>& mod_id);
// {files}: the first page of the mod's files. Blocking.
std::expected<nlohmann::json, ApiError> list_curseforge_files(const services::ModsContext& mods, std::int64_t mod_id);

// 400 "origin is required", before the instance is looked up.
std::expected<void, ApiError> check_install_request(const InstallRequest& request);
// Installs one mod by Modrinth ids, CurseForge ids or a CurseForge address;
// the view of the recorded row. Blocking.
std::expected<nlohmann::json, ApiError> install_mod(const services::ModsContext& mods, const InstallRequest& request);

// 400 "projectId is required", before the instance is looked up.
std::expected<void, ApiError> check_modpack_request(const InstallRequest& request);
// {failedMods, installedCount, message} of a Modrinth modpack install. Blocking.
std::expected<nlohmann::json, ApiError> install_modpack(const services::ModsContext& mods,
                                                        const InstallRequest& request);

// An optional text as a log line shows it: None, or Some("...") with quotes,
// backslashes and control characters escaped.
std::string debug_text(const std::optional<std::string>& text);

}  // namespace dravik::server::web::controllers::mods
