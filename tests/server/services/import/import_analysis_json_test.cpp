/*
 * Pins the JSON text that import_analysis_json writes for an import analysis. One test fills the
 * structure and compares the whole string, so member order, spacing and escaping all count. The
 * other starts from a nearly default structure and then adds a world and an empty level summary
 * step by step, to show where null, an empty list or false stands for a missing value.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "server/services/import/import_analysis_json.hpp"

namespace dravik::server::services {
namespace {

// Neighbouring fields get different values where they can, so that a writer mixing up two members
// changes the text and fails the comparison.
ImportAnalysis full_analysis() {
  core::world::LevelDatSummary level_dat;
  // The smallest 64-bit value has no positive counterpart in that type, so a writer that negates
  // before printing would overflow. All 19 digits are expected in the output.
  level_dat.seed = std::numeric_limits<std::int64_t>::min();
  level_dat.minecraft_version = "1.21.1";
  // The inner quotes have to come out as `\"`, or the JSON string would end early.
  level_dat.level_name = "My \"World\"";
  level_dat.data_version = 3955;
  // Far above the game's own difficulty levels, yet expected as the plain number 255, neither
  // clamped nor turned into a name.
  level_dat.difficulty = 255;
  level_dat.hardcore = true;
  level_dat.allow_commands = false;

  core::world::WorldFolderAnalysis world;
  world.level_dat = level_dat;
  world.folder_name = "world";
  world.detected_layout = "bukkit_split";
  world.overworld_chunks = 12;
  world.nether_chunks = 3;
  world.end_chunks = 1;
  // Equals 12 + 3 + 1, but is set by hand: the writer is expected to copy the total, and these
  // tests do not check any adding up.
  world.total_chunks = 16;
  world.player_count = 2;
  world.advancements_count = 4;
  world.stats_count = 5;
  world.entities_count = 6;
  world.poi_count = 7;
  // The same member name is written twice, once inside the world object and once at the top level,
  // from two separate fields.
  world.bukkit_dimensions_detected = true;

  ImportAnalysis analysis;
  analysis.import_id = "1b4e28ba-2fa1-4d2b-883f-0016d3cca427";
  analysis.suggested_name = "Fabric Pack";
  analysis.minecraft_version = "1.21.1";
  analysis.data_version = 3955;
  analysis.detected_loader = "fabric";
  analysis.detected_loader_version = "0.16.5";
  analysis.world = world;
  // The first mod carries 4294967295, the largest unsigned 32-bit value, which would print as -1
  // if it passed through a signed 32-bit type. The second has no hash, and that is written as an
  // empty string and 0, not as null.
  analysis.mods = {
      ImportedMod{"lithium", "Lithium", "0.13.0", "fabric", "both", "lithium.jar",
                  "0123456789abcdef0123456789abcdef01234567", 4294967295U, true},
      ImportedMod{"plain", "plain", "unknown", "fabric", "both", "plain.jar", "", 0, false},
  };
  analysis.configs_found = {"config", "kubejs"};
  analysis.permissions_found = {"ops.json"};
  analysis.server_properties_found = true;
  analysis.server_jar_found = true;
  analysis.bukkit_dimensions_detected = true;
  analysis.downgrade_warning = "older";
  analysis.migration_notice = "Legacy world layout detected.";
  // An empty list is still written, as `[]`.
  analysis.warnings = {};
  return analysis;
}

TEST(ImportAnalysisJson, FullAnalysisMembersInOrderCompact) {
  // Compared as text instead of parsed JSON, so reordering members or adding a space breaks this
  // test even though the data would be equal.
  EXPECT_EQ(import_analysis_json(full_analysis()),
            R"({"importId":"1b4e28ba-2fa1-4d2b-883f-0016d3cca427","suggestedName":"Fabric Pack",)"
            R"("minecraftVersion":"1.21.1","dataVersion":3955,"detectedLoader":"fabric",)"
            R"("detectedLoaderVersion":"0.16.5","world":{"folderName":"world","levelDat":{"dataVersion":3955,)"
            R"("minecraftVersion":"1.21.1","levelName":"My \"World\"","seed":-9223372036854775808,)"
            R"("difficulty":255,"hardcore":true,"allowCommands":false},"detectedLayout":"bukkit_split",)"
            R"("overworldChunks":12,"netherChunks":3,"endChunks":1,"totalChunks":16,"playerCount":2,)"
            R"("advancementsCount":4,"statsCount":5,"entitiesCount":6,"poiCount":7,)"
            R"("bukkitDimensionsDetected":true},"mods":[{"id":"lithium","name":"Lithium","version":"0.13.0",)"
            R"("loader":"fabric","side":"both","filename":"lithium.jar",)"
            R"("sha1":"0123456789abcdef0123456789abcdef01234567","murmur3":4294967295,"verified":true},)"
            R"({"id":"plain","name":"plain","version":"unknown","loader":"fabric","side":"both",)"
            R"("filename":"plain.jar","sha1":"","murmur3":0,"verified":false}],"configsFound":["config","kubejs"],)"
            R"("permissionsFound":["ops.json"],"serverPropertiesFound":true,"serverJarFound":true,)"
            R"("bukkitDimensionsDetected":true,"downgradeWarning":"older","migrationNotice":"Legacy world layout detected.","warnings":[]})");
}

TEST(ImportAnalysisJson, AbsentValuesAreNull) {
  // Fields not set below keep their defaults. Optional values then become null, lists become `[]`
  // and flags become false, so a reader finds every member either way.
  ImportAnalysis analysis;
  analysis.import_id = "1b4e28ba-2fa1-4d2b-883f-0016d3cca427";
  analysis.suggested_name = "Imported Server";
  analysis.detected_loader = "vanilla";
  analysis.warnings = {"No world."};
  EXPECT_EQ(import_analysis_json(analysis),
            R"({"importId":"1b4e28ba-2fa1-4d2b-883f-0016d3cca427","suggestedName":"Imported Server",)"
            R"("minecraftVersion":null,"dataVersion":null,"detectedLoader":"vanilla","detectedLoaderVersion":null,)"
            R"("world":null,"mods":[],"configsFound":[],"permissionsFound":[],"serverPropertiesFound":false,)"
            R"("serverJarFound":false,"bukkitDimensionsDetected":false,"downgradeWarning":null,"migrationNotice":null,"warnings":["No world."]})");

  // A world without a level summary: the object is written and just its levelDat member is null.
  core::world::WorldFolderAnalysis world;
  world.folder_name = "world";
  world.detected_layout = "legacy_1_21";
  analysis.world = world;
  const auto text = import_analysis_json(analysis);
  // A partial match is enough, since the members after it are covered by the full comparison. The
  // whole text is printed if it fails.
  EXPECT_NE(text.find(R"("world":{"folderName":"world","levelDat":null,"detectedLayout":"legacy_1_21",)"),
            std::string::npos)
      << text;

  core::world::LevelDatSummary empty_summary;
  // Set through the analysis because that holds its own world by now; changing the local `world`
  // would have no effect.
  analysis.world->level_dat = empty_summary;
  // A summary that is present but empty differs from a missing one: it is written as an object
  // with null members, while its two flags have no unknown state and read false.
  EXPECT_NE(import_analysis_json(analysis).find(
                R"("levelDat":{"dataVersion":null,"minecraftVersion":null,"levelName":null,"seed":null,)"
                R"("difficulty":null,"hardcore":false,"allowCommands":false})"),
            std::string::npos);
}

}  // namespace
}  // namespace dravik::server::services
