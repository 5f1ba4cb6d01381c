#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/world/nbt_value.hpp"
#include "core/world/world_moves.hpp"

namespace dravik::core::world {

// The data version written into world_gen_settings.dat when level.dat names none.
inline constexpr std::int32_t kDefaultWorldGenDataVersion = 4790;

// Releases from 26 on keep the unified layout: "26.x" and "27.x" (after trimming).
bool uses_unified_layout(std::string_view target_version);

// False for an enabled data pack that belongs to a Bukkit-family server.
bool keep_enabled_datapack(const NbtValue& entry);

// The world_gen_settings.dat root the unified layout keeps beside the world data.
NbtCompound build_world_gen_settings(std::int64_t seed, std::int32_t data_version);

// Converts the world folder `world` (beneath `root`) in place to the layout of
// `target_version`, cleans Bukkit entries out of level.dat, drops Bukkit data
// packs and, toward the unified layout, writes world_gen_settings.dat when the
// world has a seed. Only a destination folder that cannot be created fails the
// conversion; every other failed step is a sentence in the answer.
std::expected<std::vector<std::string>, WorldFsError> migrate_world_layout(const std::filesystem::path& root,
                                                                           const std::filesystem::path& world,
                                                                           std::string_view target_version);

}  // namespace dravik::core::world
