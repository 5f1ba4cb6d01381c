/*
 * Renders one mod of a client sync manifest as JSON, settling a default for each optional member
 * so that the set of keys stays the same whatever the entry lacks. The one computed member is the
 * project link, which project_url derives.
 */
#include "server/web/views/mod_entry_view.hpp"
#include "server/web/views/json_or_null.hpp"

#include <fmt/format.h>

namespace dravik::server::web::views {
namespace {

constexpr std::string_view kModrinthOrigin = "modrinth";

// With origin "modrinth", no slug and the id "AABB", the link ends in "/mod/AABB". An absent
// origin compares unequal to the constant and gives null.
nlohmann::json project_url(const core::export_::ModEntry& entry) {
  if (entry.project_url) return *entry.project_url;
  if (entry.origin != kModrinthOrigin) return nullptr;
  // Tests presence, not content, so an empty slug still wins over an id.
  const auto& key = entry.slug ? entry.slug : entry.id;
  if (!key) return nullptr;
  return fmt::format("{}/mod/{}", kModrinthSite, *key);
}

}  // namespace

nlohmann::json render_mod_entry(const core::export_::ModEntry& entry) {
  return nlohmann::json{
      {"author", entry.author.value_or("")},
      {"compatible", entry.compatible},
      {"description", entry.description.value_or("")},
      {"downloadUrl", or_null(entry.download_url)},
      {"enabled", entry.enabled},
      {"fileSize", entry.file_size},
      {"filename", entry.filename},
      {"iconUrl", entry.icon_url.value_or("")},
      {"id", or_null(entry.id)},
      {"murmur3", entry.murmur3},
      {"origin", or_null(entry.origin)},
      {"projectUrl", project_url(entry)},
      {"sha1", or_null(entry.sha1)},
      {"side", core::export_::mod_side_name(entry.side)},
      {"slug", or_null(entry.slug)},
      {"title", entry.title.value_or(entry.filename)},
      {"version", or_null(entry.version)},
      {"warningMessage", entry.warning_message.value_or("")},
  };
}

}  // namespace dravik::server::web::views
