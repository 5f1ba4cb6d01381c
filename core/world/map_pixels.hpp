#pragma once

// The pixel rules the preview image and the region tiles share: hill shading
// against the north-west neighbour and the overlay colours.

#include <algorithm>
#include <cstdint>

#include "core/world/block_colour.hpp"

namespace dravik::core::world {

inline constexpr MapColour kOriginMarkerColour{255, 60, 60};
inline constexpr MapColour kCrosshairColour{71, 210, 201};
inline constexpr MapColour kGridColour{26, 36, 54};
inline constexpr MapColour kBackgroundColour{12, 16, 23};

// Brighter when the column stands above its north-west neighbour, darker
// below it; `height_step` is the column's y minus the neighbour's.
inline float shade_factor(std::int64_t height_step) {
  return 1.0F + std::clamp(static_cast<float>(height_step) * 0.09F, -0.38F, 0.38F);
}

// Past five blocks up or down the factor no longer changes (5 x 0.09 is past
// the 0.38 limit), so a colour has eleven shadings at most.
inline constexpr int kShadeSteps = 5;
inline int shade_step(std::int64_t height_step) {
  return static_cast<int>(std::clamp<std::int64_t>(height_step, -kShadeSteps, kShadeSteps));
}

inline MapColour shade(MapColour base, float factor) {
  const auto channel = [factor](std::uint8_t value) {
    return static_cast<std::uint8_t>(std::clamp(static_cast<float>(value) * factor, 0.0F, 255.0F));
  };
  return {channel(base.red), channel(base.green), channel(base.blue)};
}

// A plus of three blocks per arm at world (0, 0).
inline bool is_origin_marker(std::int64_t x, std::int64_t z) {
  return (x == 0 && z > -4 && z < 4) || (z == 0 && x > -4 && x < 4);
}

inline void put_pixel(std::uint8_t* rgba, MapColour colour) {
  rgba[0] = colour.red;
  rgba[1] = colour.green;
  rgba[2] = colour.blue;
  rgba[3] = 255;
}

}  // namespace dravik::core::world
