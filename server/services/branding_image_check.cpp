/*
 * Accepts or refuses the bytes of a server icon or banner, giving back either a BrandingImage or a
 * sentence that explains the refusal. The size is tested against the ceiling for the kind before
 * the bytes are looked at, then the format is sniffed from the content. Icons go through
 * check_icon, which also tries to build the derived server icon; banners only need a known format
 * and are marked when they are animated GIFs.
 */
#include "server/services/branding_image_check.hpp"

#include <fmt/format.h>

#include "core/image/server_icon.hpp"

namespace dravik::server::services {

namespace {

using core::image::ImageFormat;

// The limits are spelled out in these two sentences, so a change to kIconMaxBytes or
// kBannerMaxBytes needs the text changed as well.
constexpr std::string_view kIconTooLarge = "Icon exceeds maximum allowed size of 2 MiB (got {} bytes)";
constexpr std::string_view kBannerTooLarge = "Banner exceeds maximum allowed size of 10 MiB (got {} bytes)";
constexpr std::string_view kIconGif = "Server icons do not support GIF format. Use PNG or WebP.";
constexpr std::string_view kIconUnknown = "Invalid image format. Must be a valid PNG, WebP, or JPEG image.";
constexpr std::string_view kBannerUnknown = "Invalid banner image format. Must be GIF, WebP, PNG, or JPEG.";

std::expected<BrandingImage, std::string> check_icon(std::string_view bytes) {
  const auto format = core::image::sniff_image_format(bytes);
  // An empty `format` never equals gif, so unrecognised bytes fall through to the next check and
  // get their own message.
  if (format == ImageFormat::gif) return std::unexpected(std::string(kIconGif));
  if (!format) return std::unexpected(std::string(kIconUnknown));
  BrandingImage image{*format, false, std::nullopt};
  auto icon = core::image::make_server_icon(bytes);
  if (icon) {
    // Only a TooLarge error refuses the upload. After any other error the image is still accepted,
    // with `server_icon` left empty.
    image.server_icon = std::move(*icon);
  } else if (icon.error().kind == core::image::DecodeError::Kind::TooLarge) {
    return std::unexpected(std::move(icon.error().message));
  }
  return image;
}

}  // namespace

std::string_view kind_name(BrandingKind kind) { return kind == BrandingKind::icon ? "icon" : "banner"; }

std::uint64_t branding_ceiling(BrandingKind kind) {
  return kind == BrandingKind::icon ? kIconMaxBytes : kBannerMaxBytes;
}

std::optional<std::string> check_branding_size(BrandingKind kind, std::uint64_t received) {
  // The ceiling itself is still allowed; one byte more is refused.
  if (received <= branding_ceiling(kind)) return std::nullopt;
  return fmt::format(fmt::runtime(kind == BrandingKind::icon ? kIconTooLarge : kBannerTooLarge), received);
}

std::expected<BrandingImage, std::string> check_branding_image(BrandingKind kind, std::string_view bytes) {
  if (auto refused = check_branding_size(kind, bytes.size())) return std::unexpected(std::move(*refused));
  if (kind == BrandingKind::icon) return check_icon(bytes);
  const auto format = core::image::sniff_image_format(bytes);
  if (!format) return std::unexpected(std::string(kBannerUnknown));
  return BrandingImage{*format, *format == ImageFormat::gif && core::image::gif_is_animated(bytes), std::nullopt};
}

}  // namespace dravik::server::services
