/*
 * Maps the records decoded from Modrinth and CurseForge to JSON for the browser. The helpers at
 * the top settle the members that have fallbacks: which file, website, icon and author text to
 * show. Hits of both platforms share keys such as origin, projectId, projectUrl and title, so one
 * reader can handle either.
 */
#include "server/web/views/platform_views.hpp"

#include <fmt/format.h>

#include <string>

#include "core/text/whitespace.hpp"
#include "server/web/views/mod_entry_view.hpp"

namespace dravik::server::web::views {
namespace {

bool is_blank(std::string_view text) { return core::text::trim(text).empty(); }

nlohmann::json modrinth_file(const core::api::modrinth::Version& version) {
  if (version.files.empty()) return nullptr;
  // Starting on the first file means a version that marks none as primary still yields one. The
  // empty list has already returned, which front() needs.
  const core::api::modrinth::VersionFile* chosen = &version.files.front();
  for (const auto& file : version.files) {
    if (file.primary) {
      chosen = &file;
      // Stops here so that a later file also marked primary cannot replace the first.
      break;
    }
  }
  const auto sha1 = core::api::modrinth::find_sha1_hash(*chosen);
  return nlohmann::json{
      {"filename", chosen->filename},
      {"primary", chosen->primary},
      {"sha1", sha1 ? nlohmann::json(*sha1) : nlohmann::json()},
      {"size", chosen->size},
      {"url", chosen->url},
  };
}

// A website that is absent or empty falls through to the next source. With none, slug "abc" gives
// "/minecraft/mc-mods/abc", and an empty slug with id 3 gives "/projects/3".
std::string curseforge_website(const core::api::curseforge::Mod& mod) {
  if (mod.links && mod.links->website_url && !mod.links->website_url->empty()) return *mod.links->website_url;
  if (!mod.slug.empty()) return fmt::format("{}/minecraft/mc-mods/{}", kCurseForgeSite, mod.slug);
  return fmt::format("{}/projects/{}", kCurseForgeSite, mod.id);
}

// Empty image texts count as absent, so the client gets null and not an empty address.
nlohmann::json curseforge_icon(const core::api::curseforge::Mod& mod) {
  if (!mod.logo) return nullptr;
  if (!mod.logo->thumbnail_url.empty()) return mod.logo->thumbnail_url;
  if (!mod.logo->url.empty()) return mod.logo->url;
  return nullptr;
}

std::string curseforge_authors(const core::api::curseforge::Mod& mod) {
  std::string joined;
  for (const auto& author : mod.authors) {
    // Skipping comes before the separator, so the names "A", " " and "B" give "A, B".
    if (is_blank(author.name)) continue;
    // Looks at the text so far and not at the position, so leading blank names leave no comma in
    // front.
    if (!joined.empty()) joined += ", ";
    joined += author.name;
  }
  return joined;
}

}  // namespace

nlohmann::json render_modrinth_hit(const core::api::modrinth::SearchHit& hit) {
  // The slug is trimmed for the test alone; the link carries it as it came.
  const std::string& page_key = is_blank(hit.slug) ? hit.project_id : hit.slug;
  return nlohmann::json{
      {"author", hit.author},
      {"description", hit.description},
      {"downloads", hit.downloads},
      {"iconUrl", hit.icon_url},
      {"id", hit.project_id},
      {"origin", "modrinth"},
      {"projectId", hit.project_id},
      {"projectUrl", fmt::format("{}/project/{}", kModrinthSite, page_key)},
      {"slug", hit.slug},
      {"title", hit.title},
      {"versions", hit.versions},
  };
}

nlohmann::json render_modrinth_version(const core::api::modrinth::Version& version) {
  return nlohmann::json{
      {"file", modrinth_file(version)},
      {"gameVersions", version.game_versions},
      {"id", version.id},
      {"loaders", version.loaders},
      {"name", version.name},
      {"projectId", version.project_id},
      {"url", version.url},
      {"versionNumber", version.version_number},
  };
}

nlohmann::json render_curseforge_mod(const core::api::curseforge::Mod& mod) {
  std::vector<std::string> game_versions;
  // Lists ["1.20", "1.20.1"] and ["1.20.1"] give three elements, in file order.
  for (const auto& file : mod.latest_files) {
    game_versions.insert(game_versions.end(), file.game_versions.begin(), file.game_versions.end());
  }
  const std::string website = curseforge_website(mod);
  // The id stays a number while projectId is its text, which matches the text projectId of a
  // Modrinth hit.
  return nlohmann::json{
      {"author", curseforge_authors(mod)},
      {"description", mod.summary},
      {"downloadCount", mod.download_count},
      {"gameVersions", std::move(game_versions)},
      {"iconUrl", curseforge_icon(mod)},
      {"id", mod.id},
      {"name", mod.name},
      {"origin", "curseforge"},
      {"projectId", std::to_string(mod.id)},
      {"projectUrl", website},
      {"slug", mod.slug},
      {"summary", mod.summary},
      {"title", mod.name},
      {"websiteUrl", website},
  };
}

nlohmann::json render_curseforge_file(const core::api::curseforge::File& file) {
  return nlohmann::json{
      {"displayName", file.display_name},
      {"downloadUrl", file.download_url},
      {"fileFingerprint", file.fingerprint},
      {"fileId", file.id},
      {"fileName", file.file_name},
      {"id", std::to_string(file.id)},
      {"length", file.length},
      {"name", file.display_name},
      {"versionNumber", file.display_name},
  };
}

}  // namespace dravik::server::web::views
