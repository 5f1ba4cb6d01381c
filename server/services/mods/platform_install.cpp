/*
 * Installs a single mod from CurseForge or Modrinth by asking the platform for its files, choosing
 * one, and gathering the hashes its bytes must match. Both paths end in install_mod_from_url,
 * which gets the URL, the file name, those hashes and the details to record. A file for which the
 * platform lists no usable hash is refused before any download. The version and file pickers are
 * also used by the modpack install; they return pointers into the caller's lists, so those lists
 * must outlive the result.
 */
#include "server/services/mods/platform_install.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "core/api/curseforge/client.hpp"
#include "core/api/modrinth/client.hpp"
#include "core/log/logging.hpp"
#include "core/text/case.hpp"
#include "server/services/manifest/mod_bom_operations.hpp"
#include "server/services/mods/mod_addition.hpp"
#include "server/services/mods/mod_download.hpp"
#include "server/services/mods/mod_file_names.hpp"
#include "server/services/mods/mod_verification.hpp"

namespace dravik::server::services {
namespace {

using core::export_::ModEntry;

// The result points into `files`, or is null when no id matches. Negative ids are skipped before
// the cast, since -1 would turn into 18446744073709551615 and could equal a huge requested id.
const core::api::curseforge::File* find_file(const std::vector<core::api::curseforge::File>& files,
                                             std::uint64_t file_id) {
  for (const auto& file : files) {
    if (file.id >= 0 && static_cast<std::uint64_t>(file.id) == file_id) return &file;
  }
  return nullptr;
}

// Either check is enough on its own, and both are handed on when both are listed. A file with a
// SHA-1 but a fingerprint of 0 is held to the SHA-1 alone; with neither it is refused.
std::expected<ExpectedHashes, ModServiceError> curseforge_expectation(const core::api::curseforge::File& file,
                                                                      const std::optional<std::string>& sha1) {
  ExpectedHashes expected;
  if (sha1) expected.sha1 = core::text::ascii_lower(*sha1);
  // 0 is what an answer without a fingerprint decodes to; a wider one can match no file.
  if (file.fingerprint != 0 && file.fingerprint <= std::numeric_limits<std::uint32_t>::max()) {
    // The cast loses nothing, because the condition above keeps the value within 32 bits.
    expected.fingerprint = static_cast<std::uint32_t>(file.fingerprint);
  }
  if (!expected.sha1 && !expected.fingerprint) {
    return std::unexpected(ModServiceError::bad_request(fmt::format(fmt::runtime(kCurseforgeNothingToCheck), file.id)));
  }
  return expected;
}

}  // namespace

const core::api::modrinth::Version* pick_modrinth_version(const std::vector<core::api::modrinth::Version>& versions,
                                                          std::optional<std::string_view> version_id) {
  // Only a missing id falls back to the first entry. An id that is given but not listed yields
  // null, so a caller never gets another version than the one it named.
  if (!version_id) return versions.empty() ? nullptr : &versions.front();
  const auto found = std::find_if(versions.begin(), versions.end(),
                                  [&](const auto& listed) { return listed.id == *version_id; });
  return found == versions.end() ? nullptr : &*found;
}

const core::api::modrinth::VersionFile* primary_file(const core::api::modrinth::Version& version) {
  if (version.files.empty()) return nullptr;
  const auto primary = std::find_if(version.files.begin(), version.files.end(),
                                    [](const auto& listed) { return listed.primary; });
  // When no file is marked primary, the first one stands in; the check for an empty list above is
  // what makes front() valid here.
  return primary != version.files.end() ? &*primary : &version.files.front();
}

std::expected<ModEntry, ModServiceError> install_curseforge_mod(const ModsContext& mods, std::uint64_t mod_id,
                                                               std::uint64_t file_id) {
  // Checked before anything else, so without a key no request is made.
  if (!has_curseforge_key(mods)) {
    return std::unexpected(ModServiceError::bad_request(std::string(kCurseForgeKeyMissing)));
  }
  // Shared by the two ways of missing: a mod id out of range and a file id that is not in the
  // mod's list.
  const auto not_found = [&] {
    return ModServiceError::bad_request(fmt::format(fmt::runtime(kCurseforgeFileNotFound), file_id, mod_id));
  };
  // The platform's ids are signed 64-bit: a larger one names no mod.
  if (mod_id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::unexpected(not_found());
  // The range check above keeps this cast from turning a large id into a negative one.
  auto files = mods.curseforge->mod_files(static_cast<std::int64_t>(mod_id));
  if (!files) return std::unexpected(ModServiceError::upstream(files.error().text()));
  const core::api::curseforge::File* file = find_file(*files, file_id);
  if (!file) return std::unexpected(not_found());
  // The file may be listed without a direct URL; that is told apart from a file that was not
  // found.
  if (file->download_url.empty()) return std::unexpected(ModServiceError::bad_request(std::string(kCurseforgeNoDownloadUrl)));

  const auto sha1 = core::api::curseforge::listed_sha1(*file);
  auto expected = curseforge_expectation(*file, sha1);
  if (!expected) return std::unexpected(expected.error());
  // An earlier install of the mod may be recorded under this file's id rather than the mod's.
  const std::string file_key = std::to_string(file_id);
  // `complete` captures a pointer into `files`, so the details must not be used after this
  // function returns. An empty display name leaves the entry's title as it was.
  const ModDetails details{.project_id = std::to_string(mod_id),
                           .file_id = file_key,
                           .earlier_ids = {file_key},
                           .complete = [file](ModEntry& entry) {
                             if (!file->display_name.empty()) entry.title = file->display_name;
                           }};
  return install_mod_from_url(mods, file->download_url, file->file_name, kOriginCurseforge, *expected, details);
}

std::expected<ModEntry, ModServiceError> install_modrinth_mod(const ModsContext& mods, std::string_view project_id,
                                                             std::optional<std::string_view> version_id,
                                                             std::optional<std::string_view> game_version,
                                                             std::optional<std::string_view> loader) {
  // The client takes owned strings, so the views are copied. A missing value stays missing rather
  // than becoming an empty string, which would be a filter of its own.
  const auto to_text = [](std::optional<std::string_view> value) -> std::optional<std::string> {
    if (!value) return std::nullopt;
    return std::string(*value);
  };
  auto versions = mods.modrinth->project_versions(project_id, to_text(game_version), to_text(loader));
  if (!versions) return std::unexpected(ModServiceError::upstream(versions.error().text()));
  const auto* version = pick_modrinth_version(*versions, version_id);
  // An empty version list, an unknown version id and a version without files all end in the same
  // error below.
  const auto* file = version ? primary_file(*version) : nullptr;
  if (!file) {
    return std::unexpected(ModServiceError::bad_request(fmt::format(fmt::runtime(kModrinthNoVersion), project_id)));
  }

  // One hash is enough: when sha512 is listed, sha1 is not passed on even if it is there too.
  // Hashes are lowered first, so a listing in upper-case hex becomes lower-case.
  ExpectedHashes expected;
  if (const auto sha512 = file->hashes.find("sha512"); sha512 != file->hashes.end()) {
    expected.sha512 = core::text::ascii_lower(sha512->second);
  } else if (const auto sha1 = file->hashes.find("sha1"); sha1 != file->hashes.end()) {
    expected.sha1 = core::text::ascii_lower(sha1->second);
  } else {
    return std::unexpected(ModServiceError::bad_request(fmt::format(fmt::runtime(kModrinthNothingToCheck), file->filename)));
  }
  // The platform's name for the version, rather than the one inside the jar.
  const ModDetails details{.project_id = std::string(project_id), .complete = [version](ModEntry& entry) {
                             if (!version->version_number.empty()) entry.version = version->version_number;
                           }};
  return install_mod_from_url(mods, file->url, file->filename, kOriginModrinth, expected, details);
}

}  // namespace dravik::server::services
