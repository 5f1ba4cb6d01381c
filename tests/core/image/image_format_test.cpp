/*
 * Checks how an image's format is told from its leading bytes, whether a GIF counts as animated,
 * and which extension and content type belong to a format. The byte strings are mostly handmade,
 * so that each sits just on one side of a signature; fixtures add real files.
 */
#include "core/image/image_format.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/fixtures/sample_images.hpp"

namespace dravik::core::image {
namespace {

// An empty expected value means that the bytes must match no known format.
struct SniffCase {
  const char* label;
  std::string bytes;
  std::optional<ImageFormat> expected;
};

TEST(ImageFormatTest, SniffsFromFirstBytesOnly) {
  // The explicit length on the four-byte JPEG start keeps its final zero byte, which a plain
  // literal would lose.
  const SniffCase cases[] = {
      {"empty", "", std::nullopt},
      {"two bytes", std::string("\xff\xd8", 2), std::nullopt},
      {"jpeg start of four", std::string("\xff\xd8\xff\x00", 4), ImageFormat::jpeg},
      {"png signature", std::string("\x89PNG\r\n\x1a\n", 8), ImageFormat::png},
      {"png signature cut short", std::string("\x89PNG\r\n\x1a", 7), std::nullopt},
      {"riff of eleven", "RIFF\0\0\0\0WEB", std::nullopt},
      {"webp", std::string("RIFF\0\0\0\0WEBP", 12), ImageFormat::webp},
      {"riff of another kind", std::string("RIFF\0\0\0\0WAVE", 12), std::nullopt},
      {"gif87a", "GIF87a", ImageFormat::gif},
      {"gif89a", "GIF89a", ImageFormat::gif},
      {"gif88a", "GIF88a", std::nullopt},
      {"text", "hello world", std::nullopt},
      {"real png", tests::sample_png(2, 2), ImageFormat::png},
      {"real jpeg", tests::sample_jpeg(2, 2), ImageFormat::jpeg},
      {"real webp", tests::sample_webp(2, 2), ImageFormat::webp},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff_image_format(c.bytes), c.expected) << c.label;
}

TEST(ImageFormatTest, AnimatedGifNeedsTwoGraphicControlExtensions) {
  // Introducer, label and block size of a GIF graphic control extension, the marker that is
  // counted as a frame.
  const std::string gce("\x21\xf9\x04", 3);
  const struct {
    const char* label;
    std::string bytes;
    bool animated;
  } cases[] = {
      {"two frames", tests::sample_gif(2), true},
      {"one frame", tests::sample_gif(1), false},
      {"no frame", tests::sample_gif(0), false},
      {"gif87a with two", "GIF87a" + gce + gce, true},
      {"overlapping at the very end", "GIF89a" + gce + "x" + gce, true},
      {"not a gif", "PNG..." + gce + gce, false},
      {"too short", "GIF8", false},
  };
  // In the case ending in a marker, the second one starts at offset 10 of 13 bytes, so a search
  // that stops one position early would miss it.
  for (const auto& c : cases) EXPECT_EQ(gif_is_animated(c.bytes), c.animated) << c.label;
}

TEST(ImageFormatTest, ExtensionsAndContentTypes) {
  // JPEG is the format whose extension, jpg, differs from its content type.
  EXPECT_EQ(image_extension(ImageFormat::jpeg), "jpg");
  EXPECT_EQ(image_content_type(ImageFormat::jpeg), "image/jpeg");
  EXPECT_EQ(image_extension(ImageFormat::webp), "webp");
  EXPECT_EQ(image_content_type(ImageFormat::gif), "image/gif");
}

}  // namespace
}  // namespace dravik::core::image
