/*
 * Maps between release names and save data versions by walking the ascending table
 * KNOWN_DATA_VERSIONS, and builds the downgrade warning from both lookups.
 */
#include "core/world/data_versions.hpp"

#include <fmt/format.h>

#include <ranges>

#include "core/text/whitespace.hpp"

namespace dravik::core::world {

std::optional<std::string_view> version_name_for_data_version(std::uint32_t data_version) {
  // Walking from the newest row down makes the first match the closest one: 3000 skips 3120 and
  // stops at 2975, "1.18.2", while 1000 matches no row.
  for (const auto& row : KNOWN_DATA_VERSIONS | std::views::reverse) {
    if (row.data_version <= data_version) return row.name;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> data_version_for_version_name(std::string_view name) {
  for (const auto& row : KNOWN_DATA_VERSIONS) {
    if (row.name == name) return row.data_version;
  }
  return std::nullopt;
}

std::optional<std::string> check_version_downgrade(std::uint32_t world_data_version, std::string_view target) {
  const auto target_version = data_version_for_version_name(text::trim(target));
  // An unknown target cannot be compared, so it gives no warning, and neither does an equal
  // version.
  if (!target_version || world_data_version <= *target_version) return std::nullopt;
  // A world above the target is at or above the first row, so it always has a name.
  const auto world_name = version_name_for_data_version(world_data_version).value_or("");
  return fmt::format(
      "Downgrade detected: This world was saved in Minecraft {} (DataVersion {}). Running it on Minecraft {} "
      "(DataVersion {}) will cause irreversible chunk and inventory corruption. Please choose Minecraft {} or newer.",
      world_name, world_data_version, target, *target_version, world_name);
}

}  // namespace dravik::core::world
