/*
 * Decides when two mod rows mean the same mod, and drops repeated rows from a manifest.
 * mod_identity_key gives one key per row, trying project, then slug, then file name.
 * dedupe_bom_mods instead tests file name and project separately, and a match on either drops the
 * earlier row.
 */
#include "core/export/mod_identity.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "core/text/case.hpp"
#include "core/text/whitespace.hpp"

namespace dravik::core::export_ {
namespace {

std::string file_key(const ModEntry& entry) { return text::ascii_lower(entry.filename); }

// "origin:id" when both are known and the id is not blank.
std::optional<std::string> project_key(const ModEntry& entry) {
  if (!entry.origin || !entry.id) return std::nullopt;
  const std::string id = text::trim(*entry.id);
  if (id.empty()) return std::nullopt;
  return text::ascii_lower(*entry.origin) + ":" + text::ascii_lower(id);
}

}  // namespace

void dedupe_bom_mods(BillOfMaterials& bom) {
  std::unordered_set<std::string> seen_files;
  std::unordered_set<std::string> seen_projects;
  std::vector<bool> keep(bom.mods.size(), false);
  // Walking from the end keeps the last row of every group, where it was.
  for (std::size_t i = bom.mods.size(); i-- > 0;) {
    const ModEntry& entry = bom.mods[i];
    std::string file = file_key(entry);
    // A row dropped here does not claim its project. With rows (a.jar, P), (b.jar, P), (b.jar, Q),
    // the last is kept, the middle one falls to its file name, and the first stays because P is
    // still free.
    if (seen_files.contains(file)) continue;
    if (auto project = project_key(entry)) {
      if (!seen_projects.insert(std::move(*project)).second) continue;
    }
    // Recorded only once the row is kept, so a row dropped for its project does not block its file
    // name.
    seen_files.insert(std::move(file));
    keep[i] = true;
  }
  std::vector<ModEntry> kept;
  kept.reserve(bom.mods.size());
  for (std::size_t i = 0; i < bom.mods.size(); ++i) {
    if (keep[i]) kept.push_back(std::move(bom.mods[i]));
  }
  bom.mods = std::move(kept);
}

std::string mod_identity_key(const ModEntry& entry) {
  if (auto project = project_key(entry)) return std::move(*project);
  if (entry.slug) {
    const std::string slug = text::trim(*entry.slug);
    // The prefix keeps a slug from matching a mod whose file name has the same text.
    if (!slug.empty()) return "slug:" + text::ascii_lower(slug);
  }
  return file_key(entry);
}

}  // namespace dravik::core::export_
