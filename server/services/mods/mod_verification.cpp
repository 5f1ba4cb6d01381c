/*
 * Checks jars against CurseForge and fills manifest rows from both platforms, writing into the
 * entry the caller passes. The strict check first settles on one CurseForge file, by the given ids
 * or by a fingerprint search, then tests its project, fingerprint and SHA-1, and touches the entry
 * only once nothing can refuse it any more. The enrichments are lenient: they return early when a
 * row does not qualify, and a failed request is not an error to their caller. Throughout, a SHA-1
 * already in the entry is kept, and the platform's value only fills a gap.
 */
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
#include "server/services/manifest/mod_bom_operations.hpp"

namespace dravik::server::services {
namespace {

using core::export_::ModEntry;
using core::export_::ModSide;
namespace curseforge = core::api::curseforge;
namespace modrinth = core::api::modrinth;


bool is_ascii_digits(std::string_view text) {
  // Empty text passes as well, so the caller tests for emptiness first.
  return text.find_first_not_of("0123456789") == std::string_view::npos;
}

bool is_ascii_alphanumeric(std::string_view text) {
  for (const char c : text) {
    const bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alphanumeric) return false;
  }
  // As with the digits test, empty text gives true and the caller has to rule it out.
  return true;
}

// Where a mod's project page is on CurseForge's site when it names no web site of its own.
constexpr std::string_view kModPages = "mc-mods";

void apply_modrinth_project(ModEntry& entry, const modrinth::Project& project) {
  // Slug and link are written unconditionally, whereas the fields below keep the row's old value
  // when the project's is empty.
  entry.slug = project.slug;
  entry.project_url = fmt::format("{}/mod/{}", kModrinthWebsite, project.slug);
  if (!project.title.empty()) entry.title = project.title;
  if (!project.description.empty()) entry.description = project.description;
  if (!project.icon_url.empty()) entry.icon_url = project.icon_url;
  if (!project.author.empty()) entry.author = project.author;
  const auto unsupported = [](const std::optional<std::string>& side) {
    return side && core::text::ascii_iequals(*side, "unsupported");
  };
  // No support on the server makes a mod client-only, and the reverse. If both sides say
  // "unsupported" the second line wins and the side is server; if neither does, the side stays as
  // it was.
  if (unsupported(project.server_side)) entry.side = ModSide::client;
  if (unsupported(project.client_side)) entry.side = ModSide::server;
}

// The reference points into the entry, so use it before the title or file name changes.
const std::string& title_or_filename(const ModEntry& entry) { return entry.title ? *entry.title : entry.filename; }

// Whether the file the ids name is this jar.
bool names_this_jar(const curseforge::File& file, const ModEntry& entry, bool downloaded) {
  // This only decides whether the file named by the ids is worth testing. An uploaded jar that
  // agrees in length alone still has to pass the fingerprint comparison later, where it gets the
  // message with both fingerprints instead of a search. A length of 0 identifies nothing.
  if (file.fingerprint == entry.murmur3 || lists_curseforge_sha1(file, entry.sha1)) return true;
  return !downloaded && file.length != 0 && file.length == entry.file_size;
}

std::expected<void, ModServiceError> check_curseforge_file(const ModsContext& mods, ModEntry& entry,
                                                           std::optional<std::string_view> project_id,
                                                           std::optional<std::string_view> file_id, bool downloaded) {
  // Comes before the fingerprint test, so without a key even a jar whose murmur3 is 0 is accepted.
  if (!has_curseforge_key(mods)) return {};
  if (entry.murmur3 == 0) return std::unexpected(ModServiceError::bad_request(std::string(kFingerprintFailed)));
  // A key in the context without a client able to use it is refused, unlike having no key at all:
  // the check was asked for and cannot be made.
  if (!mods.curseforge || !mods.curseforge->has_key()) {
    return std::unexpected(ModServiceError::bad_request(std::string(kCurseForgeKeyMissing)));
  }
  const auto& client = *mods.curseforge;
  const auto expected_mod = curseforge::parse_id_text(project_id);
  const auto expected_file = curseforge::parse_id_text(file_id);

  std::optional<curseforge::File> match;
  // Both ids are needed to ask for the file directly. A failed request or a file that is not this
  // jar is no error yet; the fingerprint search below gets its turn.
  if (expected_mod && expected_file) {
    auto named = client.file(*expected_mod, *expected_file);
    if (named && names_this_jar(*named, entry, downloaded)) match = std::move(*named);
  }
  if (!match) {
    const std::uint64_t fingerprint = entry.murmur3;
    // The client takes a span, so the single fingerprint is a local variable that outlives the
    // call.
    auto found = client.match_fingerprints(std::span<const std::uint64_t>(&fingerprint, 1));
    if (!found) {
      return std::unexpected(
          ModServiceError::upstream(fmt::format(fmt::runtime(kCurseForgeSearchFailed), found.error().text())));
    }
    // Must come before the pick, which falls back to the first element and so needs a list that is
    // not empty.
    if (found->empty()) {
      return std::unexpected(ModServiceError::bad_request(fmt::format(fmt::runtime(kNotAnOfficialFile), entry.filename)));
    }
    // Copied into match, because the search's answer ends with this block.
    match = pick_curseforge_match(*found, entry.sha1, expected_mod, expected_file);
  }
  // The pick may fall back to a file of another project, and this is where that is caught: with
  // project 10 expected and a match from project 20, the jar is refused. A match without a
  // positive project id cannot be compared and passes on.
  if (expected_mod && match->mod_id > 0 && match->mod_id != *expected_mod) {
    return std::unexpected(
        ModServiceError::bad_request(fmt::format(fmt::runtime(kModMismatch), match->mod_id, *expected_mod)));
  }

  // The platform's answer names a file; only the jar's own bytes say whether it is that file.
  if (match->fingerprint != entry.murmur3) {
    // The same mismatch has two causes. For a download the bytes received are not what CurseForge
    // lists, an Upstream failure; for an upload the user supplied another file, a BadRequest.
    if (downloaded) {
      return std::unexpected(ModServiceError::upstream(
          fmt::format(fmt::runtime(kDownloadFingerprintMismatch), entry.filename, match->id)));
    }
    return std::unexpected(ModServiceError::bad_request(
        fmt::format(fmt::runtime(kFingerprintMismatch), entry.filename, match->id, entry.murmur3, match->fingerprint)));
  }
  if (const auto official = curseforge::listed_sha1(*match)) {
    // By now the fingerprint agrees, so for an upload a different SHA-1 only earns a warning. For
    // a download it refuses, before anything has been written to the entry.
    if (entry.sha1 && !lists_curseforge_sha1(*match, entry.sha1)) {
      if (downloaded) {
        return std::unexpected(ModServiceError::upstream(
            fmt::format("Download failed: {} does not match CurseForge's SHA-1 of file {}", entry.filename, match->id)));
      }
      mods_log()->warn(
          "CurseForge file {} ({}) SHA-1 differs from official metadata (official: {}, local: {}). Murmur3 fingerprint "
          "({}) verified; the local SHA-1 is kept.",
          entry.filename, match->id, *official, *entry.sha1, entry.murmur3);
    }
    // The row describes the bytes players will be handed: the jar's own SHA-1 stays.
    if (!entry.sha1) entry.sha1 = *official;
  }
  if (match->mod_id > 0) {
    entry.id = std::to_string(match->mod_id);
    // The jar is already verified here, so a failed project request does not undo the success: the
    // entry has its id but keeps its earlier title, icon and links.
    if (auto mod = client.mod(match->mod_id)) {
      apply_curseforge_project(entry, *mod, kModPages);
      mods_log()->info("Strictly verified and enriched CurseForge mod {} -> '{}' (id: {})", entry.filename,
                  title_or_filename(entry), match->mod_id);
    }
  }
  return {};
}

}  // namespace

