#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace dravik::server::services::preview {

struct TerrainModCandidate {
  std::string file_name;
  std::string name;
  std::string reason;
  bool is_likely_terrain = false;

  friend bool operator==(const TerrainModCandidate&, const TerrainModCandidate&) = default;
};

// The regular ".jar" files of a mods folder (links not followed), likely
// terrain mods first, listing order kept otherwise. A missing folder is empty.
std::expected<std::vector<TerrainModCandidate>, std::error_code> list_terrain_mod_candidates(
    const std::filesystem::path& mods_dir);

}  // namespace dravik::server::services::preview
