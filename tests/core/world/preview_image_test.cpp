/*
 * Renders surface maps to a preview and checks the decoded pixels together with the reported zoom,
 * biomes and heights. Most tests fill a map with a few columns, call the renderer, then unpack its
 * data URL through base64 and PNG back into a raster. Pixel (256, 256) stands for the requested
 * centre, and a pixel's distance from it times the scale, rounded, gives the block it shows. The
 * expected positions and colours below follow from that mapping.
 */
#include "core/world/preview_image.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "core/image/png_codec.hpp"
#include "core/text/base64.hpp"
#include "tests/core/world/map_pixels_checks.hpp"

namespace dravik::core::world {
namespace {

using namespace testing;

constexpr std::string_view kPrefix = "data:image/png;base64,";

// Failed steps return an empty raster after recording the failure, since a fatal gtest assertion
// cannot be used in a function that returns a value. The size checks hold for any radius or zoom:
// these change the blocks per pixel, not the 512 by 512 image.
image::Raster decode(const WorldPreviewResult& result) {
  EXPECT_TRUE(result.image_data_url.starts_with(kPrefix));
  auto png = text::base64_decode(std::string_view(result.image_data_url).substr(kPrefix.size()));
  EXPECT_TRUE(png.has_value());
  if (!png) return {};
  auto raster = image::decode_png(std::string_view(reinterpret_cast<const char*>(png->data()), png->size()));
  EXPECT_TRUE(raster.has_value());
  if (!raster) return {};
  EXPECT_EQ(raster->width, 512U);
  EXPECT_EQ(raster->height, 512U);
  EXPECT_EQ(raster->channels, 4);
  return *raster;
}

TEST(PreviewImageTest, AnEmptyMapShowsGridCrosshairAndOrigin) {
  const SurfaceMap empty;
  const auto result = render_preview_image(empty, "abc", 0, 0, 1.0F, 256);  // one block per pixel
  EXPECT_EQ(result.seed, "abc");
  EXPECT_EQ(result.radius_blocks, 256);
  EXPECT_TRUE(result.biomes_found.empty());
  // With no column sampled the range stays inverted, minimum above maximum, which tells an empty
  // result from a real one.
  EXPECT_EQ(result.min_elevation, 320);
  EXPECT_EQ(result.max_elevation, -64);
  const auto raster = decode(result);
  struct Case {
    int column, row;
    Rgb colour;
  };
  // Going right from the centre, the marker reaches 3 pixels and the crosshair shows at 4 and 5,
  // then the grid line beneath appears. Grid lines fall on multiples of 16 blocks: column 16 is x
  // = -240 and is on one, column 17 is x = -239 and is not.
  for (const Case c : {Case{256, 256, kMarker}, Case{259, 256, kMarker}, Case{256, 253, kMarker},
                       Case{260, 256, kCrosshair}, Case{261, 256, kCrosshair}, Case{262, 256, kGrid},
                       Case{256, 250, kGrid}, Case{256, 251, kCrosshair}, Case{0, 0, kGrid}, Case{16, 3, kGrid},
                       Case{17, 3, kBackground}, Case{511, 511, kBackground}, Case{5, 16, kGrid}}) {
    EXPECT_EQ(pixel(raster, c.column, c.row), c.colour) << c.column << "," << c.row;
  }
  // Away from (0, 0) the crosshair stands alone.
  const auto moved = decode(render_preview_image(empty, "", 1000, 1000, 1.0F, 256));
  // The crosshair follows the view centre while the marker belongs to world (0, 0), now out of
  // view. Row 262 is background this time because neither x = 1000 nor z = 1006 is a multiple of
  // 16.
  EXPECT_EQ(pixel(moved, 256, 256), kCrosshair);
  EXPECT_EQ(pixel(moved, 256, 261), kCrosshair);
  EXPECT_EQ(pixel(moved, 256, 262), kBackground);
}

// radius / zoom / 256 blocks per pixel, rounded half away from zero.
TEST(PreviewImageTest, RadiusAndZoomSetTheScale) {
  // Both columns lack a neighbour of another height, so they keep the plain stone colour that the
  // loop looks for.
  SurfaceMap map;
  insert_surface_column(map, {"minecraft:stone", "minecraft:plains", 20, 100, 64});
  insert_surface_column(map, {"minecraft:stone", "minecraft:plains", 0, 8, 64});
  struct Case {
    float zoom;
    std::int32_t radius;
    float reported_zoom;
    int column, row;
    bool stone;
  };
  const Case cases[] = {
      {1.0F, 512, 1.0F, 266, 306, true},    // s = 2: (20, 100)
      {1.0F, 512, 1.0F, 267, 306, false},   // x = 22
      {1.0F, 512, 1.0F, 265, 306, false},   // x = 18
      {8.0F, 512, 8.0F, 254, 287, false},   // s = 0.25: x = round(-0.5) = -1
      {8.0F, 512, 8.0F, 255, 287, true},    // the block at x = 0 covers columns 255 to 257
      {8.0F, 512, 8.0F, 257, 287, true},
      {8.0F, 512, 8.0F, 258, 287, false},   // x = round(0.5) = 1
      {8.0F, 512, 8.0F, 256, 286, true},    // z = round(7.5) = 8
      {8.0F, 512, 8.0F, 256, 290, false},   // z = round(8.5) = 9
      {20.0F, 512, 8.0F, 255, 287, true},   // zoom 20 acts as 8
      {0.1F, 128, 0.2F, 256 + 8, 256 + 40, true},  // zoom 0.1 acts as 0.2: s = 2.5, (20, 100)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "zoom " << c.zoom << " radius " << c.radius << " pixel " << c.column << ","
                                      << c.row);
    const auto result = render_preview_image(map, "", 0, 0, c.zoom, c.radius);
    EXPECT_FLOAT_EQ(result.zoom, c.reported_zoom);
    EXPECT_EQ(pixel(decode(result), c.column, c.row) == kStone, c.stone);
  }
  // A NaN zoom is reported back as NaN and is not pulled to either end of the 0.2 to 8 range.
  EXPECT_TRUE(std::isnan(render_preview_image(map, "", 0, 0, std::numeric_limits<float>::quiet_NaN(), 100).zoom));
}

TEST(PreviewImageTest, ShadingOverlaysAndTheSampledRange) {
  // Shading compares a column with the one diagonally before it, at x - 1 and z - 1, so the
  // columns come in pairs. The factor is applied per channel and the fraction dropped: stone's
  // blue of 132 times 1.18 is 155.76 and is expected as 155.
  SurfaceMap map;
  insert_surface_column(map, {"minecraft:stone", "minecraft:plains", 9, 9, 65});
  insert_surface_column(map, {"minecraft:stone", "minecraft:plains", 10, 10, 70});   // 5 above: 1.38
  insert_surface_column(map, {"minecraft:stone", "minecraft:plains", 19, 19, 65});
  insert_surface_column(map, {"minecraft:stone", "minecraft:plains", 20, 20, 67});   // 2 above: 1.18
  insert_surface_column(map, {"minecraft:stone", "minecraft:taiga", 39, 39, 70});
  insert_surface_column(map, {"minecraft:stone", "minecraft:taiga", 40, 40, 65});    // 5 below: 0.62
  insert_surface_column(map, {"minecraft:snow", "minecraft:desert", 29, 29, 60});
  insert_surface_column(map, {"minecraft:snow", "minecraft:desert", 30, 30, 70});    // saturates
  insert_surface_column(map, {"minecraft:stone", "minecraft:plains", 50, 50, 64});   // no neighbour
  insert_surface_column(map, {"minecraft:stone", "minecraft:plains", 0, 0, 64});     // under the marker
  insert_surface_column(map, {"minecraft:stone", "minecraft:plains", 4, 0, 64});     // under the crosshair
  // This lies outside the 256-block radius, so neither its biome nor its height of 300 may show up
  // in the results.
  insert_surface_column(map, {"minecraft:stone", "zz:far", 5000, 5000, 300});        // never sampled
  const auto result = render_preview_image(map, "s", 0, 0, 1.0F, 256);
  const auto raster = decode(result);
  struct Case {
    int x, z;
    Rgb colour;
  };
  // The columns at (0, 0) and (4, 0) are hidden because marker and crosshair are drawn over
  // terrain. At (6, 0) there is no column, so the grid shows.
  for (const Case c : {Case{10, 10, {172, 176, 182}}, Case{20, 20, {147, 151, 155}}, Case{40, 40, {77, 79, 81}},
                       Case{30, 30, {255, 255, 255}}, Case{50, 50, kStone}, Case{0, 0, kMarker}, Case{3, 0, kMarker},
                       Case{4, 0, kCrosshair}, Case{5, 0, kCrosshair}, Case{6, 0, kGrid}}) {
    EXPECT_EQ(pixel(raster, 256 + c.x, 256 + c.z), c.colour) << c.x << "," << c.z;
  }
  // Biomes come out sorted and without repeats, not in order of insertion. The minimum of 60 comes
  // from the snow column at (29, 29), so columns that serve as neighbours count in the range too.
  EXPECT_EQ(result.biomes_found, (std::vector<std::string>{"minecraft:desert", "minecraft:plains", "minecraft:taiga"}));
  EXPECT_EQ(result.min_elevation, 60);
  EXPECT_EQ(result.max_elevation, 70);
}

TEST(PreviewImageTest, TheSameMapGivesTheSameImage) {
  SurfaceMap map;
  for (int x = -40; x < 40; ++x) {
    for (int z = -40; z < 40; ++z) {
      // In C++ the remainder takes the sign of x * z, so heights run from 34 to 66 and give slopes
      // in both directions.
      insert_surface_column(map, {x % 3 == 0 ? "minecraft:water" : "minecraft:grass_block",
                                  z < 0 ? "minecraft:swamp" : "minecraft:plains", x, z, 50 + (x * z) % 17});
    }
  }
  // The scale is 60 / 2.5 / 256, or about 0.094 blocks per pixel, so the view reaches 24 blocks
  // each way. It stays inside the filled area and crosses z = 0, which is why both biomes are
  // found.
  auto first = render_preview_image(map, "seed", 3, -2, 2.5F, 60);
  auto second = render_preview_image(map, "seed", 3, -2, 2.5F, 60);
  // The render time differs from run to run, so it is cleared before the whole results are
  // compared.
  first.render_time_ms = second.render_time_ms = 0;
  EXPECT_EQ(first, second);
  EXPECT_EQ(first.biomes_found, (std::vector<std::string>{"minecraft:plains", "minecraft:swamp"}));
}

}  // namespace
}  // namespace dravik::core::world
