#include "server/services/mods/mod_verification.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "core/api/curseforge/client.hpp"
#include "core/api/modrinth/client.hpp"
#include "core/log/logging.hpp"
#include "core/text/case.hpp"
#include "core/text/whitespace.hpp"

namespace dravik::server::services {
namespace {

using core::export_::ModEntry;
using core::export_::ModSide;
namespace curseforge = core::api::curseforge;
namespace modrinth = core::api::modrinth;


bool same_sha1_trimmed(std::string_view a, std::string_view b) {
  return core::text::ascii_iequals(core::text::trim(a), core::text::trim(b));
}

bool is_ascii_digits(std::string_view text) {
  return text.find_first_not_of("0123456789") == std::string_view::npos;
}

bool is_ascii_alphanumeric(std::string_view text) {
  for (const char c : text) {
    const bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alphanumeric) return false;
  }
  return true;
}

void apply_curseforge_mod(ModEntry& entry, const curseforge::Mod& mod) {
  if (!mod.name.empty()) entry.title = mod.name;
  if (!mod.summary.empty()) entry.description = mod.summary;
  if (mod.logo) {
    if (!mod.logo->thumbnail_url.empty()) {
      entry.icon_url = mod.logo->thumbnail_url;
    } else if (!mod.logo->url.empty()) {
      entry.icon_url = mod.logo->url;
    }
  }
  std::vector<std::string_view> names;
  for (const auto& author : mod.authors) names.push_back(author.name);
  std::string authors = fmt::format("{}", fmt::join(names, ", "));
  if (!authors.empty()) entry.author = std::move(authors);
  if (mod.links && mod.links->website_url) {
    if (!mod.links->website_url->empty()) entry.project_url = *mod.links->website_url;
  } else if (!mod.slug.empty()) {
    entry.project_url = fmt::format("{}/minecraft/mc-mods/{}", kCurseForgeWebsite, mod.slug);
  } else {
    entry.project_url = fmt::format("{}/projects/{}", kCurseForgeWebsite, mod.id);
  }
  entry.origin = "curseforge";
}

void apply_modrinth_project(ModEntry& entry, const modrinth::Project& project) {
  entry.slug = project.slug;
  entry.project_url = fmt::format("{}/mod/{}", kModrinthWebsite, project.slug);
  if (!project.title.empty()) entry.title = project.title;
  if (!project.description.empty()) entry.description = project.description;
  if (!project.icon_url.empty()) entry.icon_url = project.icon_url;
  if (!project.author.empty()) entry.author = project.author;
  const auto unsupported = [](const std::optional<std::string>& side) {
    return side && core::text::ascii_iequals(*side, "unsupported");
  };
  if (unsupported(project.server_side)) entry.side = ModSide::client;
  if (unsupported(project.client_side)) entry.side = ModSide::server;
}

const std::string& title_or_filename(const ModEntry& entry) { return entry.title ? *entry.title : entry.filename; }

// Whether the file the ids name is this jar.
bool names_this_jar(const curseforge::File& file, const ModEntry& entry, bool downloaded) {
  if (file.fingerprint == entry.murmur3) return true;
  const auto official = curseforge::listed_sha1(file);
  if (entry.sha1 && official && same_sha1_trimmed(*entry.sha1, *official)) return true;
  return !downloaded && file.length != 0 && file.length == entry.file_size;
}

// The file the fingerprint search returned that the caller meant.
const curseforge::File& pick_match(const std::vector<curseforge::File>& files, const ModEntry& entry,
                                   std::optional<std::int64_t> mod_id, std::optional<std::int64_t> file_id) {
  for (const auto& file : files) {
    if (file_id && file.id == *file_id) return file;
  }
  for (const auto& file : files) {
    if (mod_id && file.mod_id == *mod_id) return file;
  }
  if (entry.sha1) {
    for (const auto& file : files) {
      const auto official = curseforge::listed_sha1(file);
      if (official && same_sha1_trimmed(*official, *entry.sha1)) return file;
    }
  }
  return files.front();
}

std::expected<void, ModServiceError> check_curseforge_file(const ModsContext& mods, ModEntry& entry,
                                                           std::optional<std::string_view> project_id,
                                                           std::optional<std::string_view> file_id, bool downloaded) {
  if (!has_curseforge_key(mods)) return {};
  if (entry.murmur3 == 0) return std::unexpected(ModServiceError::bad_request(std::string(kFingerprintFailed)));
  if (!mods.curseforge || !mods.curseforge->has_key()) {
    return std::unexpected(ModServiceError::bad_request(std::string(kCurseForgeKeyMissing)));
  }
  const auto& client = *mods.curseforge;
  const auto expected_mod = curseforge::parse_id_text(project_id);
  const auto expected_file = curseforge::parse_id_text(file_id);

  std::optional<curseforge::File> match;
  if (expected_mod && expected_file) {
    auto named = client.file(*expected_mod, *expected_file);
    if (named && names_this_jar(*named, entry, downloaded)) match = std::move(*named);
  }
  if (!match) {
    const std::uint64_t fingerprint = entry.murmur3;
    auto found = client.match_fingerprints(std::span<const std::uint64_t>(&fingerprint, 1));
    if (!found) {
      return std::unexpected(
          ModServiceError::upstream(fmt::format(fmt::runtime(kCurseForgeSearchFailed), found.error().text())));
    }
    if (found->empty()) {
      return std::unexpected(ModServiceError::bad_request(fmt::format(fmt::runtime(kNotAnOfficialFile), entry.filename)));
    }
    match = pick_match(*found, entry, expected_mod, expected_file);
  }
  if (expected_mod && match->mod_id > 0 && match->mod_id != *expected_mod) {
    return std::unexpected(
        ModServiceError::bad_request(fmt::format(fmt::runtime(kModMismatch), match->mod_id, *expected_mod)));
  }

  if (const auto official = curseforge::listed_sha1(*match)) {
    if (entry.sha1 && !same_sha1_trimmed(*entry.sha1, *official)) {
      if (downloaded) {
        return std::unexpected(ModServiceError::upstream(
            fmt::format("Download failed: {} does not match CurseForge's SHA-1 of file {}", entry.filename, match->id)));
      }
      mods_log()->warn(
          "CurseForge file {} ({}) SHA-1 differs from official metadata (official: {}, local: {}). Murmur3 fingerprint "
          "({}) verified.",
          entry.filename, match->id, *official, *entry.sha1, entry.murmur3);
    }
    entry.sha1 = *official;
  }
  if (match->mod_id > 0) {
    entry.id = std::to_string(match->mod_id);
    if (auto mod = client.mod(match->mod_id)) {
      apply_curseforge_mod(entry, *mod);
      mods_log()->info("Strictly verified and enriched CurseForge mod {} -> '{}' (id: {})", entry.filename,
                  title_or_filename(entry), match->mod_id);
    }
  }
  return {};
}

}  // namespace

