/*
 * Runs mod file names through classify_terrain_mod and checks both parts of each verdict, the
 * reason text and the is_likely_terrain flag. A table pairs each name with one of four reasons,
 * and the expected flag is worked out from that reason, so a row can't ask for a reason and a flag
 * that disagree.
 */
#include "core/metadata/terrain_classifier.hpp"

#include <gtest/gtest.h>

#include <string>

namespace dravik::core::metadata {
namespace {

TEST(TerrainClassifierTest, TheFirstListThatMatchesDecides) {
  const std::string excluded = "Excluded client/utility mod";
  const std::string library = "Required runtime library for worldgen";
  const std::string worldgen = "Matches worldgen/biome pattern";
  const std::string other = "Unmatched or general mod";
  const std::pair<std::string, std::string> cases[] = {
      {"", other},
      {"Terralith-2.5.jar", worldgen},
      {"TerraBlender-neoforge.jar", library},
      {"freight-biome.jar", excluded},  // "rei" in freight comes first
      {"myiris-addon.jar", excluded},   // "iris" anywhere
      {"glsl-transformer.jar", library},
      {"bopsomething.jar", worldgen},
      {"Create-0.5.jar", other},
      {"SPARK.jar", excluded},
      {"\u0130RIS.jar", other},         // full lower-casing turns İ into i and a combining dot
      {"W\u00D6RLDGEN.jar", other},
      {"BIOMES.jar", worldgen},
  };
  for (const auto& [name, reason] : cases) {
    const auto verdict = classify_terrain_mod(name);
    EXPECT_EQ(verdict.reason, reason) << name;
    // Library and worldgen matches count as terrain; excluded and unmatched names do not.
    EXPECT_EQ(verdict.is_likely_terrain, reason == library || reason == worldgen) << name;
  }
}

}  // namespace
}  // namespace dravik::core::metadata
