/*
 * Runs encoded images through decode_image and checks the raster or the error that comes back.
 * PNGs made by encode_png from a known gradient must return with identical samples, while the JPEG
 * and WebP fixtures are checked for size and layout. The refusal tests separate two outcomes:
 * TooLarge, decided from the header by side length or by decoded byte count, and Unreadable, for
 * data that is damaged or of a kind the decoder does not take. Limits travel as the second
 * argument; leaving it out applies the defaults.
 */
#include "core/image/image_decoder.hpp"

#include <gtest/gtest.h>

#include "core/image/png_codec.hpp"
#include "tests/fixtures/sample_images.hpp"

namespace dravik::core::image {
namespace {

TEST(ImageDecoderTest, PngKeepsChannelsAndBitDepth) {
  // Two depths for each of one to four channels give eight layouts. Comparing samples exactly is
  // fair because PNG is lossless.
  for (std::uint8_t channels = 1; channels <= 4; ++channels) {
    for (std::uint8_t depth : {8, 16}) {
      const Raster original = tests::gradient_raster(5, 3, channels, depth);
      auto encoded = encode_png(original);
      ASSERT_TRUE(encoded) << encoded.error();
      auto decoded = decode_image(*encoded);
      ASSERT_TRUE(decoded) << decoded.error().message;
      EXPECT_EQ(decoded->width, 5u);
      EXPECT_EQ(decoded->height, 3u);
      EXPECT_EQ(decoded->channels, channels);
      EXPECT_EQ(decoded->bit_depth, depth);
      // A uint8_t would print as a character, so both values are cast to int for the message.
      EXPECT_EQ(decoded->samples, original.samples) << int(channels) << " channels, " << int(depth) << " bits";
    }
  }
}

TEST(ImageDecoderTest, JpegAndWebpDecodeToTheirLayouts) {
  const struct {
    const char* label;
    std::string bytes;
    std::uint8_t channels;
  } cases[] = {
      {"grey jpeg", tests::sample_jpeg(7, 4, 1), 1},
      {"rgb jpeg", tests::sample_jpeg(7, 4, 3), 3},
      {"rgba webp", tests::sample_webp(7, 4, true), 4},
      {"rgb webp", tests::sample_webp(7, 4, false), 3},
  };
  for (const auto& c : cases) {
    auto decoded = decode_image(c.bytes);
    ASSERT_TRUE(decoded) << c.label << ": " << decoded.error().message;
    EXPECT_EQ(decoded->width, 7u) << c.label;
    EXPECT_EQ(decoded->height, 4u) << c.label;
    EXPECT_EQ(decoded->channels, c.channels) << c.label;
    EXPECT_EQ(decoded->bit_depth, 8) << c.label;
    // Four is the image height, so the buffer must hold exactly four rows and nothing more.
    EXPECT_EQ(decoded->samples.size(), decoded->row_bytes() * 4) << c.label;
  }
}

TEST(ImageDecoderTest, HeadersBeyondTheLimitAreRefusedBeforeDecoding) {
  const DecodeLimits limits{.max_width = 64, .max_height = 64};
  const struct {
    const char* label;
    std::string bytes;
  } cases[] = {
      {"png header of 20000 square, no pixel data", tests::png_header_only(20000, 20000)},
      {"png too wide", tests::sample_png(65, 1)},
      {"jpeg too tall", tests::sample_jpeg(1, 65)},
      {"webp too wide", tests::sample_webp(65, 2)},
  };
  for (const auto& c : cases) {
    auto decoded = decode_image(c.bytes, limits);
    ASSERT_FALSE(decoded) << c.label;
    // A bare PNG header of an allowed size is Unreadable, as the 4 by 4 case further down shows.
    // Getting TooLarge here means the size is judged before the pixel data is looked for.
    EXPECT_EQ(decoded.error().kind, DecodeError::Kind::TooLarge) << c.label;
  }
  auto huge = decode_image(tests::png_header_only(20000, 20000));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind, DecodeError::Kind::TooLarge);
  EXPECT_EQ(huge.error().message, "Image of 20000x20000 pixels exceeds the maximum of 4096x4096.");
  // The limit is inclusive: a side of 64 passes where 65 was refused.
  EXPECT_TRUE(decode_image(tests::sample_png(64, 64), limits));
}

// Width × height × channels × bytes per sample past the budget is refused from
// the header, whatever the file's own size; at the budget an image decodes.
TEST(ImageDecoderTest, DecodedSizesPastTheBudgetAreRefusedBeforeDecoding) {
  // One byte under the 16,384 that 64 × 64 RGBA takes. 32 × 64 RGBA at 16 bits also takes 16,384
  // and is refused, while 64 × 64 RGB takes 12,288 and fits.
  const DecodeLimits small{.max_decoded_bytes = 64 * 64 * 4 - 1};
  const struct {
    const char* label;
    std::string bytes;
    DecodeLimits limits;
    bool refused;
  } cases[] = {
      {"png at the budget", tests::sample_png(64, 64), {.max_decoded_bytes = 64 * 64 * 4}, false},
      {"png one byte past", tests::sample_png(64, 64), small, true},
      {"16-bit png doubles its size", tests::sample_png(32, 64, 4, 16), small, true},
      {"grey png fits", tests::sample_png(64, 64, 1), small, false},
      {"rgb jpeg", tests::sample_jpeg(64, 32), {.max_decoded_bytes = 64 * 32 * 3 - 1}, true},
      {"rgb jpeg at the budget", tests::sample_jpeg(64, 32), {.max_decoded_bytes = 64 * 32 * 3}, false},
      {"rgba webp", tests::sample_webp(64, 64), small, true},
      {"rgb webp fits", tests::sample_webp(64, 64, false), small, false},
  };
  for (const auto& c : cases) {
    auto decoded = decode_image(c.bytes, c.limits);
    // EXPECT lets the remaining cases run after a mismatch, so error() has to stay behind the
    // check below.
    EXPECT_EQ(!decoded, c.refused) << c.label;
    if (!decoded) {
      EXPECT_EQ(decoded.error().kind, DecodeError::Kind::TooLarge) << c.label;
    }
  }

  // The default budget, 64 MiB: a 4096 × 4096 16-bit RGBA image needs twice that.
  for (const auto& bytes : {tests::png_header_only(4096, 4096, 16), tests::flat_png(4096, 4096, 16)}) {
    // Both sides are exactly 4096, which the side limit allows, so the byte budget has to refuse:
    // 4096 × 4096 × 4 channels × 2 bytes is 134,217,728 bytes, or 128 MiB.
    auto decoded = decode_image(bytes);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind, DecodeError::Kind::TooLarge);
    EXPECT_EQ(decoded.error().message, "Image is too large to process: 4096\u00d74096 needs 128 MiB, the limit is 64 MiB");
  }
}

TEST(ImageDecoderTest, BrokenImagesAreUnreadable) {
  const std::string png = tests::sample_png(16, 16);
  const std::string jpeg = tests::sample_jpeg(16, 16);
  const std::string webp = tests::sample_webp(16, 16);
  const struct {
    const char* label;
    std::string bytes;
  } cases[] = {
      {"png header without data", tests::png_header_only(4, 4)},
      {"png cut in half", png.substr(0, png.size() / 2)},
      {"png with zero width", tests::png_header_only(0, 4)},
      {"jpeg start only", std::string("\xff\xd8\xff", 3)},
      {"jpeg cut short", jpeg.substr(0, 40)},
      {"webp cut short", webp.substr(0, 20)},
      {"gif", tests::sample_gif(2)},
      {"text", "not an image"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_image(c.bytes);
    ASSERT_FALSE(decoded) << c.label;
    // A zero width counts as Unreadable, not as a size error, and so does a GIF, although
    // sniff_image_format recognises that format.
    EXPECT_EQ(decoded.error().kind, DecodeError::Kind::Unreadable) << c.label;
  }
}

}  // namespace
}  // namespace dravik::core::image
