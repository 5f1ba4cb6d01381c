/*
 * Searches the two mod platforms, lists versions and files, and installs mods and modpacks,
 * returning JSON ready for a reply or an API error. The check functions and
 * curseforge_files_mod_id look at the request alone, so they can refuse it before a context is
 * looked up. The other flows take a mods context, call its platform clients or the install
 * services, and render what comes back. Call the matching check first: the flows read a required
 * member with an empty text as fallback, so a skipped check lets a missing id through as an empty
 * one.
 */
#include "server/web/controllers/mods/mod_platform_flows.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "core/api/curseforge/records.hpp"
#include "core/log/logging.hpp"
#include "core/text/case.hpp"
#include "core/text/whitespace.hpp"
#include "server/services/mods/mod_download.hpp"
#include "server/services/mods/mrpack_install.hpp"
#include "server/services/mods/platform_install.hpp"
#include "server/web/controllers/mods/mod_contexts.hpp"
#include "server/web/views/mod_entry_view.hpp"
#include "server/web/views/platform_views.hpp"

namespace dravik::server::web::controllers::mods {
namespace {

constexpr std::string_view kPlatformLogTarget = "dravik_server::web::controllers::mods";
constexpr std::string_view kCurseForge = "curseforge";
constexpr std::string_view kModrinth = "modrinth";

// A key made only of whitespace counts as missing too.
bool key_missing(const services::ModsContext& mods) { return core::text::trim(mods.curseforge_api_key).empty(); }

template <class Record, class View>
nlohmann::json views_of(const std::vector<Record>& records, View view) {
  // A default JSON value is null, so without this start an empty result would be sent as null and
  // not as an empty list.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& record : records) list.push_back(view(record));
  return list;
}

std::expected<nlohmann::json, ApiError> search_curseforge(const services::ModsContext& mods,
                                                          const ModSearchQuery& query, const std::string& text,
                                                          std::string_view no_key_notice) {
  // A missing key is no error for a search: the reply succeeds with no hits and a notice, and the
  // client is not called. list_curseforge_files refuses the same situation with 400.
  if (key_missing(mods)) {
    return nlohmann::json{{"hits", nlohmann::json::array()}, {"notice", no_key_notice}, {"origin", kCurseForge}};
  }
  const auto log = core::log::logger(kPlatformLogTarget);
  auto found = mods.curseforge->search(
      {.text = text, .game_version = query.mc_version, .loader = query.loader, .kind = query.type});
  if (!found) {
    const std::string reason = found.error().text();
    log->error(fmt::runtime(kCurseForgeSearchFailedLog), text, reason);
    return std::unexpected(ApiError::bad_gateway(fmt::format(fmt::runtime(kCurseForgeSearchFailed), reason)));
  }
  // fmt::runtime puts off checking the format text until run time. The placeholders in the
  // constant must be kept in step with these five arguments by hand, as the compiler will not
  // report a mismatch.
  log->info(fmt::runtime(kCurseForgeSearchLog), text, debug_text(query.mc_version), debug_text(query.loader),
            debug_text(query.type), found->size());
  return nlohmann::json{{"hits", views_of(*found, views::render_curseforge_mod)}, {"origin", kCurseForge}};
}

std::expected<nlohmann::json, ApiError> search_modrinth(const services::ModsContext& mods,
                                                        const ModSearchQuery& query, const std::string& text) {
  auto found = mods.modrinth->search(
      {.text = text, .game_version = query.mc_version, .loader = query.loader, .project_type = query.type});
  if (!found) return std::unexpected(ApiError::bad_gateway(found.error().text()));
  return nlohmann::json{{"hits", views_of(*found, views::render_modrinth_hit)}, {"origin", kModrinth}};
}

// Carries a service result over to the web layer: the value is moved through, and the error gets
// its HTTP status from mod_service_error_reply.
template <class T>
std::expected<T, ApiError> from_service(std::expected<T, services::ModServiceError> outcome) {
  if (!outcome) return std::unexpected(mod_service_error_reply(outcome.error()));
  return std::move(*outcome);
}

std::expected<core::export_::ModEntry, ApiError> install_curseforge(const services::ModsContext& mods,
                                                                    const InstallRequest& request) {
  // Ids take precedence over a download URL, and a failed install by id does not fall back to the
  // URL. With only one of the two ids the request goes on to the URL branch.
  if (request.project_id && request.version_id) {
    // For CurseForge the request's version id is the id of a file.
    const auto mod_id = core::api::curseforge::parse_id_digits(*request.project_id);
    const auto file_id = core::api::curseforge::parse_id_digits(*request.version_id);
    if (!mod_id || !file_id) return std::unexpected(ApiError::bad_request(std::string(kCurseForgeIdsNotNumeric)));
    // CurseForge ids are positive: a negative one names no file, so the
    // platform is not asked about it.
    if (*mod_id < 0 || *file_id < 0) {
      return std::unexpected(
          ApiError::bad_request(fmt::format(fmt::runtime(services::kCurseforgeFileNotFound), *file_id, *mod_id)));
    }
    // Both ids are at least 0 here, so the casts keep their values; without the check above, -1
    // would turn into 18446744073709551615.
    return from_service(services::install_curseforge_mod(mods, static_cast<std::uint64_t>(*mod_id),
                                                         static_cast<std::uint64_t>(*file_id)));
  }
  if (request.download_url && request.filename) {
    auto entry = from_service(
        services::install_mod_from_url(mods, *request.download_url, *request.filename, kCurseForge));
    // The reply names the file the browser picked; the stored row keeps its own id.
    if (entry && request.file_id) entry->id = *request.file_id;
    return entry;
  }
  return std::unexpected(ApiError::bad_request(std::string(kCurseForgeInstallNeeds)));
}

}  // namespace

// Shows an optional text for a log line: unset gives None, abc gives Some("abc"). Line breaks,
// quotes and control characters are escaped, so text from a request cannot split a log line or end
// its quotes early.
std::string debug_text(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string shown = "Some(\"";
  for (const char c : *text) {
    // char may be signed, in which case byte 0xc3 reads as -61 and would pass for a control
    // character below 0x20. Compared as unsigned, bytes from 0x80 up are copied as they are, which
    // leaves UTF-8 text intact.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': shown += "\\\""; break;
      case '\\': shown += "\\\\"; break;
      case '\n': shown += "\\n"; break;
      case '\r': shown += "\\r"; break;
      case '\t': shown += "\\t"; break;
      case '\0': shown += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          shown += fmt::format("\\u{{{:x}}}", byte);
        } else {
          shown += c;
        }
    }
  }
  return shown + "\")";
}

