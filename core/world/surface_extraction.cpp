#include "core/world/surface_extraction.hpp"

namespace dravik::core::world {

SurfaceMap extract_region_surfaces(const std::filesystem::path&, std::int32_t, std::int32_t, std::int32_t) {
  return {};
}

}  // namespace dravik::core::world
