/*
 * Picks the decoder by the image's leading bytes and passes the limits on to it.
 */
#include "core/image/image_decoder.hpp"

#include "core/image/image_format.hpp"
#include "core/image/jpeg_decoder.hpp"
#include "core/image/png_codec.hpp"
#include "core/image/webp_decoder.hpp"

namespace dravik::core::image {

std::expected<Raster, DecodeError> decode_image(std::string_view bytes, DecodeLimits limits) {
  // Unrecognised bytes are treated as a GIF, so both end in the one refusal after the switch.
  switch (sniff_image_format(bytes).value_or(ImageFormat::gif)) {
    case ImageFormat::png: return decode_png(bytes, limits);
    case ImageFormat::jpeg: return decode_jpeg(bytes, limits);
    case ImageFormat::webp: return decode_webp(bytes, limits);
    case ImageFormat::gif: break;
  }
  return std::unexpected(DecodeError{DecodeError::Kind::Unreadable, "Not a PNG, JPEG or WebP image."});
}

}  // namespace dravik::core::image
