/*
 * Decides whether an uploaded icon or banner is accepted and describes the accepted image. Cheap
 * checks on size and leading format run first, so an upload refused there never waits for a
 * decoding turn. Only icons are decoded, under a limited number of shared turns; banners are
 * judged without one.
 */
#include "server/services/branding/branding_image_check.hpp"

#include <fmt/format.h>

#include "core/image/server_icon.hpp"

namespace dravik::server::services {

namespace {

using core::image::ImageFormat;

// The size messages are format strings filled in by check_branding_size, so each needs exactly one
// placeholder for the byte count.
constexpr std::string_view kIconTooLarge = "Icon exceeds maximum allowed size of 2 MiB (got {} bytes)";
constexpr std::string_view kBannerTooLarge = "Banner exceeds maximum allowed size of 10 MiB (got {} bytes)";
constexpr std::string_view kIconGif = "Server icons do not support GIF format. Use PNG or WebP.";
constexpr std::string_view kIconUnknown = "Invalid image format. Must be a valid PNG, WebP, or JPEG image.";
constexpr std::string_view kBannerUnknown = "Invalid banner image format. Must be GIF, WebP, PNG, or JPEG.";

std::unexpected<BrandingRefusal> refused(std::string_view message) {
  return std::unexpected(BrandingRefusal{std::string(message)});
}

// Holds a decoding turn until the scope ends.
class Turn {
 public:
  // Waits up to turns.wait for a place. The outcome is kept because the destructor may give back
  // only a place that was really taken; an extra release would let more decodes run at once.
  explicit Turn(ImageDecodeTurns& turns) : turns_(turns), held_(turns.places.try_acquire_for(turns.wait)) {}
  ~Turn() {
    if (held_) turns_.places.release();
  }
  // A copy would release the same place twice.
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  bool held() const { return held_; }

 private:
  ImageDecodeTurns& turns_;
  const bool held_;
};

std::expected<BrandingImage, BrandingRefusal> check_icon(std::string_view bytes, ImageDecodeTurns& turns) {
  const auto format = core::image::sniff_image_format(bytes);
  // An unrecognised format is an empty optional, which never equals gif, so it falls through to
  // the next check and its own message.
  if (format == ImageFormat::gif) return refused(kIconGif);
  if (!format) return refused(kIconUnknown);
  BrandingImage image{*format, false, std::nullopt};
  // Held until the function returns, so it spans the whole decode and is released on every path
  // out.
  Turn turn(turns);
  if (!turn.held()) return std::unexpected(BrandingRefusal{std::string(kImageDecodeBusy), true});
  auto icon = core::image::make_server_icon(bytes);
  // Only a TooLarge error refuses the icon. Any other decoding failure leaves server_icon empty
  // and still accepts the upload.
  if (icon) {
    image.server_icon = std::move(*icon);
  } else if (icon.error().kind == core::image::DecodeError::Kind::TooLarge) {
    return refused(icon.error().message);
  }
  return image;
}

}  // namespace

std::string_view kind_name(BrandingKind kind) { return kind == BrandingKind::icon ? "icon" : "banner"; }

std::uint64_t branding_ceiling(BrandingKind kind) {
  return kind == BrandingKind::icon ? kIconMaxBytes : kBannerMaxBytes;
}

std::optional<std::string> check_branding_size(BrandingKind kind, std::uint64_t received) {
  // The ceiling itself passes: an icon of 2097152 bytes is accepted, one of 2097153 is refused.
  if (received <= branding_ceiling(kind)) return std::nullopt;
  // The message is chosen at run time, so fmt::runtime is needed to bypass fmt's compile-time
  // format check.
  return fmt::format(fmt::runtime(kind == BrandingKind::icon ? kIconTooLarge : kBannerTooLarge), received);
}

std::expected<BrandingImage, BrandingRefusal> check_branding_image(BrandingKind kind, std::string_view bytes,
                                                                   ImageDecodeTurns& turns) {
  if (auto too_big = check_branding_size(kind, bytes.size())) return refused(*too_big);
  if (kind == BrandingKind::icon) return check_icon(bytes, turns);
  const auto format = core::image::sniff_image_format(bytes);
  if (!format) return refused(kBannerUnknown);
  // The format test comes first, so gif_is_animated is given GIF data only and other banners count
  // as not animated.
  return BrandingImage{*format, *format == ImageFormat::gif && core::image::gif_is_animated(bytes), std::nullopt};
}

}  // namespace dravik::server::services
