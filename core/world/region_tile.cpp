#include "core/world/region_tile.hpp"

namespace dravik::core::world {

std::optional<std::string> render_region_tile(const std::filesystem::path&, std::int32_t, std::int32_t) {
  return std::nullopt;
}

std::optional<std::string> render_region_tile(int, std::int32_t, std::int32_t) { return std::nullopt; }

}  // namespace dravik::core::world
