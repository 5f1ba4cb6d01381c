/*
 * Decodes WebP bytes to an 8-bit RGB or RGBA raster. Only the header is read at first; both size
 * checks run on it before the pixel buffer is allocated and given to libwebp to fill, so a refused
 * image costs no pixel memory.
 */
#include <webp/decode.h>

#include "core/image/webp_decoder.hpp"

namespace dravik::core::image {

std::expected<Raster, DecodeError> decode_webp(std::string_view bytes, DecodeLimits limits) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  WebPBitstreamFeatures features{};
  if (WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK) {
    return std::unexpected(DecodeError{DecodeError::Kind::Unreadable, "WebP: the header cannot be read."});
  }
  if (auto refused = check_dimensions(static_cast<std::uint64_t>(features.width),
                                      static_cast<std::uint64_t>(features.height), limits)) {
    return std::unexpected(std::move(*refused));
  }
  Raster raster;
  raster.width = static_cast<std::uint32_t>(features.width);
  raster.height = static_cast<std::uint32_t>(features.height);
  // The channel count sets the buffer size and row length, and later picks the decoder, so the
  // three always agree.
  raster.channels = features.has_alpha != 0 ? 4 : 3;
  if (auto refused = check_decoded_size(raster.width, raster.height, raster.channels, 1, limits)) {
    return std::unexpected(std::move(*refused));
  }
  raster.bit_depth = 8;
  const std::size_t row_bytes = raster.row_bytes();
  raster.samples.resize(row_bytes * raster.height);
  // libwebp writes straight into the raster's buffer. The stride is the bare row length, for
  // example 300 bytes for 100 RGB pixels, so rows follow each other without padding.
  const std::uint8_t* decoded =
      raster.channels == 4
          ? WebPDecodeRGBAInto(data, bytes.size(), raster.samples.data(), raster.samples.size(), static_cast<int>(row_bytes))
          : WebPDecodeRGBInto(data, bytes.size(), raster.samples.data(), raster.samples.size(), static_cast<int>(row_bytes));
  if (decoded == nullptr) {
    return std::unexpected(DecodeError{DecodeError::Kind::Unreadable, "WebP: the image data cannot be decoded."});
  }
  return raster;
}

}  // namespace dravik::core::image
