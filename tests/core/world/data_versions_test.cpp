/*
 * Checks the table that links data versions to Minecraft releases, the look-ups in both
 * directions, and the downgrade warning that combines them. A number is matched to the nearest
 * release at or below it, while a name must match exactly.
 */
#include "core/world/data_versions.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace dravik::core::world {
namespace {

// The comparison is strict, so a repeated data version fails just as a misplaced one does.
TEST(DataVersionsTest, TableIsAscending) {
  for (std::size_t i = 1; i < KNOWN_DATA_VERSIONS.size(); ++i) {
    EXPECT_LT(KNOWN_DATA_VERSIONS[i - 1].data_version, KNOWN_DATA_VERSIONS[i].data_version) << i;
  }
}

TEST(DataVersionsTest, NameForDataVersion) {
  // 3954 lies between 1.21 at 3953 and 1.21.1 at 3955 and takes the lower. Versions before 1343
  // have no name, and those past the end keep the last one. The largest unsigned value would show
  // a signed comparison, where it turns into -1.
  const struct {
    std::uint32_t version;
    std::optional<std::string_view> name;
  } cases[] = {
      {3954, "1.21"}, {3955, "1.21.1"}, {4788, "1.21.4"}, {9000, "26.1.2"}, {1342, std::nullopt},
      {1343, "1.12.2"}, {0, std::nullopt}, {2586, "1.16.5"}, {4294967295U, "26.1.2"},
  };
  for (const auto& c : cases) EXPECT_EQ(version_name_for_data_version(c.version), c.name) << c.version;
}

TEST(DataVersionsTest, DataVersionForName) {
  // Nothing is trimmed or matched by prefix: " 1.20.1" and "1.21.10" find nothing, and neither
  // does a release the table lacks.
  const struct {
    std::string_view name;
    std::optional<std::uint32_t> version;
  } cases[] = {
      {"1.20.1", 3465}, {"1.20.4", 3700}, {"1.21", 3953}, {"26.1.2", 4790}, {"1.20.2", std::nullopt},
      {" 1.20.1", std::nullopt}, {"1.21.10", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(data_version_for_version_name(c.name), c.version) << c.name;
}

TEST(DataVersionsTest, DowngradeCheck) {
  // The world's release comes from its data version, while the target is quoted as the caller
  // passed it, spaces included.
  const auto sentence = [](std::string_view world, std::uint32_t world_version, std::string_view target,
                           std::uint32_t target_version) {
    return "Downgrade detected: This world was saved in Minecraft " + std::string(world) + " (DataVersion " +
           std::to_string(world_version) + "). Running it on Minecraft " + std::string(target) + " (DataVersion " +
           std::to_string(target_version) +
           ") will cause irreversible chunk and inventory corruption. Please choose Minecraft " + std::string(world) +
           " or newer.";
  };
  const struct {
    std::uint32_t world;
    std::string_view target;
    // Empty when the world is not newer than the target or the target is unknown. The numbers
    // decide, not the names: 3466 on 1.20.1 warns although both sides read 1.20.1.
    std::optional<std::string> warning;
  } cases[] = {
      {3955, "1.20.1", sentence("1.21.1", 3955, "1.20.1", 3465)},
      {3953, "1.21", std::nullopt},
      {4000, "1.20.2", std::nullopt},
      {3955, " 1.20.1 ", sentence("1.21.1", 3955, " 1.20.1 ", 3465)},
      // U+3000 IDEOGRAPHIC SPACE is Unicode white space, trimmed for the look-up only.
      {3955, "\u30001.20.1", sentence("1.21.1", 3955, "\u30001.20.1", 3465)},
      {5000, "1.21.4", sentence("26.1.2", 5000, "1.21.4", 4189)},
      {1000, "1.12.2", std::nullopt},
      // What the releases themselves write: a 1.20.1 world runs on 1.20.1, a 1.20.4 one does not.
      {3465, "1.20.1", std::nullopt},
      {3466, "1.20.1", sentence("1.20.1", 3466, "1.20.1", 3465)},
      {3700, "1.20.4", std::nullopt},
      {3700, "1.20.1", sentence("1.20.4", 3700, "1.20.1", 3465)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_version_downgrade(c.world, c.target), c.warning) << c.world << " on '" << c.target << "'";
  }
}

}  // namespace
}  // namespace dravik::core::world
