#pragma once

#include <cstdint>
#include <string_view>

namespace dravik::core::world {

struct MapColour {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  friend bool operator==(const MapColour&, const MapColour&) = default;
};

// The top-down colour of one column from its top block, its biome and the
// block's height. Pure and allocation-free: it runs once per map pixel.
MapColour block_map_colour(std::string_view block_name, std::string_view biome_name, std::int32_t y);

}  // namespace dravik::core::world
