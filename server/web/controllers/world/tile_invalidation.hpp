#pragma once

#include <filesystem>
#include <span>

#include "server/web/controllers/world/area_request.hpp"

namespace dravik::server::web::controllers::world {

// Deletes the cached tiles of `regions` under instance_dir/.cache/world-tiles:
// each "r.{rx}.{rz}.png" directly in it and in each of its folders (one level
// deep, the per-seed caches). Links are neither followed nor deleted through;
// every failure is skipped.
void delete_region_tiles(const std::filesystem::path& instance_dir, std::span<const RegionCoord> regions);

}  // namespace dravik::server::web::controllers::world
