#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/world/level_dat.hpp"

namespace dravik::core::world {

// How a world keeps its dimensions and player files.
inline constexpr std::string_view kLayoutUnified = "unified_26";      // dimensions/minecraft/*, players/*
inline constexpr std::string_view kLayoutBukkitSplit = "bukkit_split";  // world_nether, world_the_end beside it
inline constexpr std::string_view kLayoutLegacy = "legacy_1_21";      // DIM-1 and DIM1 inside the world

// What an unpacked world holds. The chunk counters count region files
// (up to 1024 chunks each), not chunks.
struct WorldFolderAnalysis {
  std::optional<LevelDatSummary> level_dat;  // none when level.dat is missing or unreadable
  std::string folder_name;                   // last component of the world's path, "world" without one
  std::string detected_layout;               // one of the kLayout texts
  std::uint64_t overworld_chunks = 0;
  std::uint64_t nether_chunks = 0;
  std::uint64_t end_chunks = 0;
  std::uint64_t total_chunks = 0;
  std::uint64_t player_count = 0;
  std::uint64_t advancements_count = 0;
  std::uint64_t stats_count = 0;
  std::uint64_t entities_count = 0;
  std::uint64_t poi_count = 0;
  bool bukkit_dimensions_detected = false;

  friend bool operator==(const WorldFolderAnalysis&, const WorldFolderAnalysis&) = default;
};

// The world folder of the server unpacked at `root`: the level name's folder,
// then `world`, then the root itself, then the first subfolder by name, each
// only when it holds a regular level.dat. A level name that is absolute,
// climbs out with "..", or leads out through a link is ignored. The answer
// always lies inside `root`.
std::optional<std::filesystem::path> find_world_dir(const std::filesystem::path& root,
                                                    std::optional<std::string_view> level_name);

// Counts and layout of the world `world` inside the server root `root`.
// Reads only; missing or unreadable folders count as empty. Never fails.
WorldFolderAnalysis analyze_world_folder(const std::filesystem::path& root, const std::filesystem::path& world);

// A folder with `region`, `DIM-1` or `DIM1` inside, or a regular level.dat.
bool is_world_folder(const std::filesystem::path& folder);

// Regular files (links followed) directly in `folder` whose extension equals
// `extension` ignoring ASCII case; 0 when the folder cannot be listed.
std::uint64_t count_files_with_extension(const std::filesystem::path& folder, std::string_view extension);
// count_files_with_extension(folder, "mca").
std::uint64_t count_region_files(const std::filesystem::path& folder);

}  // namespace dravik::core::world
