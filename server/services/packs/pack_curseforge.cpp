/*
 * Confirms that a pack claimed from CurseForge is a file CurseForge lists, and fills the row from
 * the project found. The file named by the caller's ids is tried first, then a fingerprint search;
 * whichever matched must belong to the expected project and agree on SHA-1. The row needs its sha1
 * and murmur3 set beforehand, since the lookups compare against them.
 */
#include "server/services/packs/pack_curseforge.hpp"

#include "server/services/mods/mod_verification.hpp"
#include "server/services/packs/packs_log.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/api/curseforge/client.hpp"
#include "core/log/logging.hpp"
#include "core/text/whitespace.hpp"

namespace dravik::server::services {
namespace {

namespace curseforge = core::api::curseforge;
using core::export_::PackEntry;

constexpr std::string_view kNotOfficial =
    "File verification failed: CurseForge does not recognize '{}' as an official pack file.";
constexpr std::string_view kPackMismatch =
    "Pack mismatch: Uploaded file is for pack ID {}, but you are installing pack ID {}. Please upload the correct file.";
constexpr std::string_view kSha1Mismatch =
    "CurseForge upload security verification failed: SHA-1 mismatch (expected {}, got {})";
constexpr std::string_view kVerified = "Strictly verified and enriched CurseForge pack {} -> '{}' (id: {})";
// Where a pack's project page is on CurseForge's site when it names no web site of its own.
constexpr std::string_view kPackPages = "texture-packs";

// The file the ids name is this pack only by its content: a matching length proves nothing.
bool is_this_pack(const curseforge::File& file, const PackEntry& row) {
  return file.fingerprint == row.murmur3 || lists_curseforge_sha1(file, row.sha1);
}

}  // namespace

bool can_verify_curseforge_packs(const PacksContext& packs) {
  return packs.curseforge && !core::text::trim(packs.curseforge_api_key).empty();
}

std::expected<void, ModServiceError> verify_curseforge_pack(const PacksContext& packs, PackEntry& row,
                                                            const PackImportMeta& meta) {
  // Without a client and key this reports success and leaves the row untouched; prepare_pack_file
  // has by then turned such a claim into a direct one.
  if (!can_verify_curseforge_packs(packs)) return {};
  if (row.murmur3 == 0) return std::unexpected(ModServiceError::bad_request(std::string(kFingerprintFailed)));
  const auto project_id = curseforge::parse_id_text(meta.expected_project_id);
  const auto file_id = curseforge::parse_id_text(meta.expected_file_id);
  const auto& client = *packs.curseforge;

  std::optional<curseforge::File> matched;
  // A failed request or a file with other content is not an error here; it just leaves the search
  // to decide.
  if (project_id && file_id) {
    if (auto named = client.file(*project_id, *file_id); named && is_this_pack(*named, row)) matched = std::move(*named);
  }
  if (!matched) {
    const std::uint64_t fingerprint = row.murmur3;
    auto found = client.match_fingerprints(std::span(&fingerprint, 1));
    if (!found) return std::unexpected(ModServiceError::upstream(fmt::format(kCurseForgeSearchFailed, found.error().text())));
    if (found->empty()) return std::unexpected(ModServiceError::bad_request(fmt::format(kNotOfficial, row.filename)));
    matched = pick_curseforge_match(*found, row.sha1, project_id, file_id);
  }

  // Project ids below 1 count as unknown and skip the comparison. Expecting 100 and matching 200
  // is refused with both numbers in the message.
  if (project_id && matched->mod_id >= 1 && matched->mod_id != *project_id)
    return std::unexpected(ModServiceError::bad_request(fmt::format(kPackMismatch, matched->mod_id, *project_id)));
  if (const auto official = curseforge::listed_sha1(*matched)) {
    // A fingerprint match alone does not settle it: the digest computed from the file has to be
    // among those listed.
    if (row.sha1 && !lists_curseforge_sha1(*matched, row.sha1))
      return std::unexpected(ModServiceError::bad_request(fmt::format(kSha1Mismatch, *official, *row.sha1)));
    row.sha1 = *official;
  }
  if (matched->mod_id < 1) return {};
  row.id = std::to_string(matched->mod_id);
  auto project = client.mod(matched->mod_id);
  // The file is already verified, so a failed project lookup still succeeds; the row keeps the
  // project id but gains no title or page from CurseForge.
  if (!project) return {};
  apply_curseforge_project(row, *project, kPackPages);
  packs_log()->info(kVerified, row.filename, row.title ? *row.title : row.filename, matched->mod_id);
  return {};
}

}  // namespace dravik::server::services
