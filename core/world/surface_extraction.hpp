#pragma once

#include <cstdint>
#include <filesystem>

#include "core/world/chunk_surface.hpp"

namespace dravik::core::world {

// The top blocks of every saved chunk that touches the square of `radius`
// blocks around (centre_x, centre_z), read from the overworld region folder.
// Never fails: missing files and broken chunks only give fewer columns.
SurfaceMap extract_region_surfaces(const std::filesystem::path& region_dir, std::int32_t centre_x,
                                   std::int32_t centre_z, std::int32_t radius);

}  // namespace dravik::core::world
