/*
 * Checks how an uploaded icon or banner is accepted or refused, with the exact refusal texts. The
 * upload's bytes pass a size limit, then a format check, and icons go on to limits on dimensions
 * and memory and to a decode that yields the server icon. Decoding needs a turn from a shared
 * ImageDecodeTurns, so the tables give each case its own while the last test uses up the turns on
 * purpose. Banners skip the decode.
 */
#include "server/services/branding/branding_image_check.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/fixtures/sample_images.hpp"

namespace dravik::server::services {
namespace {

using core::image::ImageFormat;

// `size` bytes that start with `head`.
std::string padded(std::string head, std::size_t size) {
  // The zero bytes only bring the upload to the wanted size; what follows the head is not a
  // decodable image. A head longer than size would be cut.
  head.resize(size, '\0');
  return head;
}

const std::string kPngSignature("\x89PNG\r\n\x1a\n", 8);

// The oversized GIF icon breaks two rules and must report the size, which fixes the order. Sizes
// are one byte past the limit: 2 MiB is 2097152 bytes, so 2097153 is refused. Memory is counted at
// 8 bytes per pixel for 16-bit images: 4096 x 4096 x 8 is 128 MiB, while 4096 x 2049 x 8 is
// 67141632 bytes, just over 64 MiB, and is reported rounded up as 65. The header-only images show
// that these refusals need no pixel data.
TEST(BrandingImageCheckTest, RefusalsComeInOrderOfSizeThenFormat) {
  const struct {
    const char* label;
    BrandingKind kind;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"icon one byte over", BrandingKind::icon, padded(kPngSignature, kIconMaxBytes + 1),
       "Icon exceeds maximum allowed size of 2 MiB (got 2097153 bytes)"},
      {"gif icon one byte over reports the size", BrandingKind::icon, padded("GIF89a", kIconMaxBytes + 1),
       "Icon exceeds maximum allowed size of 2 MiB (got 2097153 bytes)"},
      {"banner one byte over", BrandingKind::banner, padded("GIF89a", kBannerMaxBytes + 1),
       "Banner exceeds maximum allowed size of 10 MiB (got 10485761 bytes)"},
      {"gif icon", BrandingKind::icon, tests::sample_gif(1), "Server icons do not support GIF format. Use PNG or WebP."},
      {"text icon", BrandingKind::icon, "hello", "Invalid image format. Must be a valid PNG, WebP, or JPEG image."},
      {"text banner", BrandingKind::banner, "hello", "Invalid banner image format. Must be GIF, WebP, PNG, or JPEG."},
      {"icon header of 20000 square", BrandingKind::icon, tests::png_header_only(20000, 20000),
       "Image of 20000x20000 pixels exceeds the maximum of 4096x4096."},
      {"16-bit icon header of 4096 square", BrandingKind::icon, tests::png_header_only(4096, 4096, 16),
       "Image is too large to process: 4096\u00d74096 needs 128 MiB, the limit is 64 MiB"},
      {"16-bit icon of 4096 square", BrandingKind::icon, tests::flat_png(4096, 4096, 16),
       "Image is too large to process: 4096\u00d74096 needs 128 MiB, the limit is 64 MiB"},
      {"16-bit icon of 4096 by 2049", BrandingKind::icon, tests::flat_png(4096, 2049, 16),
       "Image is too large to process: 4096\u00d72049 needs 65 MiB, the limit is 64 MiB"},
  };
  for (const auto& c : cases) {
    // Fresh turns for each case keep a refusal from being caused by an earlier one.
    ImageDecodeTurns turns;
    auto checked = check_branding_image(c.kind, c.bytes, turns);
    ASSERT_FALSE(checked) << c.label;
    EXPECT_EQ(checked.error().message, c.message) << c.label;
    // A refusal for the image itself must not look like a busy one, which says nothing about the
    // upload.
    EXPECT_FALSE(checked.error().busy) << c.label;
  }
}

// The limits are inclusive, so an upload of exactly the maximum size passes. The padded PNG icon
// has a valid signature but cannot be decoded; it is still accepted, only without a server icon.
TEST(BrandingImageCheckTest, AcceptedUploadsTellFormatAnimationAndServerIcon) {
  const struct {
    const char* label;
    BrandingKind kind;
    std::string bytes;
    ImageFormat format;
    // True just for the GIF made with two frames; a GIF with one frame, or with no more than a
    // header, counts as still.
    bool animated;
    // Expected for icons that decode, whatever their format, and not for banners, even when the
    // banner is a valid PNG.
    bool server_icon;
  } cases[] = {
      {"icon at exactly the ceiling, undecodable", BrandingKind::icon, padded(kPngSignature, kIconMaxBytes),
       ImageFormat::png, false, false},
      {"banner at exactly the ceiling", BrandingKind::banner, padded("GIF87a", kBannerMaxBytes), ImageFormat::gif,
       false, false},
      {"png icon", BrandingKind::icon, tests::sample_png(200, 100), ImageFormat::png, false, true},
      {"jpeg icon", BrandingKind::icon, tests::sample_jpeg(10, 10), ImageFormat::jpeg, false, true},
      {"webp icon", BrandingKind::icon, tests::sample_webp(10, 10), ImageFormat::webp, false, true},
      {"animated gif banner", BrandingKind::banner, tests::sample_gif(2), ImageFormat::gif, true, false},
      {"still gif banner", BrandingKind::banner, tests::sample_gif(1), ImageFormat::gif, false, false},
      {"png banner", BrandingKind::banner, tests::sample_png(20, 10), ImageFormat::png, false, false},
  };
  for (const auto& c : cases) {
    ImageDecodeTurns turns;
    auto checked = check_branding_image(c.kind, c.bytes, turns);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // an accepted upload.
    ASSERT_TRUE(checked) << c.label << ": " << checked.error().message;
    EXPECT_EQ(checked->format, c.format) << c.label;
    EXPECT_EQ(checked->animated, c.animated) << c.label;
    EXPECT_EQ(checked->server_icon.has_value(), c.server_icon) << c.label;
  }
}

// Only two icons are decoded at once: a third waits for a turn and, when
// none comes in time, is refused as busy without being decoded.
TEST(BrandingImageCheckTest, DecodesWaitForOneOfTwoTurns) {
  ImageDecodeTurns turns;
  // A short wait keeps the busy case quick, since that call has to run into the time limit.
  turns.wait = std::chrono::milliseconds(50);
  const std::string icon = tests::sample_png(100, 100);
  // Both places are taken here by hand, with no waiting, so the next icon check finds none free.
  ASSERT_TRUE(turns.places.try_acquire_for(std::chrono::milliseconds(0)));
  ASSERT_TRUE(turns.places.try_acquire_for(std::chrono::milliseconds(0)));
  auto busy = check_branding_image(BrandingKind::icon, icon, turns);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().busy);
  EXPECT_EQ(busy.error().message, kImageDecodeBusy);
  // Banners are never decoded and need no turn.
  EXPECT_TRUE(check_branding_image(BrandingKind::banner, icon, turns));

  // Only one of the two held places is given back. The count goes from 0 to 1, to 0 during the
  // decode and back to 1, so the last acquire succeeds only if the check returned its turn.
  turns.places.release();
  auto decoded = check_branding_image(BrandingKind::icon, icon, turns);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_TRUE(decoded->server_icon);
  // The turn went back once the decode ended.
  EXPECT_TRUE(turns.places.try_acquire_for(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace dravik::server::services
