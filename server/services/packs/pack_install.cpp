/*
 * Fetches packs from Modrinth or from a plain address and passes them on to the import steps.
 * install_pack picks the route: an address with a file name goes to download_pack_file, a project
 * id to install_from_modrinth. Both download into the waiting directory, call prepare_pack_file,
 * add to the prepared row what they alone know, and finish with record_pack_file; nothing is
 * recorded when an earlier required step fails.
 */
#include "server/services/packs/pack_install.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/api/modrinth/client.hpp"
#include "core/text/case.hpp"
#include "server/services/file_helpers/incoming_file.hpp"
#include "server/services/manifest/mod_bom_operations.hpp"
#include "server/services/packs/pack_import.hpp"

namespace dravik::server::services {
namespace {

namespace modrinth = core::api::modrinth;
using core::export_::PackEntry;

constexpr std::string_view kNoModrinthClient = "Modrinth is not available on this server";
constexpr std::string_view kNoDownloadClient = "Downloads are not available on this server";

std::expected<IncomingFile, ModServiceError> download(const PacksContext& packs, std::string_view url, PackKind kind) {
  if (!packs.downloads) return std::unexpected(ModServiceError::upstream(std::string(kNoDownloadClient)));
  return download_incoming(*packs.downloads, url, incoming_dir_beside(packs.folder(kind)), kPackDownloadCap);
}

// The result points into the caller's vector, which has to outlive it. With no id asked for, the
// first version in Modrinth's order is taken; an unknown id gives the same error as an empty list.
std::expected<const modrinth::Version*, ModServiceError> choose_version(const std::vector<modrinth::Version>& versions,
                                                                        const std::optional<std::string>& version_id) {
  if (versions.empty()) return std::unexpected(ModServiceError::bad_request(std::string(kNoPackVersion)));
  if (!version_id) return &versions.front();
  const auto found = std::ranges::find(versions, *version_id, &modrinth::Version::id);
  if (found == versions.end()) return std::unexpected(ModServiceError::bad_request(std::string(kNoPackVersion)));
  return &*found;
}

const modrinth::VersionFile* choose_file(const modrinth::Version& version) {
  if (version.files.empty()) return nullptr;
  // The first file steps in when none is marked primary, so null is left for a version without
  // files.
  const auto primary = std::ranges::find(version.files, true, &modrinth::VersionFile::primary);
  return primary != version.files.end() ? &*primary : &version.files.front();
}

// What the file must hash to; none when Modrinth lists neither digest.
std::optional<PackExpectedHashes> listed_hashes(const modrinth::VersionFile& file) {
  PackExpectedHashes expected{.sha1 = modrinth::find_sha1_hash(file), .sha512 = std::nullopt, .source_name = file.filename};
  if (const auto sha512 = file.hashes.find("sha512"); sha512 != file.hashes.end()) expected.sha512 = sha512->second;
  if (!expected.sha1 && !expected.sha512) return std::nullopt;
  return expected;
}

// Overwrites what the pack's own metadata supplied, including the id prepare_pack_file gave the
// row, so it has to run before recording, where ids help decide which rows are replaced.
void apply_project(PackEntry& row, const modrinth::Project& project, PackKind kind) {
  row.id = project.id;
  row.slug = project.slug;
  row.title = project.title;
  row.description = project.description;
  row.icon_url = project.icon_url;
  row.author = project.author;
  // The page path uses "shader" where the kind word is "shaderpack": a shader with slug "abc" gets
  // an address ending in "/shader/abc".
  row.project_url = fmt::format("{}/{}/{}", kModrinthPackPages, pack_kind_word(kind) == "shaderpack" ? "shader" : "resourcepack",
                                project.slug);
}

std::expected<PackEntry, ModServiceError> install_from_modrinth(const PacksContext& packs, PackKind kind,
                                                                const std::string& project_id,
                                                                const std::optional<std::string>& version_id) {
  if (!packs.modrinth) return std::unexpected(ModServiceError::upstream(std::string(kNoModrinthClient)));
  auto versions = packs.modrinth->project_versions(project_id, std::nullopt, std::nullopt);
  if (!versions) return std::unexpected(ModServiceError::upstream(versions.error().text()));
  auto version = choose_version(*versions, version_id);
  if (!version) return std::unexpected(std::move(version.error()));
  const auto* file = choose_file(**version);
  if (!file) return std::unexpected(ModServiceError::bad_request(std::string(kNoPackFile)));

  auto incoming = download(packs, file->url, kind);
  if (!incoming) return std::unexpected(std::move(incoming.error()));
  // A file Modrinth lists no digest for cannot be vouched for, so it is held to the rules for direct packs.
  const auto expected = listed_hashes(*file);
  // Naming the origin direct also gives the pack a random id and the strict file type check.
  const PackImportMeta meta{.origin = std::string(expected ? kOriginModrinth : kOriginDirect)};
  auto prepared = prepare_pack_file(packs, std::move(*incoming), file->filename, kind, meta, expected);
  if (!prepared) return std::unexpected(std::move(prepared.error()));

  // The version number Modrinth lists replaces one read from the pack or guessed from its name.
  prepared->row.version = (*version)->version_number;
  // A failed project lookup does not stop the install; the row then keeps the id and texts from
  // prepare_pack_file.
  if (auto project = packs.modrinth->project(project_id)) apply_project(prepared->row, *project, kind);
  return record_pack_file(packs, std::move(*prepared));
}

}  // namespace

std::expected<PackEntry, ModServiceError> download_pack_file(const PacksContext& packs, std::string_view url,
                                                             std::string_view filename, std::string_view origin,
                                                             PackKind kind) {
  // Refused names cost no download.
  auto safe = pack_file_name(filename);
  if (!safe) return std::unexpected(std::move(safe.error()));
  auto incoming = download(packs, url, kind);
  if (!incoming) return std::unexpected(std::move(incoming.error()));
  std::string vouched = normalize_mod_origin(origin);
  // No listed digest comes with a bare address, so a Modrinth claim cannot be checked and the pack
  // is treated as direct. A CurseForge claim stays, since prepare_pack_file can verify it by
  // content.
  if (vouched == kOriginModrinth) vouched = kOriginDirect;
  auto prepared = prepare_pack_file(packs, std::move(*incoming), *safe, kind, PackImportMeta{.origin = vouched});
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  prepared->row.download_url = std::string(url);
  return record_pack_file(packs, std::move(*prepared));
}

std::expected<PackEntry, ModServiceError> install_pack(const PacksContext& packs, PackKind kind,
                                                       const PackInstallRequest& request) {
  // An address with a file name wins even when a project id is given too. A missing origin reads
  // as Modrinth, which download_pack_file then turns into direct.
  if (request.download_url && request.filename) {
    return download_pack_file(packs, *request.download_url, *request.filename,
                              request.origin ? std::string_view(*request.origin) : kOriginModrinth, kind);
  }
  if (!request.project_id) return std::unexpected(ModServiceError::bad_request(std::string(kPackInstallNeedsSource)));
  // Reached for requests without a complete address; the comparison ignores ASCII case, so
  // "CurseForge" is refused like "curseforge".
  if (request.origin && core::text::ascii_lower(*request.origin) == kOriginCurseforge)
    return std::unexpected(ModServiceError::bad_request(std::string(kCurseForgePackNeedsAddress)));
  return install_from_modrinth(packs, kind, *request.project_id, request.version_id);
}

}  // namespace dravik::server::services
