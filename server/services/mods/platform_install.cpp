#include "server/services/mods/platform_install.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/api/curseforge/client.hpp"
#include "core/api/modrinth/client.hpp"
#include "core/log/logging.hpp"
#include "core/text/case.hpp"
#include "server/services/mod_bom_operations.hpp"
#include "server/services/mod_file_state.hpp"
#include "server/services/mods/mod_addition.hpp"
#include "server/services/mods/mod_download.hpp"
#include "server/services/mods/mod_file_names.hpp"
#include "server/services/mods/mod_verification.hpp"

namespace dravik::server::services {
namespace {

namespace fs = std::filesystem;
using core::export_::ModEntry;

// CurseForge's SHA-1 entry in a file's hash list.

std::expected<std::optional<ModEntry>, ModServiceError> find_earlier_install(
    BomStore& store, const std::function<bool(const ModEntry&)>& matches) {
  auto bom = store.current();
  if (!bom) return std::unexpected(ModServiceError::io(bom.error()));
  const auto found = std::find_if(bom->mods.begin(), bom->mods.end(), matches);
  if (found == bom->mods.end()) return std::optional<ModEntry>{};
  return std::optional<ModEntry>{*found};
}

// A disabled mod stays disabled: its replacement goes straight to the
// ".disabled" name (over a stale disabled copy of the same name).
void keep_disabled(const ModsContext& mods, ModEntry& entry) {
  if (!entry.enabled) return;  // recording it already found the mod disabled
  const fs::path plain = mods.mods_dir / entry.filename;
  std::error_code error;
  fs::rename(plain, fs::path(plain).concat(kDisabledSuffix), error);
  if (error) {
    mods_log()->warn("Could not keep {} disabled: {}", entry.filename, error.message());
    return;
  }
  entry.enabled = false;
}

// Removes the earlier install's jar (both forms) and rows once the new row is
// saved. Never a file of the new install, and never by a row name the
// sanitiser would change (imports, snapshots): such a name is no file of ours.
void retire_earlier_install(const ModsContext& mods, const ModEntry& earlier, const ModEntry& installed) {
  const std::string lowered = core::text::ascii_lower(earlier.filename);
  const std::string installed_lowered = core::text::ascii_lower(installed.filename);
  if (lowered == installed_lowered) return;
  const auto keep = [&](const std::string& name) {
    const std::string candidate = core::text::ascii_lower(name);
    return candidate == installed_lowered || candidate == installed_lowered + std::string(kDisabledSuffix);
  };
  if (is_sanitised_mod_filename(earlier.filename)) {
    for (const std::string& name : {earlier.filename, earlier.filename + std::string(kDisabledSuffix)}) {
      if (keep(name)) continue;
      const fs::path path = mods.mods_dir / name;
      std::error_code error;
      if (fs::is_directory(fs::symlink_status(path, error))) continue;
      if (!fs::remove(path, error) && error) {
        mods_log()->warn("Could not remove old mod file {}: {}", path.string(), error.message());
      }
    }
  }
  if (auto removed = remove_mod_entry(*mods.store, earlier.filename); !removed) {
    mods_log()->warn("Could not drop the row of {}: {}", earlier.filename, removed.error().message);
  }
}

// Saves the completed entry, then lets the earlier install go.
std::expected<ModEntry, ModServiceError> record_replacing(const ModsContext& mods, ModEntry entry,
                                                          const std::optional<ModEntry>& earlier) {
  if (earlier && !earlier->enabled) keep_disabled(mods, entry);
  if (auto saved = upsert_mod_entries(*mods.store, entry); !saved) {
    return std::unexpected(ModServiceError::io(saved.error().message));
  }
  if (earlier) retire_earlier_install(mods, *earlier, entry);
  return entry;
}

const core::api::curseforge::File* find_file(const std::vector<core::api::curseforge::File>& files,
                                             std::uint64_t file_id) {
  for (const auto& file : files) {
    if (file.id >= 0 && static_cast<std::uint64_t>(file.id) == file_id) return &file;
  }
  return nullptr;
}

std::expected<ExpectedHashes, ModServiceError> curseforge_expectation(const core::api::curseforge::File& file,
                                                                      const std::optional<std::string>& sha1) {
  ExpectedHashes expected;
  if (sha1) expected.sha1 = core::text::ascii_lower(*sha1);
  // 0 is what an answer without a fingerprint decodes to; a wider one can match no file.
  if (file.fingerprint != 0 && file.fingerprint <= std::numeric_limits<std::uint32_t>::max()) {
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
  if (!version_id) return versions.empty() ? nullptr : &versions.front();
  const auto found = std::find_if(versions.begin(), versions.end(),
                                  [&](const auto& listed) { return listed.id == *version_id; });
  return found == versions.end() ? nullptr : &*found;
}

const core::api::modrinth::VersionFile* primary_file(const core::api::modrinth::Version& version) {
  if (version.files.empty()) return nullptr;
  const auto primary = std::find_if(version.files.begin(), version.files.end(),
                                    [](const auto& listed) { return listed.primary; });
  return primary != version.files.end() ? &*primary : &version.files.front();
}

std::expected<ModEntry, ModServiceError> install_curseforge_mod(const ModsContext& mods, std::uint64_t mod_id,
                                                               std::uint64_t file_id) {
  if (!has_curseforge_key(mods)) {
    return std::unexpected(ModServiceError::bad_request(std::string(kCurseForgeKeyMissing)));
  }
  const auto not_found = [&] {
    return ModServiceError::bad_request(fmt::format(fmt::runtime(kCurseforgeFileNotFound), file_id, mod_id));
  };
  // The platform's ids are signed 64-bit: a larger one names no mod.
  if (mod_id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::unexpected(not_found());
  auto files = mods.curseforge->mod_files(static_cast<std::int64_t>(mod_id));
  if (!files) return std::unexpected(ModServiceError::upstream(files.error().text()));
  const core::api::curseforge::File* file = find_file(*files, file_id);
  if (!file) return std::unexpected(not_found());
  if (file->download_url.empty()) return std::unexpected(ModServiceError::bad_request(std::string(kCurseforgeNoDownloadUrl)));

  const std::string mod_key = std::to_string(mod_id);
  const std::string file_key = std::to_string(file_id);
  auto earlier = find_earlier_install(*mods.store, [&](const ModEntry& row) {
    return row.origin == kOriginCurseforge && (row.id == mod_key || row.id == file_key);
  });
  if (!earlier) return std::unexpected(earlier.error());

  const auto sha1 = core::api::curseforge::listed_sha1(*file);
  auto expected = curseforge_expectation(*file, sha1);
  if (!expected) return std::unexpected(expected.error());
  auto entry = install_mod_from_url(mods, file->download_url, file->file_name, kOriginCurseforge, *expected);
  if (!entry) return std::unexpected(entry.error());

  entry->id = mod_key;
  entry->title = file->display_name;
  if (sha1) entry->sha1 = *sha1;
  entry->murmur3 = file->fingerprint;
  return record_replacing(mods, std::move(*entry), *earlier);
}

std::expected<ModEntry, ModServiceError> install_modrinth_mod(const ModsContext& mods, std::string_view project_id,
                                                             std::optional<std::string_view> version_id,
                                                             std::optional<std::string_view> game_version,
                                                             std::optional<std::string_view> loader) {
  const auto to_text = [](std::optional<std::string_view> value) -> std::optional<std::string> {
    if (!value) return std::nullopt;
    return std::string(*value);
  };
  auto versions = mods.modrinth->project_versions(project_id, to_text(game_version), to_text(loader));
  if (!versions) return std::unexpected(ModServiceError::upstream(versions.error().text()));
  const auto* version = pick_modrinth_version(*versions, version_id);
  const auto* file = version ? primary_file(*version) : nullptr;
  if (!file) {
    return std::unexpected(ModServiceError::bad_request(fmt::format(fmt::runtime(kModrinthNoVersion), project_id)));
  }

  auto earlier = find_earlier_install(*mods.store, [&](const ModEntry& row) {
    return row.origin == kOriginModrinth && row.id == project_id;
  });
  if (!earlier) return std::unexpected(earlier.error());

  ExpectedHashes expected;
  if (const auto sha512 = file->hashes.find("sha512"); sha512 != file->hashes.end()) {
    expected.sha512 = core::text::ascii_lower(sha512->second);
  } else if (const auto sha1 = file->hashes.find("sha1"); sha1 != file->hashes.end()) {
    expected.sha1 = core::text::ascii_lower(sha1->second);
  } else {
    return std::unexpected(ModServiceError::bad_request(fmt::format(fmt::runtime(kModrinthNothingToCheck), file->filename)));
  }
  auto entry = install_mod_from_url(mods, file->url, file->filename, kOriginModrinth, expected);
  if (!entry) return std::unexpected(entry.error());

  entry->id = std::string(project_id);
  entry->version = version->version_number;
  enrich_mod_from_modrinth(mods, *entry);
  return record_replacing(mods, std::move(*entry), *earlier);
}

}  // namespace dravik::server::services
