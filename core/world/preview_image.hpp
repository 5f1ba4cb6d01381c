#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/world/chunk_surface.hpp"

namespace dravik::core::world {

inline constexpr int kPreviewImageSide = 512;

// One seed preview as the browser gets it; members in reply order.
struct WorldPreviewResult {
  std::string seed;
  std::int32_t radius_blocks = 0;
  std::int32_t center_x = 0;
  std::int32_t center_z = 0;
  float zoom = 1.0F;  // after clamping to [0.2, 8]
  std::string image_data_url;
  std::vector<std::string> biomes_found;  // sorted by bytes
  std::int32_t min_elevation = 320;
  std::int32_t max_elevation = -64;
  std::uint64_t render_time_ms = 0;

  friend bool operator==(const WorldPreviewResult&, const WorldPreviewResult&) = default;
};

// A 512 x 512 top-down picture of `map` around the centre, scaled so that at
// zoom 1 the radius reaches the image edges, as a PNG data URL.
WorldPreviewResult render_preview_image(const SurfaceMap& map, std::string_view seed, std::int32_t centre_x,
                                        std::int32_t centre_z, float zoom, std::int32_t radius);

}  // namespace dravik::core::world
