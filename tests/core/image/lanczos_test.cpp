/*
 * Checks the Lanczos kernel, the resizing built on it, and make_server_icon, which turns an
 * uploaded file into a 64 by 64 PNG. Flat and half-black, half-white rasters make the right output
 * known without a reference image. Icons are decoded again with decode_image, so those cases cover
 * decoding, resizing and encoding together.
 */
#include "core/image/lanczos.hpp"

#include <gtest/gtest.h>

#include "core/image/image_decoder.hpp"
#include "core/image/server_icon.hpp"
#include "tests/fixtures/sample_images.hpp"

namespace dravik::core::image {
namespace {

// Sets every byte, not every sample, to level. At 16 bits 0xab therefore gives 0xabab, the same in
// either byte order. The raster is built first because row_bytes() needs its fields.
Raster flat(std::uint32_t width, std::uint32_t height, std::uint8_t channels, std::uint8_t depth, std::uint8_t level) {
  Raster raster{width, height, channels, depth, {}};
  raster.samples.assign(raster.row_bytes() * height, level);
  return raster;
}

TEST(LanczosTest, KernelHasThreeLobes) {
  EXPECT_DOUBLE_EQ(lanczos_kernel(0), 1.0);
  // The sine of a multiple of pi is not exactly zero in floating point, hence the tolerance. From
  // 3 outwards the kernel is cut off, so the next check can ask for exact zeros.
  for (double x : {1.0, 2.0, -1.0, -2.0}) EXPECT_NEAR(lanczos_kernel(x), 0.0, 1e-12) << x;
  for (double x : {3.0, -3.0, 3.5, 100.0}) EXPECT_EQ(lanczos_kernel(x), 0.0) << x;
  EXPECT_GT(lanczos_kernel(0.5), 0.5);
  EXPECT_LT(lanczos_kernel(1.5), 0.0);  // the first negative lobe
  EXPECT_DOUBLE_EQ(lanczos_kernel(0.7), lanczos_kernel(-0.7));
}

TEST(LanczosTest, FlatImagesStayFlatAtAnyScale) {
  const struct {
    std::uint32_t width, height, to_width, to_height;
    std::uint8_t channels, depth;
  } cases[] = {
      {200, 100, 64, 64, 4, 8}, {16, 16, 64, 64, 3, 8}, {1, 1, 64, 64, 1, 8},
      {300, 7, 64, 64, 2, 16},  {64, 65, 64, 64, 4, 16},
  };
  for (const auto& c : cases) {
    const Raster source = flat(c.width, c.height, c.channels, c.depth, 0xab);
    const Raster result = resize_lanczos3(source, c.to_width, c.to_height);
    EXPECT_EQ(result.width, c.to_width);
    EXPECT_EQ(result.height, c.to_height);
    EXPECT_EQ(result.channels, c.channels);
    EXPECT_EQ(result.bit_depth, c.depth);
    // This holds when the weights for each output pixel sum to one, including at borders, where
    // part of the kernel falls outside the source.
    EXPECT_EQ(result.samples, flat(c.to_width, c.to_height, c.channels, c.depth, 0xab).samples)
        << c.width << "x" << c.height;
  }
}

TEST(LanczosTest, SameSizeIsACopyAndEdgesKeepTheirSide) {
  const Raster source = tests::gradient_raster(64, 64, 4);
  EXPECT_EQ(resize_lanczos3(source, 64, 64).samples, source.samples);

  // Left half black, right half white: the halves survive a 4:1 shrink.
  Raster split = flat(256, 4, 1, 8, 0);
  for (std::uint32_t y = 0; y < 4; ++y) {
    for (std::uint32_t x = 128; x < 256; ++x) split.samples[y * 256 + x] = 255;
  }
  const Raster small = resize_lanczos3(split, 64, 1);
  EXPECT_EQ(small.samples.front(), 0);
  EXPECT_EQ(small.samples.back(), 255);
  // The edge lies at output pixel 32, so 20 and 44 are about 12 pixels from it, beyond the three
  // that the kernel reaches at this scale. Ringing near the edge must not spread that far.
  EXPECT_LT(small.samples[20], 8);
  EXPECT_GT(small.samples[44], 247);
}

TEST(ServerIconTest, AnyUploadBecomesA64SquarePngOfTheSameLayout) {
  const struct {
    const char* label;
    std::string bytes;
    std::uint8_t channels, depth;
  } cases[] = {
      {"wide png", tests::sample_png(200, 100, 4, 8), 4, 8},
      {"16-bit grey png", tests::sample_png(30, 90, 1, 16), 1, 16},
      {"jpeg", tests::sample_jpeg(128, 128), 3, 8},
      {"webp", tests::sample_webp(20, 20), 4, 8},
      {"exact size", tests::sample_png(64, 64, 2, 8), 2, 8},
  };
  for (const auto& c : cases) {
    auto icon = make_server_icon(c.bytes);
    ASSERT_TRUE(icon) << c.label << ": " << icon.error().message;
    auto decoded = decode_image(*icon);
    ASSERT_TRUE(decoded) << c.label;
    EXPECT_EQ(decoded->width, 64u) << c.label;
    EXPECT_EQ(decoded->height, 64u) << c.label;
    // Channels and depth follow the upload: a grey 16-bit PNG stays grey and 16-bit instead of
    // becoming RGBA.
    EXPECT_EQ(decoded->channels, c.channels) << c.label;
    EXPECT_EQ(decoded->bit_depth, c.depth) << c.label;
  }
  EXPECT_FALSE(make_server_icon(tests::png_header_only(100, 100)));
}

}  // namespace
}  // namespace dravik::core::image
