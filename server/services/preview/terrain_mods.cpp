#include "server/services/preview/terrain_mods.hpp"

namespace dravik::server::services::preview {

std::expected<std::vector<TerrainModCandidate>, std::error_code> list_terrain_mod_candidates(
    const std::filesystem::path&) {
  return {};
}

}  // namespace dravik::server::services::preview
