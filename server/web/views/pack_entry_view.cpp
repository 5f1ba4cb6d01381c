/*
 * Renders one pack of a client sync manifest as JSON. The caller passes the kind of pack beside
 * the entry, and that kind affects nothing but the path of a derived Modrinth link.
 */
#include "server/web/views/pack_entry_view.hpp"

#include <fmt/format.h>

#include <string_view>

#include "server/web/views/json_or_null.hpp"
#include "server/web/views/mod_entry_view.hpp"

namespace dravik::server::web::views {
namespace {

// Modrinth files shader packs under "shader", not "shaderpack".
std::string_view modrinth_pack_section(services::PackKind kind) {
  // Every kind other than shaderpacks takes the second path, so a new kind needs its own case
  // here.
  return kind == services::PackKind::shaderpacks ? "shader" : "resourcepack";
}

// A shader pack with origin "modrinth" and slug "abc" gets a link ending in "/shader/abc".
nlohmann::json pack_project_url(const core::export_::PackEntry& entry, services::PackKind kind) {
  if (entry.project_url) return *entry.project_url;
  if (entry.origin != "modrinth") return nullptr;
  const auto& key = entry.slug ? entry.slug : entry.id;
  if (!key) return nullptr;
  return fmt::format("{}/{}/{}", kModrinthSite, modrinth_pack_section(kind), *key);
}

}  // namespace

// The two optional flags become plain booleans, so a reader cannot tell an absent flag from a
// false one.
nlohmann::json pack_entry_to_json(const core::export_::PackEntry& entry, services::PackKind kind) {
  return nlohmann::json{
      {"author", entry.author.value_or("")},
      {"description", entry.description.value_or("")},
      {"downloadUrl", or_null(entry.download_url)},
      {"fileSize", entry.file_size},
      {"filename", entry.filename},
      {"iconUrl", entry.icon_url.value_or("")},
      {"id", or_null(entry.id)},
      {"murmur3", entry.murmur3},
      {"origin", or_null(entry.origin)},
      {"packFormat", or_null(entry.pack_format)},
      {"projectUrl", pack_project_url(entry, kind)},
      {"sanitized", entry.sanitized.value_or(false)},
      {"serverEnforced", entry.server_enforced.value_or(false)},
      {"sha1", or_null(entry.sha1)},
      {"slug", or_null(entry.slug)},
      {"title", entry.title.value_or(entry.filename)},
      {"version", or_null(entry.version)},
  };
}

}  // namespace dravik::server::web::views