bool lists_curseforge_sha1(const curseforge::File& file, const std::optional<std::string>& sha1) {
  // A missing SHA-1 on either side counts as no match. " ABC1 " and "abc1" are the same digest
  // here.
  const auto listed = curseforge::listed_sha1(file);
  return listed && sha1 && core::text::ascii_iequals(core::text::trim(*listed), core::text::trim(*sha1));
}

// Each wish gets its own pass over the whole list, so a later file matching a stronger wish beats
// an earlier one matching a weaker. With file 5 of project 1 and file 7 of project 2, asking for
// file 9 of project 2 gives file 7. The result refers into files, which must outlive it.
const curseforge::File& pick_curseforge_match(const std::vector<curseforge::File>& files,
                                              const std::optional<std::string>& sha1,
                                              std::optional<std::int64_t> project_id,
                                              std::optional<std::int64_t> file_id) {
  const auto first = [&](auto&& wanted) { return std::ranges::find_if(files, wanted); };
  if (const auto found = first([&](const auto& file) { return file_id && file.id == *file_id; }); found != files.end()) {
    return *found;
  }
  if (const auto found = first([&](const auto& file) { return project_id && file.mod_id == *project_id; });
      found != files.end()) {
    return *found;
  }
  const auto found = first([&](const auto& file) { return lists_curseforge_sha1(file, sha1); });
  return found != files.end() ? *found : files.front();
}

