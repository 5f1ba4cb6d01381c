/*
 * Draws a sampled surface map as a square picture and returns it as a data URL with the figures
 * that go with it. Each pixel is mapped to one block position, looked up in the map and coloured,
 * while the same pass gathers the height range and the biomes seen. The finished raster is then
 * encoded as PNG and base64. The figures describe the sampled pixels, not the whole map.
 */
#include "core/world/preview_image.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>

#include "core/image/png_codec.hpp"
#include "core/text/base64.hpp"
#include "core/world/map_pixels.hpp"

namespace dravik::core::world {
namespace {

constexpr int kHalfSide = kPreviewImageSide / 2;
constexpr int kCrosshairArm = 6;  // pixels within this distance of the centre, exclusive
constexpr float kMinZoom = 0.2F;
constexpr float kMaxZoom = 8.0F;

// Round half away from zero, then saturate: NaN gives 0, values out of range the nearest limit.
std::int32_t to_block(float value) {
  const float rounded = std::round(value);
  if (std::isnan(rounded)) return 0;
  // The largest int32 has no exact float, so the test is against 2^31. The lower limit is exact,
  // and -2^31 itself may still be cast.
  if (rounded >= 2147483648.0F) return std::numeric_limits<std::int32_t>::max();
  if (rounded < -2147483648.0F) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(rounded);
}

// Two strokes of 11 pixels, from 251 to 261, crossing at 256.
bool is_crosshair(int column, int row) {
  return (column == kHalfSide && std::abs(row - kHalfSide) < kCrosshairArm) ||
         (row == kHalfSide && std::abs(column - kHalfSide) < kCrosshairArm);
}

const SurfaceColumn* find_column(const SurfaceMap& map, std::int32_t x, std::int32_t z) {
  const auto it = map.columns.find({x, z});
  return it == map.columns.end() ? nullptr : &it->second;
}

}  // namespace

WorldPreviewResult render_preview_image(const SurfaceMap& map, std::string_view seed, std::int32_t centre_x,
                                        std::int32_t centre_z, float zoom, std::int32_t radius) {
  const auto started = std::chrono::steady_clock::now();
  // NaN is let through on purpose of the test, since max(0.2, NaN) would yield 0.2; to_block then
  // maps every pixel to block 0, 0.
  const float clamped_zoom = std::isnan(zoom) ? zoom : std::min(kMaxZoom, std::max(kMinZoom, zoom));
  // Blocks per pixel. Radius 1024 at zoom 2 gives 1024 / 2 / 256 = 2, so column 0 lies 512 blocks
  // west of the centre.
  const float scale = static_cast<float>(radius) / clamped_zoom / 256.0F;

  image::Raster raster{kPreviewImageSide, kPreviewImageSide, 4, 8,
                       std::vector<std::uint8_t>(std::size_t{kPreviewImageSide} * kPreviewImageSide * 4, 0)};
  // The range starts inverted, so a picture that hits no column reports 320 as lowest and -64 as
  // highest.
  std::int32_t lowest = 320;
  std::int32_t highest = -64;
  std::set<std::string_view> biomes;

  std::uint8_t* pixel = raster.samples.data();
  for (int row = 0; row < kPreviewImageSide; ++row) {
    const std::int32_t z = to_block(static_cast<float>(row - kHalfSide) * scale + static_cast<float>(centre_z));
    for (int column = 0; column < kPreviewImageSide; ++column, pixel += 4) {
      const std::int32_t x =
          to_block(static_cast<float>(column - kHalfSide) * scale + static_cast<float>(centre_x));
      const bool marker = is_origin_marker(x, z);
      const bool crosshair = is_crosshair(column, row);
      const SurfaceColumn* found = find_column(map, x, z);
      MapColour colour;
      if (marker) {
        colour = kOriginMarkerColour;
      } else if (crosshair) {
        colour = kCrosshairColour;
      } else if (found == nullptr) {
        // Lines on every 16th block where the map has no column. The mask works for negative
        // positions too: -16 & 15 is 0.
        colour = ((x & 15) == 0 || (z & 15) == 0) ? kGridColour : kBackgroundColour;
      }
      // Columns hidden under the marker or crosshair still count towards heights and biomes.
      if (found != nullptr) {
        lowest = std::min(lowest, found->y);
        highest = std::max(highest, found->y);
        biomes.insert(found->biome);
        if (!marker && !crosshair) {
          // Wrapping as the 32-bit world arithmetic does at the far edge.
          const auto west = static_cast<std::int32_t>(static_cast<std::uint32_t>(x) - 1U);
          const auto north = static_cast<std::int32_t>(static_cast<std::uint32_t>(z) - 1U);
          const SurfaceColumn* neighbour = find_column(map, west, north);
          // Slope against the north-west neighbour, taken in 64 bits so the difference cannot
          // overflow. A missing neighbour counts as level ground.
          const float factor = shade_factor(neighbour == nullptr ? 0 : std::int64_t{found->y} - neighbour->y);
          colour = shade(block_map_colour(found->block_name, found->biome, found->y), factor);
        }
      }
      put_pixel(pixel, colour);
    }
  }

  auto png = image::encode_png(raster, image::PngCompression::Fast);
  WorldPreviewResult result;
  result.seed = std::string(seed);
  result.radius_blocks = radius;
  result.center_x = centre_x;
  result.center_z = centre_z;
  result.zoom = clamped_zoom;
  // If encoding fails, the URL ends after its prefix and the other fields are still filled in.
  result.image_data_url = "data:image/png;base64," + (png ? text::base64_encode(std::string_view(*png)) : "");
  result.biomes_found.assign(biomes.begin(), biomes.end());
  result.min_elevation = lowest;
  result.max_elevation = highest;
  // Covers the PNG and base64 steps as well as the drawing.
  const auto elapsed = std::chrono::steady_clock::now() - started;
  result.render_time_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  return result;
}

}  // namespace dravik::core::world
