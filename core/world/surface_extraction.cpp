/*
 * Collects top blocks by walking the regions, then the chunks, that the square touches, and
 * letting parse_chunk_surface add each readable chunk to one shared SurfaceMap. Block bounds
 * become chunk and region bounds first, so that each loop counts in its own unit.
 */
#include "core/world/surface_extraction.hpp"

#include <fmt/format.h>

#include <system_error>

#include "core/fs/confined_path.hpp"
#include "core/world/region_file.hpp"

namespace dravik::core::world {
namespace {

constexpr std::int64_t kChunksPerRegion = 32;

}  // namespace

SurfaceMap extract_region_surfaces(const std::filesystem::path& region_dir, std::int32_t centre_x,
                                   std::int32_t centre_z, std::int32_t radius) {
  SurfaceMap map;
  std::error_code error;
  if (!std::filesystem::is_directory(region_dir, error)) return map;
  // Widened so that no centre and radius can overflow; the callers clamp both.
  const std::int64_t low_x = std::int64_t{centre_x} - radius;
  const std::int64_t high_x = std::int64_t{centre_x} + radius;
  const std::int64_t low_z = std::int64_t{centre_z} - radius;
  const std::int64_t high_z = std::int64_t{centre_z} + radius;
  // The shift rounds towards minus infinity, where a division would round towards zero. With
  // centre 0 and radius 100, block -100 falls in chunk -7 and block 100 in chunk 6; the regions
  // run from -1 to 0.
  const std::int64_t chunk_low_x = low_x >> 4;
  const std::int64_t chunk_high_x = high_x >> 4;
  const std::int64_t chunk_low_z = low_z >> 4;
  const std::int64_t chunk_high_z = high_z >> 4;

  for (std::int64_t rx = low_x >> 9; rx <= high_x >> 9; ++rx) {
    for (std::int64_t rz = low_z >> 9; rz <= high_z >> 9; ++rz) {
      // One descriptor per region, never through a link out of the folder, never a FIFO.
      auto file = fs::open_beneath_for_reading(region_dir, fmt::format("r.{}.{}.mca", rx, rz));
      if (!file) continue;
      // Keeps to the part of the square inside this region. In the example above, region -1 spans
      // chunks -32 to -1, of which -7 to -1 are read.
      const std::int64_t first_x = std::max(kChunksPerRegion * rx, chunk_low_x);
      const std::int64_t last_x = std::min(kChunksPerRegion * rx + kChunksPerRegion - 1, chunk_high_x);
      const std::int64_t first_z = std::max(kChunksPerRegion * rz, chunk_low_z);
      const std::int64_t last_z = std::min(kChunksPerRegion * rz + kChunksPerRegion - 1, chunk_high_z);
      for (std::int64_t cx = first_x; cx <= last_x; ++cx) {
        for (std::int64_t cz = first_z; cz <= last_z; ++cz) {
          const auto chunk_x = static_cast<std::int32_t>(cx);
          const auto chunk_z = static_cast<std::int32_t>(cz);
          auto chunk = read_region_chunk(file->get(), chunk_x, chunk_z);
          // A read error and an absent chunk are treated alike.
          if (!chunk || !*chunk) continue;
          (void)parse_chunk_surface(**chunk, chunk_x, chunk_z, map);
        }
      }
    }
  }
  return map;
}

}  // namespace dravik::core::world
