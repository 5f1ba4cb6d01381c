#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dravik::core::world {

struct KnownDataVersion {
  std::uint32_t data_version = 0;
  std::string_view name;
};

// Game releases by the data version their saves carry, ascending.
inline constexpr std::array<KnownDataVersion, 20> KNOWN_DATA_VERSIONS{{
    {1343, "1.12.2"}, {1519, "1.13"},   {1631, "1.13.2"}, {1976, "1.14.4"}, {2230, "1.15.2"},
    {2567, "1.16.1"}, {2586, "1.16.5"}, {2730, "1.17.1"}, {2865, "1.18.1"}, {2975, "1.18.2"},
    {3120, "1.19.2"}, {3337, "1.19.4"}, {3465, "1.20.1"}, {3700, "1.20.4"}, {3839, "1.20.6"},
    {3953, "1.21"},   {3955, "1.21.1"}, {4082, "1.21.3"}, {4189, "1.21.4"}, {4790, "26.1.2"},
}};

// The release of the last row at or below `data_version`; absent below the first row.
std::optional<std::string_view> version_name_for_data_version(std::uint32_t data_version);
// The data version of the row named exactly `name`.
std::optional<std::uint32_t> data_version_for_version_name(std::string_view name);
// The warning shown before a world runs on an older release than the one that saved it;
// absent when the target is no known release or is not older.
std::optional<std::string> check_version_downgrade(std::uint32_t world_data_version, std::string_view target);

}  // namespace dravik::core::world