bool has_curseforge_key(const ModsContext& mods) { return !core::text::trim(mods.curseforge_api_key).empty(); }

std::expected<void, ModServiceError> verify_curseforge_upload(const ModsContext& mods, ModEntry& entry,
                                                              std::optional<std::string_view> project_id,
                                                              std::optional<std::string_view> file_id) {
  return check_curseforge_file(mods, entry, project_id, file_id, false);
}

std::expected<void, ModServiceError> verify_curseforge_download(const ModsContext& mods, ModEntry& entry,
                                                                std::optional<std::string_view> project_id,
                                                                std::optional<std::string_view> file_id) {
  return check_curseforge_file(mods, entry, project_id, file_id, true);
}

bool enrich_mod_from_curseforge(const ModsContext& mods, ModEntry& entry) {
  if (!has_curseforge_key(mods) || !mods.curseforge) return false;
  if (entry.origin == "modrinth") return false;
  if (entry.download_url && entry.download_url->find(kModrinthHost) != std::string::npos) return false;
  if (entry.id && !entry.id->empty() && !is_ascii_digits(*entry.id)) return false;
  if (entry.murmur3 == 0) return false;

  const std::uint64_t fingerprint = entry.murmur3;
  auto found = mods.curseforge->match_fingerprints(std::span<const std::uint64_t>(&fingerprint, 1));
  if (!found) return false;
  if (found->empty()) {
    mods_log()->info("CurseForge fingerprint {} not matched to a known file", entry.murmur3);
    return false;
  }
  const auto& match = found->front();
  if (const auto official = curseforge::listed_sha1(match)) {
    if (entry.sha1 && core::text::ascii_iequals(*entry.sha1, *official)) {
      mods_log()->info("Uploaded mod {} SHA-1 verified successfully against CurseForge: {}", entry.filename, *official);
    } else if (entry.sha1) {
      mods_log()->warn("Uploaded mod {} SHA-1 mismatch: local={}, official={}", entry.filename, *entry.sha1, *official);
    }
    entry.sha1 = *official;
  }
  if (match.mod_id <= 0) return false;
  if (entry.origin && !core::text::ascii_iequals(*entry.origin, "curseforge") &&
      !core::text::ascii_iequals(*entry.origin, "direct")) {
    return false;
  }
  entry.id = std::to_string(match.mod_id);
  auto mod = mods.curseforge->mod(match.mod_id);
  if (!mod) return false;
  apply_curseforge_mod(entry, *mod);
  mods_log()->info("Enriched CurseForge mod {} -> '{}' (icon: {})", entry.filename, title_or_filename(entry),
              entry.icon_url ? fmt::format("Some(\"{}\")", *entry.icon_url) : std::string("None"));
  return true;
}

void enrich_mod_from_modrinth(const ModsContext& mods, ModEntry& entry) {
  if (!entry.id || !entry.origin || !core::text::ascii_iequals(*entry.origin, "modrinth") || !mods.modrinth) return;
  auto project = mods.modrinth->project(*entry.id);
  if (!project) {
    mods_log()->warn("Could not enrich metadata for mod {}: {}", entry.filename, project.error().text());
    return;
  }
  apply_modrinth_project(entry, *project);
}

bool lookup_modrinth_by_sha1(const ModsContext& mods, ModEntry& entry) {
  if (entry.origin != "modrinth" || !mods.modrinth) return false;
  if (entry.id && !entry.id->empty() && is_ascii_alphanumeric(*entry.id)) return false;
  if (entry.icon_url || !entry.sha1) return false;

  const std::vector<std::string> digests{*entry.sha1};
  auto versions = mods.modrinth->version_files(digests);
  if (!versions) return false;
  auto version = versions->find(*entry.sha1);
  if (version == versions->end()) {
    version = std::ranges::find_if(*versions, [&](const auto& item) { return core::text::ascii_iequals(item.first, *entry.sha1); });
  }
  if (version == versions->end()) return false;
  auto project = mods.modrinth->project(version->second.project_id);
  if (!project) return false;

  entry.id = version->second.project_id;
  if (!project->title.empty()) entry.title = project->title;
  if (!project->description.empty()) entry.description = project->description;
  if (!project->icon_url.empty()) entry.icon_url = project->icon_url;
  if (!project->slug.empty()) {
    entry.slug = project->slug;
    entry.project_url = fmt::format("{}/mod/{}", kModrinthWebsite, project->slug);
  }
  return true;
}

}  // namespace dravik::server::services
