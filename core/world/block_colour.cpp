#include "core/world/block_colour.hpp"

namespace dravik::core::world {

MapColour block_map_colour(std::string_view, std::string_view, std::int32_t) { return {}; }

}  // namespace dravik::core::world