// The body lives in this source file, so only the row types instantiated below can be linked from
// elsewhere; a new row type needs its own line there.
template <class Row>
void apply_curseforge_project(Row& row, const curseforge::Mod& project, std::string_view section) {
  if (!project.name.empty()) row.title = project.name;
  if (!project.summary.empty()) row.description = project.summary;
  // The thumbnail is preferred to the full logo, and with neither the row keeps the icon it had.
  if (project.logo && !project.logo->thumbnail_url.empty()) {
    row.icon_url = project.logo->thumbnail_url;
  } else if (project.logo && !project.logo->url.empty()) {
    row.icon_url = project.logo->url;
  }
  // The views point into the project's authors and are joined before the function returns.
  // Trimming only decides whether a name is blank; the name is joined as CurseForge gives it.
  std::vector<std::string_view> names;
  for (const auto& author : project.authors) {
    if (!core::text::trim(author.name).empty()) names.push_back(author.name);
  }
  if (!names.empty()) row.author = fmt::format("{}", fmt::join(names, ", "));
  // A web site that is present but empty leaves the row's link alone; the built addresses are used
  // only when the field is absent. A slug "foo" in section "mc-mods" then ends in
  // "/minecraft/mc-mods/foo", and a project without a slug is addressed by its number.
  if (project.links && project.links->website_url) {
    if (!project.links->website_url->empty()) row.project_url = *project.links->website_url;
  } else if (!project.slug.empty()) {
    row.project_url = fmt::format("{}/minecraft/{}/{}", kCurseForgeWebsite, section, project.slug);
  } else {
    row.project_url = fmt::format("{}/projects/{}", kCurseForgeWebsite, project.id);
  }
  row.origin = std::string(kOriginCurseforge);
}

// These produce the two versions that other source files link against.
template void apply_curseforge_project(ModEntry&, const curseforge::Mod&, std::string_view);
template void apply_curseforge_project(core::export_::PackEntry&, const curseforge::Mod&, std::string_view);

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
  // This and the next two tests drop rows that point to another platform before a request is
  // spent. CurseForge ids are numbers, so "AbC123" ends the attempt while "12345", an empty id or
  // none lets it go on.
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
  // No expected project or file is known here, so the first match is taken.
  const auto& match = found->front();
  if (const auto official = curseforge::listed_sha1(match)) {
    // The comparison only chooses the log line; unlike in the strict check for downloads, a
    // difference does not stop the enrichment.
    if (entry.sha1 && core::text::ascii_iequals(*entry.sha1, *official)) {
      mods_log()->info("Uploaded mod {} SHA-1 verified successfully against CurseForge: {}", entry.filename, *official);
    } else if (entry.sha1) {
      mods_log()->warn("Uploaded mod {} SHA-1 mismatch: local={}, official={}", entry.filename, *entry.sha1, *official);
    }
    // A SHA-1 taken from the jar is kept: the row must describe the bytes on disk.
    if (!entry.sha1) entry.sha1 = *official;
  }
  if (match.mod_id <= 0) return false;
  // Only a row with no origin, or with "curseforge" or "direct" in any letter case, is taken over.
  // A missing SHA-1 may already have been filled above, so false does not mean an untouched entry.
  if (entry.origin && !core::text::ascii_iequals(*entry.origin, "curseforge") &&
      !core::text::ascii_iequals(*entry.origin, "direct")) {
    return false;
  }
  // Written before the project is requested, so the id stays even when that request fails and the
  // result is false.
  entry.id = std::to_string(match.mod_id);
  auto mod = mods.curseforge->mod(match.mod_id);
  if (!mod) return false;
  apply_curseforge_project(entry, *mod, kModPages);
  mods_log()->info("Enriched CurseForge mod {} -> '{}' (icon: {})", entry.filename, title_or_filename(entry),
              entry.icon_url ? fmt::format("Some(\"{}\")", *entry.icon_url) : std::string("None"));
  return true;
}

void enrich_mod_from_modrinth(const ModsContext& mods, ModEntry& entry) {
  // The id is the key of the request and the origin says whose id it is, so both are needed before
  // the client is asked.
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
  // A row that already has a plausible id or an icon is left alone, and without a SHA-1 there is
  // nothing to search by.
  if (entry.id && !entry.id->empty() && is_ascii_alphanumeric(*entry.id)) return false;
  if (entry.icon_url || !entry.sha1) return false;

  const std::vector<std::string> digests{*entry.sha1};
  auto versions = mods.modrinth->version_files(digests);
  if (!versions) return false;
  // The answer is keyed by digest and find is exact, so "ABCD" misses a key "abcd"; the scan that
  // follows compares without regard to case.
  auto version = versions->find(*entry.sha1);
  if (version == versions->end()) {
    version = std::ranges::find_if(*versions, [&](const auto& item) { return core::text::ascii_iequals(item.first, *entry.sha1); });
  }
  if (version == versions->end()) return false;
  // Both requests have to succeed before the first write below, so a false result leaves the entry
  // as it was.
  auto project = mods.modrinth->project(version->second.project_id);
  if (!project) return false;

  entry.id = version->second.project_id;
  if (!project->title.empty()) entry.title = project->title;
  if (!project->description.empty()) entry.description = project->description;
  if (!project->icon_url.empty()) entry.icon_url = project->icon_url;
  // An empty slug leaves both slug and link untouched, because the link is built from it.
  if (!project->slug.empty()) {
    entry.slug = project->slug;
    entry.project_url = fmt::format("{}/mod/{}", kModrinthWebsite, project->slug);
  }
  return true;
}

}  // namespace dravik::server::services
