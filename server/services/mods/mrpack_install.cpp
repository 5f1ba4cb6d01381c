/*
 * Turns one Modrinth modpack version into installed mods. The first half is strict: picking the
 * version, vetting the archive's name and URL, downloading it, checking its hash and reading its
 * index each end the whole call on failure. After that every indexed mod stands alone, and one
 * that fails is logged, listed in the result and passed over. The jars go through the same URL
 * install as single mods, with the index's digests as what they must match.
 */
#include "server/services/mods/mrpack_install.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/api/modrinth/client.hpp"
#include "core/crypto/file_digests.hpp"
#include "core/log/logging.hpp"
#include "core/metadata/modrinth_index.hpp"
#include "core/net/trusted_hosts.hpp"
#include "core/text/case.hpp"
#include "server/services/file_helpers/incoming_file.hpp"
#include "server/services/manifest/mod_bom_operations.hpp"
#include "server/services/mods/mod_addition.hpp"
#include "server/services/mods/mod_download.hpp"
#include "server/services/mods/mod_verification.hpp"
#include "server/services/mods/platform_install.hpp"

namespace dravik::server::services {
namespace {

constexpr std::string_view kMrpackSuffix = ".mrpack";
constexpr std::string_view kDownloadFailedPrefix = "Download failed: ";

using core::api::modrinth::Version;
using core::api::modrinth::VersionFile;

// The download's own failure, told as the modpack's.
ModServiceError modpack_download_error(ModServiceError error) {
  // Swaps the prefix, so "Download failed: timed out" becomes "Modpack download failed: timed
  // out". An error of another kind, or worded otherwise, passes through untouched.
  if (error.kind == ModServiceError::Kind::Upstream && error.message.starts_with(kDownloadFailedPrefix)) {
    error.message = fmt::format(kModpackDownloadFailed, error.message.substr(kDownloadFailedPrefix.size()));
  }
  return error;
}

// The archive decides what gets installed, so it is held to the version's
// hash (sha512, else sha1) before its index is read.
std::expected<void, ModServiceError> check_archive(const IncomingFile& archive, const VersionFile& file,
                                                   std::string_view url) {
  const auto sha512 = file.hashes.find("sha512");
  const auto sha1 = file.hashes.find("sha1");
  // With neither hash there is nothing to hold the archive to, so it is refused before its bytes
  // are read.
  if (sha512 == file.hashes.end() && sha1 == file.hashes.end()) {
    return std::unexpected(ModServiceError::bad_request(fmt::format(kModpackEntryUnchecked, file.filename)));
  }
  auto digests = core::crypto::digest_file(archive.path());
  if (!digests) return std::unexpected(ModServiceError::io(digests.error()));
  const bool sha512_listed = sha512 != file.hashes.end();
  const std::string& listed = sha512_listed ? sha512->second : sha1->second;
  const std::string& actual = sha512_listed ? digests->sha512 : digests->sha1;
  // Only the listed hash is lowered, so the computed digest has to be lower-case hex: a listed
  // "AB12" then equals a computed "ab12".
  if (core::text::ascii_lower(listed) != actual) {
    return std::unexpected(
        ModServiceError::upstream(fmt::format(kModpackHashMismatch, url, sha512_listed ? "SHA-512" : "SHA-1")));
  }
  return {};
}

std::expected<void, ModServiceError> install_listed_mod(const ModsContext& mods, const core::metadata::ModpackMod& mod) {
  // Refused before anything is downloaded for this entry.
  if (!mod.sha1 && !mod.sha512) return std::unexpected(ModServiceError::bad_request(fmt::format(kModpackEntryUnchecked, mod.name)));
  const ExpectedHashes expected{.sha1 = mod.sha1, .sha512 = mod.sha512};
  auto entry = install_mod_from_url(mods, mod.url, mod.name, kOriginModrinth, expected);
  if (!entry) return std::unexpected(entry.error());
  if (!mod.server_unsupported || entry->side == core::export_::ModSide::client) return {};
  // Installed for the players only: the server leaves it out.
  entry->side = core::export_::ModSide::client;
  // The side was changed only on the returned entry; writing that entry back is what makes the
  // manifest say client.
  if (auto saved = upsert_mod_entries(*mods.store, *entry); !saved) {
    return std::unexpected(ModServiceError::io(saved.error().message));
  }
  return {};
}

}  // namespace

std::expected<ModpackInstallResult, ModServiceError> install_mrpack_modpack(const ModsContext& mods,
                                                                          std::string_view project_id,
                                                                          std::optional<std::string_view> version_id) {
  // No filter by game version or loader, so a version asked for by id is not dropped from the list
  // for either reason.
  auto versions = mods.modrinth->project_versions(project_id, std::nullopt, std::nullopt);
  if (!versions) return std::unexpected(ModServiceError::upstream(versions.error().text()));
  const Version* version = pick_modrinth_version(*versions, version_id);
  if (!version) return std::unexpected(ModServiceError::bad_request(std::string(kModpackVersionNotFound)));
  const VersionFile* file = primary_file(*version);
  // Case is ignored: "Pack.MRPACK" passes, "Pack.zip" does not.
  if (!file || !core::text::ascii_lower(file->filename).ends_with(kMrpackSuffix)) {
    return std::unexpected(ModServiceError::bad_request(std::string(kModpackNoArchive)));
  }
  if (!core::net::is_trusted_download_url(file->url)) {
    return std::unexpected(ModServiceError::bad_request(fmt::format(kModpackRejectedUrl, file->url)));
  }

  // The local owns the downloaded archive; the hash check and the index reader both work on its
  // path, so it has to outlive them.
  auto archive = download_incoming(*mods.downloads, file->url, incoming_dir_beside(mods.mods_dir), kJarDownloadCap);
  if (!archive) return std::unexpected(modpack_download_error(std::move(archive.error())));
  if (auto checked = check_archive(*archive, *file, file->url); !checked) return std::unexpected(checked.error());
  auto index = core::metadata::read_modrinth_index(archive->path());
  if (!index) return std::unexpected(ModServiceError::bad_request(std::move(index.error())));

  ModpackInstallResult result;
  // A failure does not undo the mods installed before it. With no entries, or with every one
  // failing, the call still succeeds with a count of 0.
  for (const core::metadata::ModpackMod& mod : index->mods) {
    if (auto installed = install_listed_mod(mods, mod)) {
      ++result.installed_count;
    } else {
      mods_log()->warn("Modpack file install failed for {}: {}", mod.name, installed.error().message);
      result.failed_mods.push_back(mod.name);
    }
  }
  // Five listed mods with two failures give "Installed modpack (3 mods), 2 failed"; without
  // failures the tail is left off.
  result.message = fmt::format("Installed modpack ({} mods){}", result.installed_count,
                               result.failed_mods.empty() ? std::string()
                                                          : fmt::format(", {} failed", result.failed_mods.size()));
  return result;
}

}  // namespace dravik::server::services
