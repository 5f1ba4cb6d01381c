/*
 * Builds the JSON text of an import analysis. import_analysis_json fills the top object and calls
 * one helper for each nested part: the world, its level.dat summary and the mods. The ordered JSON
 * type keeps members as they are inserted, so the order of the assignments is the order of the
 * output.
 */
#include "server/services/import/import_analysis_json.hpp"

#include <optional>

#include <nlohmann/json.hpp>

#include "core/json/writer.hpp"

namespace dravik::server::services {
namespace {

using Json = nlohmann::ordered_json;

// An absent value becomes an explicit null, so the member is still there for the reader. A present
// zero or empty string is kept as a value: an optional holding 0 gives 0.
template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json();
}

Json level_dat_json(const core::world::LevelDatSummary& summary) {
  Json json = Json::object();
  json["dataVersion"] = or_null(summary.data_version);
  json["minecraftVersion"] = or_null(summary.minecraft_version);
  json["levelName"] = or_null(summary.level_name);
  json["seed"] = or_null(summary.seed);
  // The cast makes this a plain JSON number whatever type the summary stores it in, which is why
  // or_null is not used.
  json["difficulty"] = summary.difficulty ? Json(static_cast<unsigned>(*summary.difficulty)) : Json();
  json["hardcore"] = summary.hardcore;
  json["allowCommands"] = summary.allow_commands;
  return json;
}

Json world_json(const core::world::WorldFolderAnalysis& world) {
  Json json = Json::object();
  json["folderName"] = world.folder_name;
  // A world can be found without a readable summary, so null here does not mean that the world is
  // missing.
  json["levelDat"] = world.level_dat ? level_dat_json(*world.level_dat) : Json();
  json["detectedLayout"] = world.detected_layout;
  json["overworldChunks"] = world.overworld_chunks;
  json["netherChunks"] = world.nether_chunks;
  json["endChunks"] = world.end_chunks;
  json["totalChunks"] = world.total_chunks;
  json["playerCount"] = world.player_count;
  json["advancementsCount"] = world.advancements_count;
  json["statsCount"] = world.stats_count;
  json["entitiesCount"] = world.entities_count;
  json["poiCount"] = world.poi_count;
  json["bukkitDimensionsDetected"] = world.bukkit_dimensions_detected;
  return json;
}

Json mod_json(const ImportedMod& mod) {
  Json json = Json::object();
  json["id"] = mod.id;
  json["name"] = mod.name;
  json["version"] = mod.version;
  json["loader"] = mod.loader;
  json["side"] = mod.side;
  json["filename"] = mod.filename;
  json["sha1"] = mod.sha1;
  json["murmur3"] = mod.murmur3;
  json["verified"] = mod.verified;
  return json;
}

}  // namespace

std::string import_analysis_json(const ImportAnalysis& analysis) {
  // Created as an array on purpose: a default Json value with nothing pushed into it would be
  // written as null, while this gives [] for a server without mods.
  Json mods = Json::array();
  for (const auto& mod : analysis.mods) mods.push_back(mod_json(mod));
  Json json = Json::object();
  json["importId"] = analysis.import_id;
  json["suggestedName"] = analysis.suggested_name;
  json["minecraftVersion"] = or_null(analysis.minecraft_version);
  json["dataVersion"] = or_null(analysis.data_version);
  json["detectedLoader"] = analysis.detected_loader;
  json["detectedLoaderVersion"] = or_null(analysis.detected_loader_version);
  json["world"] = analysis.world ? world_json(*analysis.world) : Json();
  json["mods"] = std::move(mods);
  // Lists of strings convert to JSON arrays, an empty list to [].
  json["configsFound"] = analysis.configs_found;
  json["permissionsFound"] = analysis.permissions_found;
  json["serverPropertiesFound"] = analysis.server_properties_found;
  json["serverJarFound"] = analysis.server_jar_found;
  json["bukkitDimensionsDetected"] = analysis.bukkit_dimensions_detected;
  json["downgradeWarning"] = or_null(analysis.downgrade_warning);
  json["migrationNotice"] = or_null(analysis.migration_notice);
  json["warnings"] = analysis.warnings;
  return core::json::to_compact(json);
}

}  // namespace dravik::server::services