std::expected<nlohmann::json, ApiError> search_mods(const services::ModsContext& mods, const ModSearchQuery& query,
                                                    std::string_view no_key_notice) {
  const std::string text = query.query.value_or("");
  // Only CurseForge has to be named, in any letter case. An absent or unknown origin searches
  // Modrinth, whereas install_mod refuses an unknown one.
  if (query.origin && core::text::ascii_iequals(*query.origin, kCurseForge)) {
    return search_curseforge(mods, query, text, no_key_notice);
  }
  return search_modrinth(mods, query, text);
}

std::expected<void, ApiError> check_versions_query(const ModrinthVersionsQuery& query) {
  if (!query.project_id) return std::unexpected(ApiError::bad_request(std::string(kProjectIdRequired)));
  return {};
}

std::expected<nlohmann::json, ApiError> list_modrinth_versions(const services::ModsContext& mods,
                                                               const ModrinthVersionsQuery& query) {
  auto versions = mods.modrinth->project_versions(query.project_id.value_or(""), query.mc_version, query.loader);
  if (!versions) return std::unexpected(ApiError::bad_gateway(versions.error().text()));
  return nlohmann::json{{"versions", views_of(*versions, views::render_modrinth_version)}};
}

std::expected<std::int64_t, ApiError> curseforge_files_mod_id(const std::optional<std::string>& mod_id) {
  if (!mod_id) return std::unexpected(ApiError::bad_request(std::string(kModIdRequired)));
  const auto parsed = core::api::curseforge::parse_id_digits(*mod_id);
  if (!parsed) return std::unexpected(ApiError::bad_request(std::string(kModIdNotNumber)));
  return *parsed;
}

std::expected<nlohmann::json, ApiError> list_curseforge_files(const services::ModsContext& mods, std::int64_t mod_id) {
  if (key_missing(mods)) return std::unexpected(ApiError::bad_request(std::string(kFilesNoKey)));
  auto files = mods.curseforge->mod_files(mod_id);
  if (!files) return std::unexpected(ApiError::bad_gateway(files.error().text()));
  return nlohmann::json{{"files", views_of(*files, views::render_curseforge_file)}};
}

// Only the presence of an origin is checked; whether it is a known one is decided in install_mod.
std::expected<void, ApiError> check_install_request(const InstallRequest& request) {
  if (!request.origin) return std::unexpected(ApiError::bad_request(std::string(kOriginRequired)));
  return {};
}

std::expected<nlohmann::json, ApiError> install_mod(const services::ModsContext& mods, const InstallRequest& request) {
  // Lowercased because the constants compared below are lowercase, so CurseForge and curseforge
  // both match.
  const std::string origin = core::text::to_lower(request.origin.value_or(""));
  // Starts out as the refusal for an unknown origin. A known origin overwrites it or returns
  // early, so an unmatched one reaches the error check below with this message.
  std::expected<core::export_::ModEntry, ApiError> entry = std::unexpected(ApiError::bad_request(std::string(kOriginUnknown)));
  if (origin == kCurseForge) {
    entry = install_curseforge(mods, request);
  } else if (origin == kModrinth) {
    if (!request.project_id || !request.version_id) {
      return std::unexpected(ApiError::bad_request(std::string(kModrinthIdsRequired)));
    }
    entry = from_service(services::install_modrinth_mod(mods, *request.project_id, *request.version_id));
  }
  if (!entry) return std::unexpected(std::move(entry.error()));
  return views::render_mod_entry(*entry);
}

std::expected<void, ApiError> check_modpack_request(const InstallRequest& request) {
  if (!request.project_id) return std::unexpected(ApiError::bad_request(std::string(kProjectIdRequired)));
  return {};
}

std::expected<nlohmann::json, ApiError> install_modpack(const services::ModsContext& mods,
                                                        const InstallRequest& request) {
  // An absent version id is handed on as none, leaving that case to the service. The view points
  // into `request`, which therefore has to outlive the call.
  auto installed = from_service(services::install_mrpack_modpack(
      mods, request.project_id.value_or(""),
      request.version_id ? std::optional<std::string_view>(*request.version_id) : std::nullopt));
  if (!installed) return std::unexpected(std::move(installed.error()));
  // Mods that failed do not make the install an error; they are reported next to the installed
  // count in a successful reply.
  return nlohmann::json{{"failedMods", installed->failed_mods},
                        {"installedCount", installed->installed_count},
                        {"message", installed->message}};
}

}  // namespace dravik::server::web::controllers::mods
