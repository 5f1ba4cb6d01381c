#include "server/services/packs/pack_curseforge.hpp"

#include "server/services/mods/mod_verification.hpp"
#include "server/services/packs/packs_log.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/api/curseforge/client.hpp"
#include "core/log/logging.hpp"
#include "core/text/case.hpp"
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


bool same_sha1(std::string_view a, std::string_view b) {
  return core::text::ascii_iequals(core::text::trim(a), core::text::trim(b));
}

bool has_sha1(const curseforge::File& file, const PackEntry& row) {
  const auto listed = curseforge::listed_sha1(file);
  return listed && row.sha1 && same_sha1(*listed, *row.sha1);
}

// The file the ids name is this pack only by its content: a matching length proves nothing.
bool is_this_pack(const curseforge::File& file, const PackEntry& row) {
  return file.fingerprint == row.murmur3 || has_sha1(file, row);
}

const curseforge::File& pick_matching_pack_file(const std::vector<curseforge::File>& files, const PackEntry& row,
                                   std::optional<std::int64_t> project_id, std::optional<std::int64_t> file_id) {
  auto first = [&](auto&& wanted) -> const curseforge::File* {
    for (const auto& file : files) {
      if (wanted(file)) return &file;
    }
    return nullptr;
  };
  if (file_id) {
    if (const auto* found = first([&](const auto& f) { return f.id == *file_id; })) return *found;
  }
  if (project_id) {
    if (const auto* found = first([&](const auto& f) { return f.mod_id == *project_id; })) return *found;
  }
  if (const auto* found = first([&](const auto& f) { return has_sha1(f, row); })) return *found;
  return files.front();
}

void apply_curseforge_project(PackEntry& row, const curseforge::Mod& mod) {
  if (!mod.name.empty()) row.title = mod.name;
  if (!mod.summary.empty()) row.description = mod.summary;
  if (mod.logo && !mod.logo->thumbnail_url.empty()) {
    row.icon_url = mod.logo->thumbnail_url;
  } else if (mod.logo && !mod.logo->url.empty()) {
    row.icon_url = mod.logo->url;
  }
  std::vector<std::string> names;
  for (const auto& author : mod.authors) {
    if (!core::text::trim(author.name).empty()) names.push_back(author.name);
  }
  if (!names.empty()) row.author = fmt::format("{}", fmt::join(names, ", "));
  if (mod.links && mod.links->website_url) {
    if (!mod.links->website_url->empty()) row.project_url = *mod.links->website_url;
  } else if (!mod.slug.empty()) {
    row.project_url = fmt::format("{}/minecraft/texture-packs/{}", kCurseForgePackPages, mod.slug);
  } else {
    row.project_url = fmt::format("{}/projects/{}", kCurseForgePackPages, mod.id);
  }
  row.origin = "curseforge";
}

}  // namespace

bool can_verify_curseforge_packs(const PacksContext& packs) {
  return packs.curseforge && !core::text::trim(packs.curseforge_api_key).empty();
}

std::expected<void, ModServiceError> verify_curseforge_pack(const PacksContext& packs, PackEntry& row,
                                                            const PackImportMeta& meta) {
  if (!can_verify_curseforge_packs(packs)) return {};
  if (row.murmur3 == 0) return std::unexpected(ModServiceError::bad_request(std::string(kFingerprintFailed)));
  const auto project_id = curseforge::parse_id_text(meta.expected_project_id);
  const auto file_id = curseforge::parse_id_text(meta.expected_file_id);
  const auto& client = *packs.curseforge;

  std::optional<curseforge::File> matched;
  if (project_id && file_id) {
    if (auto named = client.file(*project_id, *file_id); named && is_this_pack(*named, row)) matched = std::move(*named);
  }
  if (!matched) {
    const std::uint64_t fingerprint = row.murmur3;
    auto found = client.match_fingerprints(std::span(&fingerprint, 1));
    if (!found) return std::unexpected(ModServiceError::upstream(fmt::format(kCurseForgeSearchFailed, found.error().text())));
    if (found->empty()) return std::unexpected(ModServiceError::bad_request(fmt::format(kNotOfficial, row.filename)));
    matched = pick_matching_pack_file(*found, row, project_id, file_id);
  }

  if (project_id && matched->mod_id >= 1 && matched->mod_id != *project_id)
    return std::unexpected(ModServiceError::bad_request(fmt::format(kPackMismatch, matched->mod_id, *project_id)));
  if (const auto official = curseforge::listed_sha1(*matched)) {
    if (row.sha1 && !same_sha1(*official, *row.sha1))
      return std::unexpected(ModServiceError::bad_request(fmt::format(kSha1Mismatch, *official, *row.sha1)));
    row.sha1 = *official;
  }
  if (matched->mod_id < 1) return {};
  row.id = std::to_string(matched->mod_id);
  auto project = client.mod(matched->mod_id);
  if (!project) return {};
  apply_curseforge_project(row, *project);
  packs_log()->info(kVerified, row.filename, row.title ? *row.title : row.filename, matched->mod_id);
  return {};
}

}  // namespace dravik::server::services
