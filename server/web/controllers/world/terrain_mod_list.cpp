/*
 * Answers which of an instance's mods look like terrain mods, as one JSON object. Entries of the
 * mod listing and jars of the mods folder are both turned into a Candidate first, so sorting and
 * output exist only once. The jar scan runs only when the listing succeeds and is empty; a listing
 * that fails is returned as an error instead. The mod context comes before the listing because the
 * listing works from it.
 */
#include "server/web/controllers/world/terrain_mod_list.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "core/metadata/terrain_classifier.hpp"
#include "core/model/instance_id.hpp"
#include "server/services/mods/mod_listing.hpp"
#include "server/services/preview/terrain_mods.hpp"
#include "server/web/controllers/mods/mod_contexts.hpp"

namespace dravik::server::web::controllers::world {
namespace {

// Text that a source does not have stays an empty string, so the JSON entries carry the same keys
// whichever source they came from.
struct Candidate {
  bool enabled = true;
  std::string file_name;
  std::string icon_url;
  bool is_likely_terrain = false;
  std::string name;
  std::string reason;
  std::string slug;
};

// The verdict rests on the file name, never on the title; a mod without a title is also shown by
// its file name.
Candidate from_mod(const core::export_::ModEntry& mod) {
  const auto verdict = core::metadata::classify_terrain_mod(mod.filename);
  return Candidate{.enabled = mod.enabled,
                   .file_name = mod.filename,
                   .icon_url = mod.icon_url.value_or(""),
                   .is_likely_terrain = verdict.is_likely_terrain,
                   .name = mod.title.value_or(mod.filename),
                   .reason = std::string(verdict.reason),
                   .slug = mod.slug.value_or("")};
}

// A jar brings its own verdict, so nothing is classified here. It counts as enabled and has
// neither icon nor slug.
Candidate from_jar(const services::preview::TerrainModCandidate& jar) {
  return Candidate{.enabled = true,
                   .file_name = jar.file_name,
                   .icon_url = {},
                   .is_likely_terrain = jar.is_likely_terrain,
                   .name = jar.name,
                   .reason = jar.reason,
                   .slug = {}};
}

// The icon goes out under two keys with one value; ordered_json keeps the keys in the order
// written here.
nlohmann::ordered_json to_json(const Candidate& candidate) {
  return nlohmann::ordered_json{
      {"enabled", candidate.enabled},
      {"file_name", candidate.file_name},
      {"iconUrl", candidate.icon_url},
      {"icon_url", candidate.icon_url},
      {"is_likely_terrain", candidate.is_likely_terrain},
      {"name", candidate.name},
      {"reason", candidate.reason},
      {"slug", candidate.slug},
  };
}

}  // namespace

std::expected<nlohmann::ordered_json, routing::ApiError> terrain_mod_candidates(const AppState& state,
                                                                                std::string_view id) {
  auto context = mods::mods_context_for_instance(state, id);
  if (!context) return std::unexpected(std::move(context.error()));
  auto installed = services::list_instance_mods(*context);
  if (!installed) return std::unexpected(mods::mod_service_error_reply(installed.error()));
  std::vector<Candidate> candidates;
  if (!installed->empty()) {
    for (const auto& mod : *installed) candidates.push_back(from_mod(mod));
  } else if (const auto folder = core::model::instance_folder(state.instances->instances_dir(), id)) {
    // A folder that cannot be listed offers no candidates.
    if (auto jars = services::preview::list_terrain_mod_candidates(*folder / "mods")) {
      for (const auto& jar : *jars) candidates.push_back(from_jar(jar));
    }
  }
  // Stable, so entries with the same verdict and name keep their source order. For example, b
  // (unlikely), c (likely), a (likely) come out as a, c, b.
  std::ranges::stable_sort(candidates, [](const Candidate& a, const Candidate& b) {
    if (a.is_likely_terrain != b.is_likely_terrain) return a.is_likely_terrain;
    return a.name < b.name;
  });
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Candidate& candidate : candidates) list.push_back(to_json(candidate));
  return nlohmann::ordered_json{{"candidates", std::move(list)}};
}

}  // namespace dravik::server::web::controllers::world
