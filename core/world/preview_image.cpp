#include "core/world/preview_image.hpp"

namespace dravik::core::world {

WorldPreviewResult render_preview_image(const SurfaceMap&, std::string_view seed, std::int32_t centre_x,
                                        std::int32_t centre_z, float zoom, std::int32_t radius) {
  WorldPreviewResult result;
  result.seed = std::string(seed);
  result.center_x = centre_x;
  result.center_z = centre_z;
  result.zoom = zoom;
  result.radius_blocks = radius;
  return result;
}

}  // namespace dravik::core::world
