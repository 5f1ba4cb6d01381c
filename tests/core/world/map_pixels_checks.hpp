#pragma once

// Reading back the RGBA pixels of a rendered map image.

#include <cstddef>
#include <cstdint>

#include <gtest/gtest.h>

#include "core/image/raster.hpp"

namespace dravik::core::world::testing {

struct Rgb {
  int r, g, b;
  friend bool operator==(const Rgb&, const Rgb&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Rgb& c) { return out << c.r << "," << c.g << "," << c.b; }
};

inline constexpr Rgb kBackground{12, 16, 23};
inline constexpr Rgb kGrid{26, 36, 54};
inline constexpr Rgb kMarker{255, 60, 60};
inline constexpr Rgb kCrosshair{71, 210, 201};
inline constexpr Rgb kStone{125, 128, 132};

// The pixel at (column, row) of a 512-wide RGBA raster; alpha must be opaque.
inline Rgb pixel(const image::Raster& raster, int column, int row) {
  const auto* p = &raster.samples[(static_cast<std::size_t>(row) * raster.width + column) * 4];
  EXPECT_EQ(p[3], 255);
  return {p[0], p[1], p[2]};
}

}  // namespace dravik::core::world::testing
